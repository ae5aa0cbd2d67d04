// Self-hosted cabinet logins, kept in users.json in the state directory.
// The running hub does not hold them: every reader loads the file when it
// needs it (StateStore::loadUsers), and a writer takes users.lock, loads,
// changes and saves (StateStore::saveUsers).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kx::cloud {

struct User {
  std::string login;         // lower case; also its key in a UserMap
  std::string passwordHash;  // password hash text ("pbkdf2_sha256$...")
  std::string name;          // display name
  int64_t createdAt = 0;
};

// Users by login, in byte-wise login order. Owned by the caller.
using UserMap = std::map<std::string, User>;

}  // namespace kx::cloud
