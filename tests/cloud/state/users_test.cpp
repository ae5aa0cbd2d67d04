#include "cloud/state/users.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cloud/state/store.h"
#include "cloud/state/test_dir.h"

namespace kx::cloud {
namespace {

namespace fs = std::filesystem;
using testing::StateDirTest;

class UsersTest : public StateDirTest {};

constexpr char kUsersJson[] = R"json({
  "users": {
    "alice": {
      "passwordHash": "pbkdf2_sha256$200000$aa$bb",
      "name": "Alice A.",
      "createdAt": 1700000000
    },
    "bob": {
      "passwordHash": "pbkdf2_sha256$1000$cc$dd",
      "name": "",
      "createdAt": 0
    }
  }
}
)json";

TEST_F(UsersTest, SavesInLoginOrderAndLoadsBack) {
  StateStore s(P("state"));  // created by the save
  UserMap users;
  users["bob"] = {"bob", "pbkdf2_sha256$1000$cc$dd", "", 0};
  users["alice"] = {"alice", "pbkdf2_sha256$200000$aa$bb", "Alice A.", 1700000000};
  std::string err;
  ASSERT_TRUE(s.saveUsers(users, err)) << err;
  EXPECT_EQ(Get(P("state/users.json")), kUsersJson);
  EXPECT_EQ(Mode(P("state/users.json")), fs::perms::owner_read | fs::perms::owner_write);

  UserMap back;
  back["stale"] = {"stale", "x", "", 0};  // replaced, not merged
  ASSERT_TRUE(s.loadUsers(back, err)) << err;
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back.at("alice").login, "alice");
  EXPECT_EQ(back.at("alice").name, "Alice A.");
  EXPECT_EQ(back.at("alice").createdAt, 1700000000);
  EXPECT_EQ(back.at("bob").passwordHash, "pbkdf2_sha256$1000$cc$dd");
}

TEST_F(UsersTest, CapitalisedLoginLoadsAndSavesInLowerCase) {
  Put(P("users.json"), R"({"users": {"ALICE": {"passwordHash": "h1", "name": "A"}, "alice": {"passwordHash": "h2"}}})");
  StateStore s(dir_);
  UserMap users;
  std::string err;
  ASSERT_TRUE(s.loadUsers(users, err)) << err;
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users.at("alice").passwordHash, "h2");  // the later key wins
  ASSERT_TRUE(s.saveUsers(users, err)) << err;
  EXPECT_NE(Get(P("users.json")).find("\"alice\": {"), std::string::npos);
  EXPECT_EQ(Get(P("users.json")).find("ALICE"), std::string::npos);
}

TEST_F(UsersTest, MissingFileIsNoUsersAndEmptyMapSavesEmptyObject) {
  StateStore s(dir_);
  UserMap users;
  users["x"] = {"x", "h", "", 0};
  std::string err;
  ASSERT_TRUE(s.loadUsers(users, err)) << err;
  EXPECT_TRUE(users.empty());
  ASSERT_TRUE(s.saveUsers(users, err)) << err;
  EXPECT_EQ(Get(P("users.json")), "{\n  \"users\": {}\n}\n");
}

TEST_F(UsersTest, MalformedFilesFailWithPath) {
  struct Case {
    const char* name;
    std::string content;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"array", "[]", "not valid JSON"},
      {"not JSON", "{\"users\": {", "not valid JSON"},
      {"no password hash", R"({"users": {"Alice": {"name": "A"}}})", "user alice malformed"},
      {"empty password hash", R"({"users": {"bob": {"passwordHash": ""}}})", "user bob malformed"},
      {"empty login", R"({"users": {"": {"passwordHash": "h"}}})", "user  malformed"},
  };
  StateStore s(dir_);
  for (const Case& c : cases) {
    Put(P("users.json"), c.content);
    UserMap users;
    std::string err;
    EXPECT_FALSE(s.loadUsers(users, err)) << c.name;
    EXPECT_EQ(err, P("users.json") + ": " + c.message) << c.name;
  }
}

TEST_F(UsersTest, FileThatCannotBeReadIsAnErrorSoNoUserIsLost) {
  // Were it read as empty, the next "user add" would save only the new user.
  fs::create_directory(P("users.json"));
  StateStore s(dir_);
  UserMap users;
  std::string err;
  EXPECT_FALSE(s.loadUsers(users, err));
  EXPECT_EQ(err, P("users.json") + ": cannot read");
}

TEST_F(UsersTest, SaveIntoAnUncreatableDirectoryFails) {
  Put(P("file"), "x");
  StateStore s(P("file/state"));
  std::string err;
  EXPECT_FALSE(s.saveUsers({}, err));
  EXPECT_EQ(err, "cannot create " + P("file/state"));
}

}  // namespace
}  // namespace kx::cloud
