// Sign-in: POST "/api/v1/login" against users.json (self-hosted) or the
// external account server (cloud mode), the account server's session check,
// and the rule that makes an account's organisations follow its plan.
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/cabinet/cabinet.h"
#include "cloud/http/client.h"
#include "cloud/hub/hub.h"
#include "cloud/state/config.h"
#include "cloud/state/store.h"
#include "cloud/state/users.h"

namespace kx::cloud {

namespace {

constexpr int32_t kAccountServerTimeoutMs = 10000;
constexpr std::string_view kLoginPath = "/api/account/login";
constexpr std::string_view kMePath = "/api/account/me";
// The subscription product that gives the "pro" plan (exact match).
constexpr std::string_view kProProduct = "kestrix";
// Checked against an unknown login so that it costs the same PBKDF2 work
// (200000 iterations) as a known one.
constexpr std::string_view kDummyHash = "pbkdf2_sha256$200000$00$00";
constexpr size_t kSessionTokenBytes = 32;
constexpr size_t kCsrfTokenBytes = 16;

// The outcome of one exchange with the account server.
enum class AccountReply { Usable, Unreachable, NotAnObject };

// Sends one request and reads its body. A reply that cannot be a real
// answer of the account server (a transport failure, a 5xx status, a body
// that is not JSON, which includes one cut short) is Unreachable: an outage
// of the server or of a proxy in front of it must never be taken as a
// refusal. `why` says what went wrong for the log.
AccountReply AskAccountServer(const std::string& url, const std::string& body,
                              kx::json::Value& reply, std::string& why) {
  HttpFetchResult result;
  if (!HttpFetch(url, "POST", {}, body, result, kAccountServerTimeoutMs)) {
    why = result.error;
    return AccountReply::Unreachable;
  }
  if (result.status >= 500 && result.status <= 599) {
    why = "HTTP status " + std::to_string(result.status);
    return AccountReply::Unreachable;
  }
  if (!kx::json::Parse(result.body, reply)) {
    why = "the reply is not JSON (HTTP status " + std::to_string(result.status) + ")";
    return AccountReply::Unreachable;
  }
  if (reply.type != kx::json::Value::Type::Object) return AccountReply::NotAnObject;
  return AccountReply::Usable;
}

}  // namespace

void Cabinet::login(Ctx& ctx) {
  const kx::json::Value* nameValue = &ctx.body.get("email");
  const auto kind = nameValue->type;
  if (kind == kx::json::Value::Type::Null || kind == kx::json::Value::Type::Array ||
      kind == kx::json::Value::Type::Object) {
    nameValue = &ctx.body.get("login");
  }
  const std::string account = LowerCopy(Trim(nameValue->asString()));
  std::string password = ctx.body.get("password").asString();
  WipeSecretMember(ctx.body, "password");
  if (!ValidAccount(account) || password.empty()) {
    SecureClear(password);
    ctx.error(400, "bad_request", "email and password are required");
    return;
  }

  const bool cloud = cloudMode();
  std::string name;
  std::string accountSession;
  std::string plan;
  if (cloud) {
    std::string code;
    std::string message;
    const bool ok = accountServerLogin(account, password, name, accountSession, plan, code, message);
    SecureClear(password);
    if (!ok) {
      if (code == "account_server") {
        ctx.error(502, "account_server", message);
      } else {
        ctx.error(401, "bad_credentials", message);
      }
      return;
    }
  } else {
    const bool ok = checkLocalPassword(account, password, name);
    SecureClear(password);
    if (!ok) {
      ctx.error(401, "bad_credentials", "unknown login or wrong password");
      return;
    }
    plan = "self";
  }

  ensurePersonalOrganisation(account, name, plan);
  applyPlan(account, plan);

  const int64_t t = now();
  CabinetSession session;
  session.id = RandomHex(kSessionTokenBytes);
  session.account = account;
  session.name = name;
  session.csrf = RandomHex(kCsrfTokenBytes);
  session.accountServerSession = accountSession;
  session.expiresAt = t + sessionLifetime;
  session.checkedAt = t;
  {
    std::lock_guard<std::mutex> guard(sessionsMutex);
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (it->second.expiresAt <= t) {
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
    sessions[session.id] = session;
  }
  {
    std::lock_guard<std::mutex> guard(hub->lock);
    const Org* owned = hub->store->findOrgByOwner(account);
    hub->store->logEvent(owned != nullptr ? owned->id : std::string(), account, "login", "", account,
                         ctx.req.clientAddr);
  }

  kx::json::Value reply(kx::json::Value::Type::Object);
  reply.set("session", session.id);
  reply.set("csrf", session.csrf);
  reply.set("account", account);
  reply.set("name", name);
  reply.set("expiresAt", session.expiresAt);
  reply.set("mode", cloud ? "cloud" : "self");
  ctx.ok(std::move(reply));
}

bool Cabinet::accountServerLogin(const std::string& account, const std::string& password,
                                 std::string& name, std::string& session, std::string& plan,
                                 std::string& errorCode, std::string& message) {
  kx::json::Value request(kx::json::Value::Type::Object);
  request.set("email", account);
  request.set("password", password);
  std::string body = request.dump();
  WipeSecretMember(request, "password");
  kx::json::Value reply;
  std::string why;
  const AccountReply outcome =
      AskAccountServer(hub->config.accountServer + std::string(kLoginPath), body, reply, why);
  SecureClear(body);
  if (outcome == AccountReply::Unreachable) {
    Log(LogLevel::Warn, "cabinet: AccountServer login failed: %s", LogSafe(why).c_str());
    errorCode = "account_server";
    message = "the account server is not reachable";
    return false;
  }
  if (outcome == AccountReply::NotAnObject) {
    errorCode = "account_server";
    message = "the account server answered nonsense";
    return false;
  }
  if (!reply.get("ok").asBool(false)) {
    errorCode = reply.get("error").asString("bad_credentials");
    message = reply.get("message").asString("");
    return false;
  }
  session = reply.get("session").asString("");
  name = reply.get("name").asString("");

  CabinetSession scratch;
  scratch.accountServerSession = session;
  std::string learned;
  plan = accountServerMe(scratch, learned) ? learned : "free";
  return true;
}

bool Cabinet::accountServerMe(CabinetSession& session, std::string& plan) {
  kx::json::Value request(kx::json::Value::Type::Object);
  request.set("session", session.accountServerSession);
  kx::json::Value reply;
  std::string why;
  const AccountReply outcome =
      AskAccountServer(hub->config.accountServer + std::string(kMePath), request.dump(), reply, why);
  if (outcome == AccountReply::Unreachable) {
    // The session stays as it was and is asked about again next time.
    Log(LogLevel::Warn, "cabinet: AccountServer /me failed: %s", LogSafe(why).c_str());
    plan.clear();
    return true;
  }
  if (outcome == AccountReply::NotAnObject || !reply.get("ok").asBool(false)) return false;
  session.checkedAt = now();
  plan = "free";
  const kx::json::Value& subscriptions = reply.get("subscriptions");
  if (subscriptions.type == kx::json::Value::Type::Array) {
    for (const kx::json::Value& subscription : subscriptions.items) {
      if (subscription.get("product").asString("") == kProProduct) {
        plan = "pro";
        break;
      }
    }
  }
  return true;
}

bool Cabinet::checkLocalPassword(const std::string& account, const std::string& password,
                                 std::string& name) {
  UserMap users;
  {
    std::lock_guard<std::mutex> guard(hub->lock);
    std::string err;
    if (!hub->store->loadUsers(users, err)) {
      Log(LogLevel::Error, "cabinet: %s", err.c_str());
      return false;
    }
  }
  // Hashing runs with no lock held: 200000 PBKDF2 rounds must not stall
  // the hub's loop.
  auto it = users.find(account);
  if (it == users.end()) {
    (void)VerifyPassword(password, kDummyHash);
    return false;
  }
  if (!VerifyPassword(password, it->second.passwordHash)) return false;
  name = it->second.name;
  return true;
}

void Cabinet::applyPlan(const std::string& account, const std::string& plan) {
  if (plan.empty()) return;
  std::lock_guard<std::mutex> guard(hub->lock);
  bool changed = false;
  for (auto& [id, org] : hub->store->orgs) {
    if (org.ownerAccount != account) continue;
    // "self" is set by the operator of a self-hosted hub and never follows
    // a subscription.
    if (org.plan == plan || org.plan == "self") continue;
    hub->store->logEvent(id, "system", "org.plan", "", "", org.plan + " -> " + plan);
    org.plan = plan;
    changed = true;
  }
  if (changed) hub->markDirty(true);
}

}  // namespace kx::cloud
