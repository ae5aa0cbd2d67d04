// users.json: the self-hosted cabinet logins, read and written whole.
#include "cloud/state/users.h"

#include "base/json.h"
#include "base/text.h"
#include "cloud/state/files.h"
#include "cloud/state/store.h"

namespace kx::cloud {

using kx::json::Value;

// The map is cleared first, so a missing file leaves it empty. A root that parses but is not an
// object is reported as not valid JSON, while an object root without a "users" object reads as no
// users and true.
bool StateStore::loadUsers(UserMap& users, std::string& err) const {
  users.clear();
  const std::string path = usersPath();
  Value root;
  bool found = false;
  if (!ReadStateJson(path, root, found, err)) return false;
  if (!found) return true;
  if (root.type != Value::Type::Object) {
    err = path + ": not valid JSON";
    return false;
  }
  const Value& list = root.get("users");
  if (list.type != Value::Type::Object) return true;
  // keys and items are read as parallel arrays, item i holding the object for key i; the login
  // comes from the key, never from a field inside the object.
  for (size_t i = 0; i < list.keys.size(); ++i) {
    const Value& v = list.items[i];
    User u;
    u.login = ToLower(list.keys[i]);
    u.passwordHash = v.get("passwordHash").asString();
    u.name = v.get("name").asString();
    u.createdAt = v.get("createdAt").asInt(0);
    if (u.login.empty() || u.passwordHash.empty()) {
      err = path + ": user " + u.login + " malformed";
      return false;
    }
    // Keys that differ only in case land on one login; the later wins.
    std::string login = u.login;
    users.insert_or_assign(std::move(login), std::move(u));
  }
  return true;
}

bool StateStore::saveUsers(const UserMap& users, std::string& err) const {
  if (!EnsureStateDir(stateDir, err)) return false;
  Value list(Value::Type::Object);
  // The map key is written as the JSON key and u.login is not stored, so loadUsers rebuilds the
  // login from that key (lower-cased again).
  for (const auto& [login, u] : users) {
    Value o(Value::Type::Object);
    o.set("passwordHash", u.passwordHash);
    o.set("name", u.name);
    o.set("createdAt", u.createdAt);
    list.set(login, std::move(o));
  }
  Value root(Value::Type::Object);
  root.set("users", std::move(list));
  return WriteJsonFile(usersPath(), root, err);
}

}  // namespace kx::cloud
