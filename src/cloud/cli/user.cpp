// The user command (self-hosted cabinet logins in users.json, under
// users.lock) and the password prompt.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/crypto.h"
#include "base/text.h"
#include "cloud/cabinet/cabinet.h"
#include "cloud/cli/cli.h"
#include "cloud/state/file_lock.h"
#include "cloud/state/store.h"
#include "cloud/state/users.h"

namespace {

// When this variable is set and not empty, it supplies the password without a prompt. When it is
// set at all, CmdUser skips the confirmation prompt.
constexpr const char* kPasswordVariable = "KESTRIX_PASSWORD";
constexpr size_t kMinPasswordBytes = 8;
// The prompt reads at most this many bytes of a line, its end included.
constexpr size_t kPasswordBuffer = 256;
constexpr const char* kUserRowFormat = "%-32s  %-24s  %s\n";

// Writes the whole table and reports the action; 0 or 1.
int SaveUsers(const kx::cloud::StateStore& store, const kx::cloud::UserMap& users, const std::string& login,
              const char* action) {
  std::string err;
  if (!store.saveUsers(users, err)) {
    std::fprintf(stderr, "kestrix-cloud: %s\n", err.c_str());
    return 1;
  }
  std::printf("user %s: %s (%s)\n", login.c_str(), action, store.usersPath().c_str());
  return 0;
}

}  // namespace

// The prompt goes to stderr, so stdout stays clean. Echo is turned off only when stdin is a
// terminal, so piped input still works.
std::string ReadPassword(const char* prompt) {
  const char* fromEnv = std::getenv(kPasswordVariable);
  if (fromEnv != nullptr && *fromEnv != '\0') return fromEnv;

  std::fputs(prompt, stderr);
  std::fflush(stderr);
  termios saved{};
  const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  char buffer[kPasswordBuffer] = {};
  const bool got = std::fgets(buffer, sizeof(buffer), stdin) != nullptr;
  // The terminal mode is restored first. The newline is written after because the user's Enter was
  // not echoed.
  if (terminal) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  std::fputs("\n", stderr);

  // fgets stops after 255 bytes, so a longer line is cut and the rest stays unread in stdin. The
  // stack buffer is zeroed, leaving the returned string as the only copy.
  std::string password = got ? std::string(buffer) : std::string();
  kx::SecureZeroBytes(buffer, sizeof(buffer));
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  return password;
}

// Words are laid out as `user <sub> <login> [--name X]`. The login is lowered, so "Alice" and
// "alice" are one account, and the flags after the login come in pairs.
int CmdUser(const kx::cloud::HubConfig& config, int argc, char** argv, int first) {
  const std::string sub = first < argc ? argv[first] : "";
  const std::string login = first + 1 < argc ? kx::ToLower(argv[first + 1]) : "";
  std::string name;
  bool hasName = false;
  for (int i = first + 2; i < argc; i += 2) {
    if (i + 1 < argc && std::strcmp(argv[i], "--name") == 0) {
      name = argv[i + 1];
      hasName = true;
    } else {
      PrintUsage();
      return 2;
    }
  }
  // Only list works without a login. An unknown sub is caught later, after users.json has been
  // loaded.
  if (sub != "list" && login.empty()) {
    PrintUsage();
    return 2;
  }
  // The cabinet's sign-in refuses such a name before it looks at users.json,
  // so an account stored under it could never be used.
  if (sub == "add" && !kx::cloud::ValidAccount(login)) {
    std::fprintf(stderr,
                 "kestrix-cloud: %s cannot sign in to the cabinet: a login is 1 to 128 bytes without blanks, "
                 "control characters, quotes, slashes or backslashes\n",
                 login.c_str());
    return 1;
  }

  // users.json has its own lock, kUsersLockName, apart from state.lock; it is held from load
  // through save.
  kx::cloud::FileLock lock(config.stateDir, kx::cloud::kUsersLockName);
  if (!LockState(lock, config.stateDir, true)) return 1;
  std::string err;
  kx::cloud::StateStore store(config.stateDir);
  kx::cloud::UserMap users;
  if (!store.loadUsers(users, err)) {
    std::fprintf(stderr, "kestrix-cloud: %s\n", err.c_str());
    return 1;
  }

  if (sub == "list") {
    std::printf(kUserRowFormat, "login", "name", "created");
    for (const auto& [key, user] : users) {
      std::printf(kUserRowFormat, user.login.c_str(), user.name.c_str(), FormatTime(user.createdAt).c_str());
    }
    if (users.empty()) std::printf("(no users; `kestrix-cloud user add <login>`)\n");
    return 0;
  }
  if (sub == "rm") {
    // rm asks for no password.
    if (users.erase(login) == 0) {
      std::fprintf(stderr, "kestrix-cloud: no user %s\n", login.c_str());
      return 1;
    }
    return SaveUsers(store, users, login, "removed");
  }
  if (sub == "add") {
    if (users.count(login) != 0) {
      std::fprintf(stderr, "kestrix-cloud: user %s exists (use `user passwd`)\n", login.c_str());
      return 1;
    }
  } else if (sub == "passwd") {
    if (users.count(login) == 0) {
      std::fprintf(stderr, "kestrix-cloud: no user %s\n", login.c_str());
      return 1;
    }
  } else {
    PrintUsage();
    return 2;
  }

  std::string password = ReadPassword("password: ");
  if (password.size() < kMinPasswordBytes) {
    kx::SecureClear(password);
    std::fprintf(stderr, "kestrix-cloud: at least 8 characters\n");
    return 1;
  }
  if (std::getenv(kPasswordVariable) == nullptr) {
    std::string again = ReadPassword("again: ");
    const bool same = again == password;
    kx::SecureClear(again);
    if (!same) {
      kx::SecureClear(password);
      std::fprintf(stderr, "kestrix-cloud: the passwords differ\n");
      return 1;
    }
  }
  // For add this creates the entry. For passwd it keeps the existing one, so the name and
  // createdAt stay unless --name is given.
  kx::cloud::User& user = users[login];
  user.login = login;
  // If hashing throws, the password is wiped before the error reaches the handler in KestrixMain.
  try {
    user.passwordHash = kx::HashPassword(password);
  } catch (...) {
    kx::SecureClear(password);
    throw;
  }
  kx::SecureClear(password);
  if (hasName) user.name = name;
  // createdAt is set only on a new entry, so passwd leaves it unchanged.
  if (user.createdAt == 0) user.createdAt = kx::NowUnix();
  return SaveUsers(store, users, login, sub == "add" ? "added" : "password set");
}
