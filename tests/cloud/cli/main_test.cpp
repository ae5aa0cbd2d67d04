// The program's entry: configuration path, command word, exit statuses and
// which commands read the configuration.
#include <string>
#include <vector>

#include "base/json.h"
#include "cloud/cli/cli.h"
#include "cloud/cli/test_support.h"

namespace kx::cloud::testing {
namespace {

constexpr const char* kUsageHead = "kestrix-cloud 1.22.0 - Kestrix Cloud hub\n\n";
constexpr const char* kBadConfigMessage = ": not valid JSON";

using CliMainTest = CliTest;

TEST_F(CliMainTest, UsageTextIsExact) {
  const CliResult r = RunCli({"help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "kestrix-cloud 1.22.0 - Kestrix Cloud hub\n\n"
            "  kestrix-cloud [--config PATH] serve [--stats SECONDS] [--verbose] [--port P]\n"
            "  kestrix-cloud [--config PATH] code [--label TEXT]     new link code (15 min, one use)\n"
            "  kestrix-cloud [--config PATH] gates                   linked gates\n"
            "  kestrix-cloud [--config PATH] unlink <gate_id>        forget a gate\n"
            "  kestrix-cloud [--config PATH] status                  live links, streams, tickets\n"
            "  kestrix-cloud [--config PATH] user add <login> [--name X]     self-hosted cabinet accounts\n"
            "  kestrix-cloud [--config PATH] user passwd|rm <login> | user list\n"
            "  kestrix-cloud sign --key org.key [--password P] manifest.json  sign a manifest (owner-held key)\n"
            "  kestrix-cloud selftest [--verbose] [--cabinet]        in-process end-to-end test\n"
            "  kestrix-cloud default-config                          print a starting cloud.json\n\n"
            "Config: /etc/kestrix-cloud/cloud.json (see src/cloud/README.md)\n");
}

// The configuration file is broken; which words still work, and how.
TEST_F(CliMainTest, BrokenConfigurationStopsOnlyTheCommandsThatReadIt) {
  Put(config_, "{not json");
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usage;        // the usage text on standard output
    bool configError;  // the loader's message on standard error
  } cases[] = {
      {{"--help"}, 0, true, false},              // help never reads the file
      {{"-h"}, 0, true, false},
      {{"help"}, 0, true, false},
      {{"sign"}, 2, true, false},                // sign reads no configuration: its own usage error
      {{"gates"}, 1, false, true},
      {{"status"}, 1, false, true},
      {{"serve"}, 1, false, true},
      {{"frobnicate"}, 1, false, true},          // the file is read before the unknown word is refused
      {{"unlink"}, 1, false, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--config", config_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliResult r = RunCli(args);
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.rfind(kUsageHead, 0) == 0, c.usage) << r.out;
    EXPECT_EQ(r.err.find(config_ + kBadConfigMessage) != std::string::npos, c.configError) << r.err;
    if (c.configError) {
      EXPECT_EQ(r.err, "kestrix-cloud: " + config_ + kBadConfigMessage + "\n");
    }
  }
}

TEST_F(CliMainTest, DefaultConfigPrintsAFreshStartingFile) {
  Put(config_, "{not json");
  const CliResult a = RunCli({"--config", config_, "default-config"});
  const CliResult b = RunCli({"default-config"});
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(b.status, 0);
  ASSERT_FALSE(a.out.empty());
  EXPECT_EQ(a.out.back(), '\n');
  json::Value cfg;
  ASSERT_TRUE(json::Parse(a.out, cfg)) << a.out;
  EXPECT_FALSE(cfg.get("domainSuffix").asString().empty());
  EXPECT_EQ(cfg.get("relays").at(0).get("name").asString(), "relay-1");
  const std::string token = cfg.get("adminToken").asString();
  EXPECT_EQ(token.size(), 48u);
  json::Value other;
  ASSERT_TRUE(json::Parse(b.out, other));
  EXPECT_NE(other.get("adminToken").asString(), token) << "every run draws a new admin token";
  // And the program takes its own output as a configuration.
  Put(config_, a.out);
  EXPECT_EQ(RunCli({"--config", config_, "gates"}).err.find("kestrix-cloud:"), std::string::npos);
}

TEST_F(CliMainTest, CommandWordAndConfigurationPath) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string errHas;  // expected on standard error
    bool usage;
  } cases[] = {
      // "--config" only as the first word: here it is an unknown command word.
      {"config alone", {"--config"}, 2, "no configuration at /etc/kestrix-cloud/cloud.json", true},
      // After "gates" the words are ignored and the default path is read.
      {"config after gates", {"gates", "--config", config_}, 0, "no configuration at /etc/kestrix-cloud/cloud.json",
       false},
      {"unlink without id", {"--config", config_, "unlink"}, 2, "", true},
      {"unknown word", {"--config", config_, "bogus"}, 2, "", true},
      {"help after config", {"--config", dir_ + "/missing.json", "--help"}, 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliResult r = RunCli(c.args);
    EXPECT_EQ(r.status, c.status);
    if (!c.errHas.empty()) {
      EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.out.rfind(kUsageHead, 0) == 0, c.usage) << r.out;
  }
  // "--help" after "--config" never reads the file, so no warning either.
  EXPECT_EQ(RunCli({"--config", dir_ + "/missing.json", "--help"}).err, "");
}

TEST_F(CliMainTest, MissingConfigurationWarnsBeforeTheCommandRuns) {
  const std::string missing = dir_ + "/missing.json";
  const CliResult r = RunCli({"--config", missing, "status"});
  EXPECT_EQ(r.status, 1);
  const std::string warning = "kestrix-cloud: no configuration at " + missing + ", using the defaults\n";
  EXPECT_EQ(r.err.rfind(warning, 0), 0u) << r.err;
  EXPECT_NE(r.err.find("kestrix-cloud: no running hub: ", warning.size()), std::string::npos) << r.err;
}

TEST_F(CliMainTest, ServeRefusesAnInvalidConfiguration) {
  Put(config_, "{\"stateDir\":\"" + stateDir_ + "\"}");  // no domainSuffix
  const CliResult r = Cli({"serve"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("kestrix-cloud: " + config_ + ": ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("domainSuffix"), std::string::npos) << r.err;
  // With "--config" and a path alone the command is serve as well.
  EXPECT_EQ(RunCli({"--config", config_}).err, r.err);
}

TEST_F(CliMainTest, FilesAreCreatedClosedToOthers) {
  ASSERT_EQ(Cli({"code"}).status, 0);
  EXPECT_EQ(std::filesystem::status(stateDir_).permissions() & std::filesystem::perms::mask,
            std::filesystem::perms::owner_all);
  for (const char* name : {"/state.json", "/state.lock"}) {
    EXPECT_EQ(std::filesystem::status(stateDir_ + name).permissions() &
                  (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none)
        << name;
  }
}

TEST(CliNumbers, ReadIntOptionRefusesWhatDoesNotFit) {
  struct Case {
    const char* word;
    bool ok;
    int64_t value;
  } cases[] = {
      {"8443", true, 8443},  {"+7", true, 7},        {"-3", true, -3},
      {"12abc", true, 12},   {"abc", true, 0},       {"", true, 0},
      {"65535", true, 65535}, {"65536", false, 0},   // would wrap to port 0
      {"70000", false, 0},   {"-1", true, -1},
      {"99999999999999999999999", false, 0},        // overflow is refused, not wrapped
      {"18446744073709560059", false, 0},           // 2^64 + 8443 would wrap to 8443
  };
  for (const Case& c : cases) {
    int64_t out = 42;
    const bool ok = ReadIntOption(c.word, -10, 65535, out);
    EXPECT_EQ(ok, c.ok) << c.word;
    EXPECT_EQ(out, c.ok ? c.value : 42) << c.word;
  }
  int64_t out = 0;
  EXPECT_FALSE(ReadIntOption("-1", 0, 65535, out));
}

}  // namespace
}  // namespace kx::cloud::testing
