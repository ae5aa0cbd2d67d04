/*
 * Checks HubConfig: loading cloud.json with LoadHubConfig, applying a parsed object with fromJson,
 * validate, the writer toJson and DefaultConfigText. ConfigFileTest gives each test its own
 * folder, and Write puts the test text at cloud.json inside it. LoadHubConfig returns false with
 * the path put in front of the error, or true, with a warning when the file is absent. ConfigTest
 * applies JSON straight to a default HubConfig through Apply and compares fields and messages,
 * covering clamping, lenient number reading, relays, validation and the writer's key order.
 */
#include "cloud/state/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "base/files.h"
#include "platform/child_support.h"

namespace kx::cloud {
namespace {

namespace fs = std::filesystem;

// A private folder for the test's cloud.json files.
class ConfigFileTest : public ::testing::Test {
 protected:
  // The folder name joins the process id and the test name, so tests running at the same time do
  // not share a folder. Removing it before creating it clears anything left over under that name.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kx_config_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every call overwrites the same cloud.json in binary mode, so a test that writes several texts
  // sees only the latest one. It returns the path for LoadHubConfig.
  std::string Write(const std::string& text) {
    const std::string path = (dir_ / "cloud.json").string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  fs::path dir_;
};

// A text that does not parse fails the test, but fromJson still runs on the value, and its result
// is returned.
bool Apply(const std::string& text, HubConfig& config, std::string& err) {
  kx::json::Value v;
  EXPECT_TRUE(kx::json::Parse(text, v)) << text;
  return config.fromJson(v, err);
}

// First compares the whole writer output with a fresh HubConfig, then spells out the main
// defaults, so a changed default fails with the field named.
void ExpectDefaults(const HubConfig& c) {
  EXPECT_EQ(c.toJson().dump(-1), HubConfig().toJson().dump(-1));
  EXPECT_EQ(c.port, 443);
  EXPECT_EQ(c.hub, "Kestrix Cloud");
  EXPECT_EQ(c.maxGates, 1000);
  EXPECT_EQ(c.maxStreamsPerGate, 32);
  EXPECT_EQ(c.adminPort, 8790);
  EXPECT_EQ(c.adminBind, "127.0.0.1");
  EXPECT_EQ(c.stateDir, "/var/lib/kestrix-cloud");
  EXPECT_EQ(c.logDir, "/var/log/kestrix-cloud");
  EXPECT_EQ(c.webDir, "/usr/share/kestrix-cloud/web");
  EXPECT_TRUE(c.relays.empty());
}

// An absent file is not an error: the call returns true, leaves err alone, sets a warning that
// names the path, and keeps every default.
TEST_F(ConfigFileTest, MissingFileWarnsAndKeepsDefaults) {
  const std::string path = (dir_ / "absent.json").string();
  HubConfig config;
  std::string err = "untouched", warning = "stale";
  ASSERT_TRUE(LoadHubConfig(path, config, err, warning));
  EXPECT_EQ(warning, "no configuration at " + path + ", using the defaults");
  EXPECT_EQ(err, "untouched");
  ExpectDefaults(config);
}

// Only a file that is not there means the defaults: one that exists but
// cannot be read must stop the program, not send it to the default state
// directory.
TEST_F(ConfigFileTest, AFileThatExistsButCannotBeReadFails) {
  struct Case {
    const char* name;
    std::function<std::string()> make;  // returns the path
    const char* suffix;
  };
  // The folder case must fail with ": is a directory". The size case uses resize_file to grow a
  // two-byte file to one byte over kMaxReadFileBytes, which the message shows as 67108864, without
  // writing the content.
  const Case cases[] = {
      {"a folder",
       [&] {
         fs::create_directory(dir_ / "folder.json");
         return (dir_ / "folder.json").string();
       },
       ": is a directory"},
      {"over the reader's limit",
       [&] {
         const std::string path = Write("{}");
         fs::resize_file(path, static_cast<uintmax_t>(kx::kMaxReadFileBytes) + 1);
         return path;
       },
       ": larger than 67108864 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    HubConfig config;
    std::string err, warning = "stale";
    // On failure warning is also emptied, which shows it is cleared rather than left stale.
    EXPECT_FALSE(LoadHubConfig(path, config, err, warning));
    EXPECT_EQ(err, path + c.suffix);
    EXPECT_EQ(warning, "");
  }
}

TEST_F(ConfigFileTest, AFileWithoutReadPermissionFails) {
  const std::string path = Write("{}");
  // The file gets no permissions and the folder gets all of them, so only the file's own mode
  // blocks the read.
  fs::permissions(path, fs::perms::none);
  fs::permissions(dir_, fs::perms::all);
  // Root reads any file: the check runs as a user the file does not admit.
  std::optional<std::string> got = kx::test::RunInChild([&]() -> std::string {
    // Only a root process drops to kUnknownUid. If the drop fails, the lambda returns "skip" and
    // the test is skipped rather than failed.
    if (::geteuid() == 0 && !kx::test::DropTo(kx::test::kUnknownUid, kx::test::kUnknownUid)) {
      return "skip";
    }
    HubConfig config;
    std::string err, warning;
    if (LoadHubConfig(path, config, err, warning)) return "loaded, warning: " + warning;
    return err;
  });
  // The lambda's text comes back in an optional. An empty optional fails the test, "skip" skips
  // it, and any other text is compared with the expected error.
  ASSERT_TRUE(got);
  if (*got == "skip") GTEST_SKIP() << "cannot drop to an unprivileged uid here";
  EXPECT_EQ(*got, path + ": Permission denied");
}

// An existing file holding an empty object clears the warning and gives the same defaults as a
// missing file.
TEST_F(ConfigFileTest, EmptyObjectGivesDefaultsWithoutWarning) {
  const std::string path = Write("{}");
  HubConfig config;
  std::string err, warning = "stale";
  ASSERT_TRUE(LoadHubConfig(path, config, err, warning));
  EXPECT_EQ(warning, "");
  ExpectDefaults(config);
}

// JSON syntax errors and fromJson refusals both come back as the path, ": " and the message. A
// null adminPort counts as out of range, not as absent.
TEST_F(ConfigFileTest, FailuresArePrefixedWithThePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"{", ": not valid JSON"},
      {"[]", ": the configuration must be a JSON object"},
      {R"({"port": 70000})", ": port must be 0..65535"},
      {R"({"adminPort": null})", ": adminPort must be 0..65535"},
      {R"({"relays": {}})", ": relays must be an array"},
  };
  for (const auto& [text, suffix] : cases) {
    SCOPED_TRACE(text);
    const std::string path = Write(text);
    HubConfig config;
    std::string err, warning;
    EXPECT_FALSE(LoadHubConfig(path, config, err, warning));
    EXPECT_EQ(err, path + suffix);
  }
}

// A file with every key set: domainSuffix is lower-cased, adminPort is read from a text, the
// trailing slashes of accountServer are cut, a relay without a name gets an empty name, and the
// unknown key "extra" is ignored.
TEST_F(ConfigFileTest, FullFileIsRead) {
  const std::string path = Write(R"({
    "port": 8443, "bind": "::1", "hub": "Test Hub", "domainSuffix": "Gates.Example.ORG",
    "publicPort": 9443, "tunnelHost": "t.example.org", "tunnelPort": 7000,
    "relays": [{"address": "r1.example.org:7443", "name": "one"}, {"address": "r2:1"}],
    "maxGates": 5, "maxStreamsPerGate": 8, "stateDir": "/s", "logDir": "/l",
    "adminPort": "8080", "adminBind": "0.0.0.0", "accountServer": "https://acc.example.org///",
    "adminToken": "tok", "webDir": "/w", "extra": true})");
  HubConfig c;
  std::string err, warning;
  ASSERT_TRUE(LoadHubConfig(path, c, err, warning)) << err;
  EXPECT_EQ(c.port, 8443);
  EXPECT_EQ(c.bind, "::1");
  EXPECT_EQ(c.hub, "Test Hub");
  EXPECT_EQ(c.domainSuffix, "gates.example.org");
  EXPECT_EQ(c.publicPort, 9443);
  EXPECT_EQ(c.tunnelHost, "t.example.org");
  EXPECT_EQ(c.tunnelPort, 7000);
  ASSERT_EQ(c.relays.size(), 2u);
  EXPECT_EQ(c.relays[0].address, "r1.example.org:7443");
  EXPECT_EQ(c.relays[0].name, "one");
  EXPECT_EQ(c.relays[1].address, "r2:1");
  EXPECT_EQ(c.relays[1].name, "");
  EXPECT_EQ(c.maxGates, 5);
  EXPECT_EQ(c.maxStreamsPerGate, 8);
  EXPECT_EQ(c.stateDir, "/s");
  EXPECT_EQ(c.logDir, "/l");
  EXPECT_EQ(c.adminPort, 8080);
  EXPECT_EQ(c.adminBind, "0.0.0.0");
  EXPECT_EQ(c.accountServer, "https://acc.example.org");
  EXPECT_EQ(c.adminToken, "tok");
  EXPECT_EQ(c.webDir, "/w");
}

// Numbers are rounded half away from zero and booleans read as 1 and 0. Texts are read leniently:
// leading spaces and a trailing tail such as "/tcp" are skipped, text without leading digits gives
// 0, and "0x1bb" stops at the x and gives 0. Negative values (even as text), values above 65535,
// null and arrays are refused with the fixed message, and port stays 443.
TEST(ConfigTest, Ports) {
  struct Case {
    const char* text;
    bool ok;
    uint16_t port;
  };
  const Case cases[] = {
      {R"({"port": 0})", true, 0},
      {R"({"port": 65535})", true, 65535},
      {R"({"port": 443.5})", true, 444},  // rounded half away from zero
      {R"({"port": "8080"})", true, 8080},
      {R"({"port": true})", true, 1},
      // Stored files rely on the lenient reading of texts and booleans.
      {R"({"port": false})", true, 0},
      {R"({"port": " 8443/tcp"})", true, 8443},
      {R"({"port": "abc"})", true, 0},
      {R"({"port": ""})", true, 0},
      {R"({"port": "0x1bb"})", true, 0},
      {R"({"port": "-1"})", false, 443},
      {R"({"port": 70000})", false, 443},
      {R"({"port": 65536})", false, 443},
      {R"({"port": -1})", false, 443},
      {R"({"port": null})", false, 443},
      {R"({"port": [80]})", false, 443},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HubConfig config;
    std::string err;
    EXPECT_EQ(Apply(c.text, config, err), c.ok);
    EXPECT_EQ(config.port, c.port);
    if (!c.ok) {
      EXPECT_EQ(err, "port must be 0..65535");
    }
  }
}

// ReadPort puts the key's name in its message. It leaves out unchanged both when the key is absent
// and when the value is out of range.
TEST(ConfigTest, ReadPortNamesTheKey) {
  kx::json::Value v;
  ASSERT_TRUE(kx::json::Parse(R"({"adminPort": 99999})", v));
  uint16_t out = 7;
  std::string err;
  EXPECT_TRUE(ReadPort(v, "port", out, err));  // absent: untouched
  EXPECT_EQ(out, 7);
  EXPECT_FALSE(ReadPort(v, "adminPort", out, err));
  EXPECT_EQ(err, "adminPort must be 0..65535");
  EXPECT_EQ(out, 7);
}

// maxGates is raised to at least 1, and maxStreamsPerGate is kept within 1..64. Values are taken
// as 32-bit: 4294967297 keeps its low bits and becomes 1, and 4294967295 becomes -1, which is then
// raised to 1. null keeps the default 1000, while a bad text reads as 0 and is raised to 1.
TEST(ConfigTest, LimitsAreClamped) {
  struct Case {
    const char* text;
    int32_t maxGates;
    int32_t maxStreams;
  };
  const Case cases[] = {
      {R"({"maxGates": 0, "maxStreamsPerGate": 0})", 1, 1},
      {R"({"maxGates": -5, "maxStreamsPerGate": 100})", 1, 64},
      {R"({"maxGates": 7, "maxStreamsPerGate": 64})", 7, 64},
      {R"({"maxGates": null, "maxStreamsPerGate": "bad"})", 1000, 1},  // null keeps, a bad text reads 0
      {R"({"maxGates": 4294967297})", 1, 32},                          // low 32 bits
      {R"({"maxGates": 4294967295})", 1, 32},                          // -1 in 32 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HubConfig config;
    std::string err;
    ASSERT_TRUE(Apply(c.text, config, err)) << err;
    EXPECT_EQ(config.maxGates, c.maxGates);
    EXPECT_EQ(config.maxStreamsPerGate, c.maxStreams);
  }
}

TEST(ConfigTest, AccountServer) {
  struct Case {
    const char* text;
    bool ok;
    const char* url;
  };
  const Case cases[] = {
      {R"({"accountServer": "https://acc.example.com///"})", true, "https://acc.example.com"},
      {R"({"accountServer": "http://10.0.0.1:8080/base/"})", true, "http://10.0.0.1:8080/base"},
      {R"({"accountServer": ""})", true, ""},
      {R"({"accountServer": "HTTPS://acc.example.com"})", false, ""},
      {R"({"accountServer": "ftp://acc.example.com"})", false, ""},
      {R"({"accountServer": "acc.example.com"})", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HubConfig config;
    std::string err;
    ASSERT_EQ(Apply(c.text, config, err), c.ok);
    if (c.ok) {
      EXPECT_EQ(config.accountServer, c.url);
    } else {
      EXPECT_EQ(err, "accountServer must be an http:// or https:// URL");
    }
  }
}

TEST(ConfigTest, TextKeys) {
  HubConfig config;
  std::string err;
  ASSERT_TRUE(Apply(R"({"adminBind": "", "hub": 12, "tunnelHost": null, "domainSuffix": "ÄB.Example"})",
                    config, err));
  EXPECT_EQ(config.adminBind, "127.0.0.1");
  EXPECT_EQ(config.hub, "12");
  EXPECT_EQ(config.tunnelHost, "");
  EXPECT_EQ(config.domainSuffix, "Äb.example");  // only A-Z are folded
}

TEST(ConfigTest, Relays) {
  struct Case {
    const char* text;
    const char* err;  // empty: accepted
    size_t count;
  };
  const Case cases[] = {
      {R"({"relays": {}})", "relays must be an array", 0},
      {R"({"relays": [{"name": "x"}]})", "a relay without an address", 0},
      {R"({"relays": [5]})", "a relay without an address", 0},
      {R"({"relays": [{"address": "a:1"}, {"address": ""}]})", "a relay without an address", 1},
      {R"({"relays": []})", "", 0},
      {R"({"relays": [{"address": "a:1", "name": "x"}, {"address": "b:2"}]})", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HubConfig config;
    // Every case, including the refused object, must end without this old relay, because a present
    // relays key clears the list first. On a bad entry, the relays read before it remain, so the
    // fourth case keeps one.
    config.relays.push_back(Relay{"old:1", "old"});  // a present key replaces the list
    std::string err;
    EXPECT_EQ(Apply(c.text, config, err), std::string(c.err).empty());
    if (*c.err) {
      EXPECT_EQ(err, c.err);
    }
    EXPECT_EQ(config.relays.size(), c.count);
  }
}

// validate refuses an empty domainSuffix, a suffix that starts or ends with a dot, and an empty
// stateDir. Each has its own message, and err stays empty on success.
TEST(ConfigTest, Validate) {
  struct Case {
    const char* suffix;
    const char* stateDir;
    const char* err;  // empty: valid
  };
  const Case cases[] = {
      {"gates.example.net", "/var/lib/x", ""},
      {"", "/var/lib/x", nullptr},  // message names an example; checked by prefix below
      {".gates.example.net", "/var/lib/x", "domainSuffix must not start or end with a dot"},
      {"gates.example.net.", "/var/lib/x", "domainSuffix must not start or end with a dot"},
      {"gates.example.net", "", "stateDir is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    HubConfig config;
    config.domainSuffix = c.suffix;
    config.stateDir = c.stateDir;
    std::string err;
    const bool ok = config.validate(err);
    // nullptr marks the empty-suffix case. Its message is checked only by its fixed start and its
    // closing quote and parenthesis.
    if (c.err == nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(err.rfind("domainSuffix is empty: set the DNS suffix gates are published under (\"", 0), 0u)
          << err;
      EXPECT_EQ(err.substr(err.size() - 2), "\")");
    } else {
      EXPECT_EQ(ok, *c.err == 0);
      EXPECT_EQ(err, c.err);
    }
  }
}

// toJson leaves bind out while it is empty. Once bind is set, it appears second, right after port.
// Each relay is written as an object with address and name, in that order.
TEST(ConfigTest, WriterKeyOrder) {
  HubConfig config;
  EXPECT_EQ(config.toJson().dump(-1),
            R"({"port":443,"hub":"Kestrix Cloud","domainSuffix":"","publicPort":443,"tunnelHost":"",)"
            R"("tunnelPort":443,"relays":[],"maxGates":1000,"maxStreamsPerGate":32,)"
            R"("stateDir":"/var/lib/kestrix-cloud","logDir":"/var/log/kestrix-cloud","adminPort":8790,)"
            R"("adminBind":"127.0.0.1","accountServer":"","adminToken":"",)"
            R"("webDir":"/usr/share/kestrix-cloud/web"})");

  config.bind = "10.1.2.3";
  config.relays.push_back(Relay{"r:1", "n"});
  const kx::json::Value v = config.toJson();
  ASSERT_GE(v.keys.size(), 2u);
  EXPECT_EQ(v.keys[1], "bind");
  EXPECT_EQ(v.get("relays").dump(-1), R"([{"address":"r:1","name":"n"}])");
}

// DefaultConfigText must be JSON indented by two spaces, end with a newline, have no bind key,
// pass fromJson and validate, and dump back to the same text. It carries one relay named relay-1
// at tunnelHost port 7443 and a 48-character lower-case hex adminToken that differs on each call.
TEST(ConfigTest, DefaultConfigTextReadsBackAndValidates) {
  const std::string text = DefaultConfigText();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.rfind("{\n  \"port\": 443,\n", 0), 0u);  // indented by 2

  kx::json::Value v;
  ASSERT_TRUE(kx::json::Parse(text, v));
  EXPECT_FALSE(v.has("bind"));
  HubConfig config;
  std::string err;
  ASSERT_TRUE(config.fromJson(v, err)) << err;
  EXPECT_TRUE(config.validate(err)) << err;
  EXPECT_EQ(config.toJson().dump(2) + "\n", text);

  ASSERT_EQ(config.relays.size(), 1u);
  EXPECT_EQ(config.relays[0].address, config.tunnelHost + ":7443");
  EXPECT_EQ(config.relays[0].name, "relay-1");
  ASSERT_EQ(config.adminToken.size(), 48u);
  EXPECT_EQ(config.adminToken.find_first_not_of("0123456789abcdef"), std::string::npos);

  // A fresh token on every call.
  kx::json::Value other;
  ASSERT_TRUE(kx::json::Parse(DefaultConfigText(), other));
  EXPECT_NE(other.get("adminToken").asString(""), config.adminToken);
}

}  // namespace
}  // namespace kx::cloud
