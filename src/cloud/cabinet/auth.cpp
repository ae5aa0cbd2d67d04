// Who is calling: the operator's admin token, a session token as a bearer
// token, or the session cookie with its CSRF header; sessions expire and, in
// cloud mode, are rechecked with the account server. Also logout.
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/text.h"
#include "cloud/cabinet/cabinet.h"
#include "cloud/hub/hub.h"
#include "cloud/state/config.h"

namespace kx::cloud {

namespace {

constexpr std::string_view kBearerPrefix = "bearer ";
constexpr std::string_view kSessionCookie = "jvx_session=";

bool TokensEqual(std::string_view a, std::string_view b) {
  return ConstantTimeEqual(reinterpret_cast<const uint8_t*>(a.data()), a.size(),
                           reinterpret_cast<const uint8_t*>(b.data()), b.size());
}

// The token of the first "jvx_session=" pair of a Cookie header; empty when
// there is none. A longer name that merely contains jvx_session is not it.
std::string CookieSessionToken(std::string_view cookie) {
  size_t start = 0;
  while (start <= cookie.size()) {
    size_t end = cookie.find(';', start);
    if (end == std::string_view::npos) end = cookie.size();
    const std::string piece = Trim(cookie.substr(start, end - start));
    if (piece.compare(0, kSessionCookie.size(), kSessionCookie) == 0) {
      return piece.substr(kSessionCookie.size());
    }
    start = end + 1;
  }
  return std::string();
}

}  // namespace

bool Cabinet::authenticate(Ctx& ctx) {
  std::string candidate;
  const std::string authorization = ctx.req.header("authorization");
  if (authorization.size() > kBearerPrefix.size() &&
      LowerCopy(authorization.substr(0, kBearerPrefix.size())) == kBearerPrefix) {
    candidate = Trim(std::string_view(authorization).substr(kBearerPrefix.size()));
  }

  const std::string& adminToken = hub->config.adminToken;
  if (!candidate.empty() && !adminToken.empty() && TokensEqual(candidate, adminToken)) {
    ctx.authenticated = true;
    ctx.admin = true;
    ctx.csrfOk = true;
    return true;
  }

  // A bearer token that is not the admin token is a session token; the
  // cookie is consulted only when no bearer token was sent.
  bool fromCookie = false;
  std::string token = candidate;
  if (token.empty()) {
    token = CookieSessionToken(ctx.req.header("cookie"));
    fromCookie = true;
  }
  if (token.empty()) return false;

  const int64_t t = now();
  CabinetSession session;
  {
    std::lock_guard<std::mutex> guard(sessionsMutex);
    auto it = sessions.find(token);
    if (it == sessions.end()) return false;
    if (t >= it->second.expiresAt) {
      sessions.erase(it);
      return false;
    }
    session = it->second;
  }

  if (cloudMode() && t - session.checkedAt > accountRecheck) {
    std::string plan;
    const bool valid = accountServerMe(session, plan);  // no lock held: it can take seconds
    {
      std::lock_guard<std::mutex> guard(sessionsMutex);
      auto it = sessions.find(token);
      if (!valid) {
        if (it != sessions.end()) sessions.erase(it);
        return false;
      }
      if (it != sessions.end()) it->second.checkedAt = session.checkedAt;
    }
    applyPlan(session.account, plan);  // takes Hub::lock; sessionsMutex is released
  }

  ctx.authenticated = true;
  ctx.account = session.account;
  ctx.name = session.name;
  ctx.token = token;
  ctx.cookieAuth = fromCookie;
  if (fromCookie) {
    const std::string csrf = ctx.req.header("x-jvx-csrf");
    ctx.csrfOk = !csrf.empty() && TokensEqual(csrf, session.csrf);
  } else {
    ctx.csrfOk = true;
  }
  return true;
}

void Cabinet::logout(Ctx& ctx) {
  if (!ctx.token.empty()) {
    std::lock_guard<std::mutex> guard(sessionsMutex);
    sessions.erase(ctx.token);
  }
  ctx.ok(kx::json::Value(kx::json::Value::Type::Object));
}

}  // namespace kx::cloud
