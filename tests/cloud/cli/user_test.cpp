// The user command on users.json and the password prompt.
#include <fcntl.h>
#include <termios.h>

#include <string>

#include "base/crypto.h"
#include "cloud/cli/test_support.h"
#include "cloud/state/file_lock.h"
#include "cloud/state/store.h"

namespace kx::cloud::testing {
namespace {

// ChildEnv drops every inherited KESTRIX_ variable before adding the extras, so this is the only
// password source the child sees. With it set and non-empty, add and passwd run without a prompt.
constexpr const char* kPassword = "KESTRIX_PASSWORD=correct horse";

class CliUserTest : public CliTest {
 protected:
  // Reads users.json back through StateStore, as the program itself would load it, instead of
  // comparing file text. A failed load adds a test failure, with the loader's message.
  UserMap Users() {
    StateStore store(stateDir_);
    UserMap users;
    std::string err;
    EXPECT_TRUE(store.loadUsers(users, err)) << err;
    return users;
  }
};

// SetUp writes only cloud.json, so the state directory does not exist before this command; the
// last check shows that listing creates it.
TEST_F(CliUserTest, ListOnAFreshDirectory) {
  const CliResult r = Cli({"user", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "login                             name                      created\n"
            "(no users; `kestrix-cloud user add <login>`)\n");
  EXPECT_TRUE(std::filesystem::is_directory(stateDir_));
}

TEST_F(CliUserTest, AddPasswdRmRoundTrip) {
  // The login is given in mixed case, and the expected output shows it stored in lower case.
  CliResult r = Cli({"user", "add", "Alice@Example.COM", "--name", "Alice A"}, {kPassword});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "user alice@example.com: added (" + stateDir_ + "/users.json)\n");
  EXPECT_EQ(r.err, "") << "no prompt with KESTRIX_PASSWORD set";
  UserMap users = Users();
  ASSERT_EQ(users.count("alice@example.com"), 1u);
  const User added = users["alice@example.com"];
  EXPECT_TRUE(VerifyPassword("correct horse", added.passwordHash));
  EXPECT_EQ(added.name, "Alice A");
  EXPECT_GT(added.createdAt, 0);

  // Another spelling of the same login counts as a duplicate and ends with status 1.
  r = Cli({"user", "add", "ALICE@example.com"}, {kPassword});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrix-cloud: user alice@example.com exists (use `user passwd`)\n");

  // passwd keeps the name and the creation time unless --name is given.
  r = Cli({"user", "passwd", "alice@example.com"}, {"KESTRIX_PASSWORD=another secret"});
  EXPECT_EQ(r.out, "user alice@example.com: password set (" + stateDir_ + "/users.json)\n");
  users = Users();
  EXPECT_TRUE(VerifyPassword("another secret", users["alice@example.com"].passwordHash));
  EXPECT_EQ(users["alice@example.com"].name, "Alice A");
  EXPECT_EQ(users["alice@example.com"].createdAt, added.createdAt);
  r = Cli({"user", "passwd", "alice@example.com", "--name", "Renamed"}, {kPassword});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Users()["alice@example.com"].name, "Renamed");

