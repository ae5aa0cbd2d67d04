// The configuration scripts/run.sh makes for a hub run from the checkout:
// run as a user would, from other folders, with the built program.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/json.h"

namespace {

namespace fs = std::filesystem;

const std::string kSource = KX_SOURCE_DIR;
const std::string kScript = kSource + "/scripts/local-config.sh";
const std::string kProgram = std::string(KX_BINARY_DIR) + "/kestrix-cloud";
// Every child gets this long before `timeout` ends it.
constexpr const char* kTimeout = "timeout 60 ";
constexpr size_t kAdminTokenHexDigits = 48;

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

struct Outcome {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs `command` through the shell in the folder `cwd`.
Outcome RunIn(const std::string& cwd, const std::string& command) {
  Outcome r;
  const std::string line = "cd " + Quoted(cwd) + " && " + kTimeout + command + " 2>&1";
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class LocalConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "kx-run-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    root_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path Folder(const std::string& name) {
    const fs::path p = root_ / name;
    fs::create_directories(p);
    return p;
  }

  Outcome Generate(const fs::path& cwd, const std::string& dir) {
    return RunIn(cwd, "sh " + Quoted(kScript) + " " + Quoted(kProgram) + " " + Quoted(dir));
  }

  fs::path root_;
};

// A relative folder argument, a name JSON must escape, and the commands of
// another shell run elsewhere: they all land in the one state directory.
TEST_F(LocalConfigTest, WritesAbsolutePathsThatOtherFoldersShare) {
  const fs::path checkout = Folder("my \"hub\" copy");
  const fs::path elsewhere = Folder("elsewhere");

  const Outcome made = Generate(checkout, "var");
  ASSERT_EQ(made.status, 0) << made.output;
  const fs::path config = checkout / "var" / "cloud.json";
  EXPECT_EQ(fs::status(config).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);

  kx::json::Value value;
  ASSERT_TRUE(kx::json::Parse(Slurp(config), value)) << Slurp(config);
  EXPECT_EQ(value.get("stateDir").asString(), (checkout / "var" / "state").string());
  EXPECT_EQ(value.get("logDir").asString(), (checkout / "var" / "log").string());
  EXPECT_EQ(value.get("webDir").asString(), kSource + "/web");
  EXPECT_EQ(value.get("adminToken").asString().size(), kAdminTokenHexDigits);

  const Outcome code =
      RunIn(elsewhere, Quoted(kProgram) + " --config " + Quoted(config.string()) + " code --label office");
  ASSERT_EQ(code.status, 0) << code.output;
  EXPECT_TRUE(fs::is_directory(checkout / "var" / "state")) << code.output;
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "a second state directory was made where the command ran";
}

TEST_F(LocalConfigTest, LeavesAnExistingConfigurationAsItIs) {
  const fs::path checkout = Folder("checkout");
  fs::create_directories(checkout / "var");
  const std::string text = "{\n  \"stateDir\": \"var/state\",\n  \"logDir\": \"/var/log/x\"\n}\n";
  std::ofstream(checkout / "var" / "cloud.json", std::ios::binary) << text;

  const Outcome again = Generate(Folder("elsewhere"), (checkout / "var").string());
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(Slurp(checkout / "var" / "cloud.json"), text);
  // The user is told which paths depend on the folder a command runs in.
  EXPECT_NE(again.output.find("stateDir \"var/state\""), std::string::npos) << again.output;
  EXPECT_EQ(again.output.find("logDir"), std::string::npos) << again.output;
}

// The hub could not open its control socket there: refused before any file
// or folder is made.
TEST_F(LocalConfigTest, RefusesAFolderTooDeepForTheControlSocket) {
  const std::string deep = (root_ / std::string(100, 'd') / "var").string();
  const Outcome refused = Generate(root_, deep);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.output.find("too long for a Unix socket"), std::string::npos) << refused.output;
  EXPECT_FALSE(fs::exists(root_ / std::string(100, 'd')));
}

}  // namespace