  r = Cli({"user", "list"});
  // The first line is the column header. The first 60 characters of the next line cover the padded
  // login and name columns and leave out the creation time, which differs from run to run.
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1, 60),
            "alice@example.com                 Renamed                   ");

  // Removal folds the login's case too. Removing it a second time reports that the user is
  // missing.
  r = Cli({"user", "rm", "Alice@example.com"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "user alice@example.com: removed (" + stateDir_ + "/users.json)\n");
  EXPECT_TRUE(Users().empty());
  r = Cli({"user", "rm", "alice@example.com"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrix-cloud: no user alice@example.com\n");
}

// Passwords typed at the prompt (standard input is a pipe here).
TEST_F(CliUserTest, PromptedPasswords) {
  // Taken together, the cases show these rules. A trailing carriage return is dropped from a typed
  // line, as in "confirmed". The prompts and the error go to standard error. A variable that is
  // set but empty still prompts once. A variable that is too short fails without any prompt. Input
  // that ends at once is treated as a too-short password.
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string input;
    int status;
    std::string err;
    const char* stored;  // the password that must verify, or null
  } cases[] = {
      {"confirmed", {}, "secret-one\r\nsecret-one\n", 0, "password: \nagain: \n", "secret-one"},
      {"differ", {}, "secret-one\nsecret-two\n", 1, "password: \nagain: \nkestrix-cloud: the passwords differ\n",
       nullptr},
      // Set but empty: one prompt, no confirmation.
      {"empty variable", {"KESTRIX_PASSWORD="}, "single-entry\n", 0, "password: \n", "single-entry"},
      {"too short", {"KESTRIX_PASSWORD=1234567"}, "", 1, "kestrix-cloud: at least 8 characters\n", nullptr},
      {"end of input", {}, "", 1, "password: \nkestrix-cloud: at least 8 characters\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without users.json, so the user one case stores does not make the next
    // case's add fail as existing.
    std::filesystem::remove(stateDir_ + "/users.json");
    const CliResult r = Cli({"user", "add", "bob"}, c.env, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    UserMap users = Users();
    if (c.stored == nullptr) {
      EXPECT_TRUE(users.empty()) << "nothing is written on failure";
    } else {
      ASSERT_EQ(users.count("bob"), 1u);
      EXPECT_TRUE(VerifyPassword(c.stored, users["bob"].passwordHash));
    }
  }
}

// On a terminal the typed password is never echoed, and the terminal gets
// its echo back afterwards. Each password is typed only once its prompt is
// out and echo is off (the program flushes pending input when it switches
// echo off, so earlier typing would be lost). The bounds are generous: under
// a sanitizer on a loaded machine the start, the password hashing and the
// synced save of users.json may each take seconds.
TEST_F(CliUserTest, PromptOnATerminalDoesNotEcho) {
  constexpr int kStepMs = 60000;
  // The master side of a pseudo-terminal is the test's keyboard and screen, and the slave becomes
  // the child's standard input. O_NOCTTY keeps the test from taking the terminal as its
  // controlling one.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  // Only standard input is the terminal; standard error stays a pipe. So the prompts arrive in
  // err(), and any echo would appear on the master.
  Child child({"--config", config_, "user", "add", "carol"}, {}, slave);
  // The child holds its own copy after the fork, so the test closes its copy of the slave.
  close(slave);

  // Asks through the master whether echo is off, which is how the test sees the child switch echo
  // off before it types.
  const auto echoOff = [master] {
    termios t{};
    return tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) == 0;
  };
  std::string echoed;
  // Poll with a zero timeout never blocks: this collects only what the terminal has already
  // written back. It is called after finish, so all echo is there by then.
  const auto drain = [&] {
    char buf[256];
    pollfd p{master, POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
      const ssize_t n = read(master, buf, sizeof(buf));
      if (n <= 0) break;
      echoed.append(buf, static_cast<size_t>(n));
    }
  };
  for (const char* prompt : {"password: ", "again: "}) {
    SCOPED_TRACE(prompt);
    ASSERT_TRUE(child.waitErr(prompt, kStepMs)) << child.err();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepMs);
    while (!echoOff() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(echoOff());
    // The password is 12 characters plus the newline, which makes the 13 bytes written.
    ASSERT_EQ(::write(master, "typed-secret\n", 13), 13);
    // The prompt's line ends once the password was read and echo is back.
    ASSERT_TRUE(child.waitErr(std::string(prompt) + "\n", kStepMs)) << child.err();
  }
  EXPECT_EQ(child.finish(kStepMs), 0) << child.err();
  drain();
  termios after{};
  ASSERT_EQ(tcgetattr(master, &after), 0);
  close(master);
  // The password must be absent from the terminal output, even though the whole input went through
  // the terminal.
  EXPECT_EQ(echoed.find("typed-secret"), std::string::npos) << echoed;
  EXPECT_NE(after.c_lflag & ECHO, 0u) << "echo is restored";
  EXPECT_TRUE(VerifyPassword("typed-secret", Users()["carol"].passwordHash));
}

// The program name and version line opens stdout for every case. The password is supplied, so only
// the arguments can cause status 2.
TEST_F(CliUserTest, UsageAndLockErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"user"}, 2},
      {{"user", "add"}, 2},
      {{"user", "rm"}, 2},
      {{"user", "add", "bob", "--name"}, 2},
      {{"user", "add", "bob", "extra"}, 2},
      {{"user", "delete", "bob"}, 2},
  };
  for (const Case& c : cases) {
    const CliResult r = Cli(c.args, {kPassword});
    EXPECT_EQ(r.status, c.status) << c.args.size();
    EXPECT_EQ(r.out.rfind("kestrix-cloud 1.22.0", 0), 0u);
  }
  // A rejected command line writes no user.
  EXPECT_TRUE(Users().empty());

  // The test process holds users.lock itself. The child then fails with status 1 and names the
  // lock file, instead of waiting for it.
  FileLock held(stateDir_, "users.lock");
  std::string err;
  ASSERT_TRUE(held.acquire(err));
  const CliResult r = Cli({"user", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrix-cloud: the state is locked by another process (" + stateDir_ + "/users.lock)\n");
}

// Names the cabinet's sign-in would refuse are never stored.
TEST_F(CliUserTest, AddRefusesLoginsThatCannotSignIn) {
  // One byte over the limit; 128 bytes is accepted below.
  const std::string tooLong(129, 'a');
  // Each login is rejected for one character: a space, slash, double quote, backslash or tab.
  for (const std::string& login : {std::string("two words"), std::string("a/b"), std::string("say\"hi\""),
                                   std::string("back\\slash"), std::string("tab\there"), tooLong}) {
    const CliResult r = Cli({"user", "add", login}, {kPassword});
    EXPECT_EQ(r.status, 1) << login;
    EXPECT_NE(r.err.find(" cannot sign in to the cabinet: "), std::string::npos) << r.err;
  }
  EXPECT_TRUE(Users().empty());
  // UTF-8 and 128 bytes are fine.
  EXPECT_EQ(Cli({"user", "add", "j\xc3\xb6rg@example.com"}, {kPassword}).status, 0);
  EXPECT_EQ(Cli({"user", "add", std::string(128, 'b')}, {kPassword}).status, 0);
  // Both accepted logins are stored.
  EXPECT_EQ(Users().size(), 2u);
}

// A users.json that cannot be parsed stops the add with status 1. The file is left byte for byte
// as it was, not replaced by a fresh user map.
TEST_F(CliUserTest, BrokenUsersFileIsReportedAndKept) {
  std::filesystem::create_directories(stateDir_);
  Put(stateDir_ + "/users.json", "[not an object");
  const CliResult r = Cli({"user", "add", "bob"}, {kPassword});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrix-cloud: " + stateDir_ + "/users.json: not valid JSON\n");
  EXPECT_EQ(Get(stateDir_ + "/users.json"), "[not an object");
}

}  // namespace
}  // namespace kx::cloud::testing
