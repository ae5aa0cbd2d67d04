// Recognising callers: the admin token, bearer sessions and the session
// cookie in that order, the CSRF rule, expiry, logout, and the cloud
// session's recheck with the account server.
#include <gtest/gtest.h>

#include <string>

#include "cloud/cabinet/test_fixture.h"

namespace kx::cloud {
namespace {

using cabinet_testing::CabinetRig;
using cabinet_testing::MockAccountServer;
using cabinet_testing::Reply;
using cabinet_testing::Session;
using kx::json::Value;

// Every test gets a freshly started rig and two users: ann with a display name and bob without
// one.
class CabinetAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.start();
    cabinet_testing::WriteUsers(rig.stateDir, {{"ann", "pw-ann", "Ann"}, {"bob", "pw-bob", ""}});
  }

  // Authenticates a request with exactly these headers (lower-case names,
  // as the server stores them).
  Cabinet::Ctx authenticate(const std::map<std::string, std::string>& headers, bool* result) {
    // Ctx is built from req_ and res_, which are members and so still exist after the Ctx is
    // returned.
    req_.headers = headers;
    Cabinet::Ctx ctx(req_, res_);
    *result = rig.cabinet->authenticate(ctx);
    return ctx;
  }

  CabinetRig rig;

 private:
  HttpRequest req_;
  HttpResponse res_;
};

// A Bearer header is tried first, against the admin token and then against the sessions. A wrong
// bearer fails outright even when a good cookie is present; only an empty bearer falls back to the
// cookie. Cookie sign-ins set cookieAuth and get csrfOk only with a matching x-jvx-csrf header,
// while bearer and admin callers get csrfOk without one. The cookie name must be exactly
// jvx_session, and the first such pair decides, so an empty first value fails.
TEST_F(CabinetAuthTest, CallerRecognitionOrder) {
  const Session ann = rig.signIn("ann", "pw-ann");
  const std::string cookie = "jvx_session=" + ann.token;
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    bool authenticated;
    bool admin;
    bool cookieAuth;
    bool csrfOk;
  };
  const std::string admin = cabinet_testing::kAdminToken;
  const Case cases[] = {
      {"admin token", {{"authorization", "Bearer " + admin}}, true, true, false, true},
      {"admin token, any case, extra blanks", {{"authorization", "bEaReR    " + admin}}, true, true,
       false, true},
      {"admin token with a wrong tail", {{"authorization", "Bearer " + admin + "x"}}, false, false,
       false, false},
      {"no scheme", {{"authorization", admin}}, false, false, false, false},
      {"bearer session", {{"authorization", "Bearer " + ann.token}}, true, false, false, true},
      {"wrong bearer beats a good cookie",
       {{"authorization", "Bearer nope"}, {"cookie", cookie}, {"x-jvx-csrf", ann.csrf}}, false,
       false, false, false},
      {"empty bearer falls back to the cookie", {{"authorization", "Bearer"}, {"cookie", cookie}},
       true, false, true, false},
      {"cookie without CSRF", {{"cookie", cookie}}, true, false, true, false},
      {"cookie with CSRF", {{"cookie", cookie}, {"x-jvx-csrf", ann.csrf}}, true, false, true, true},
      {"cookie with a wrong CSRF", {{"cookie", cookie}, {"x-jvx-csrf", ann.csrf + "0"}}, true,
       false, true, false},
      {"cookie among other pairs", {{"cookie", "a=1;  " + cookie + " ;b=2"}}, true, false, true,
       false},
      {"longer cookie name", {{"cookie", "xjvx_session=" + ann.token}}, false, false, false, false},
      {"name with a suffix", {{"cookie", "jvx_session_old=" + ann.token}}, false, false, false,
       false},
      {"first jvx_session pair decides", {{"cookie", "jvx_session=; " + cookie}}, false, false,
       false, false},
      {"nothing", {}, false, false, false, false},
  };
  for (const Case& c : cases) {
    bool result = false;
    const Cabinet::Ctx ctx = authenticate(c.headers, &result);
    EXPECT_EQ(result, c.authenticated) << c.name;
    EXPECT_EQ(ctx.authenticated, c.authenticated) << c.name;
    EXPECT_EQ(ctx.admin, c.admin) << c.name;
    EXPECT_EQ(ctx.cookieAuth, c.cookieAuth) << c.name;
    EXPECT_EQ(ctx.csrfOk, c.csrfOk) << c.name;
    // The admin is recognised with no account and no session token. Every other recognised caller
    // here carries ann's account, display name and token.
    if (c.admin) {
      EXPECT_EQ(ctx.account, "") << c.name;
      EXPECT_EQ(ctx.token, "") << c.name;
    } else if (c.authenticated) {
      EXPECT_EQ(ctx.account, "ann") << c.name;
      EXPECT_EQ(ctx.name, "Ann") << c.name;
      EXPECT_EQ(ctx.token, ann.token) << c.name;
    }
  }
}

// With an empty admin token configured, no bearer value may count as the admin, whether it is
// blank or a quoted empty string, and none of them matches a session either.
TEST(CabinetAuthNoAdmin, EmptyAdminTokenIsNeverMatched) {
  CabinetRig rig;
  rig.adminToken = "";
  rig.start();
  HttpRequest req;
  HttpResponse res;
  for (const char* header : {"Bearer ", "Bearer  x", "Bearer \"\""}) {
    req.headers = {{"authorization", header}};
    Cabinet::Ctx ctx(req, res);
    EXPECT_FALSE(rig.cabinet->authenticate(ctx)) << header;
    EXPECT_FALSE(ctx.admin) << header;
  }
}

// A cookie POST without the CSRF header gets 403 and leaves the session stored. The same POST with
// the header signs out.
TEST_F(CabinetAuthTest, CsrfGuardsChangesFromCookieSessionsOnly) {
  const Session ann = rig.signIn("ann", "pw-ann");
  const Reply refused = rig.callCookie(ann, "POST", "/api/v1/logout", "", false);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), "csrf");
  EXPECT_TRUE(rig.sessionStored(ann.token));
  // Reading needs no CSRF token (the unknown path answers 404, not 403).
  EXPECT_EQ(rig.callCookie(ann, "GET", "/api/v1/anything", "", false).status, 404);
  EXPECT_EQ(rig.callCookie(ann, "POST", "/api/v1/logout").status, 200);
  EXPECT_FALSE(rig.sessionStored(ann.token));
}

// Sessions last 43200 seconds. One second before expiresAt the bearer still works; at expiresAt it
// fails and the session is erased, so even turning the clock back to the start leaves logout at
// 401.
TEST_F(CabinetAuthTest, SessionsExpireAtTheirTime) {
  const int64_t start = rig.clockNow;
  const Reply r = rig.login("ann", "pw-ann");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json.get("expiresAt").asInt(), start + 43200);
  const Session ann{r.json.get("session").asString(), r.json.get("csrf").asString(), "ann"};
  bool ok = false;
  rig.clockNow = start + 43199;
  authenticate({{"authorization", "Bearer " + ann.token}}, &ok);
  EXPECT_TRUE(ok);
  rig.clockNow = start + 43200;  // at expiresAt the session is over and erased
  authenticate({{"authorization", "Bearer " + ann.token}}, &ok);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(rig.sessionStored(ann.token));
  rig.clockNow = start;
  EXPECT_EQ(rig.callBearer(ann, "POST", "/api/v1/logout").status, 401);
}

// Signing in removes sessions whose time is up. The 10-second session made at start+1000 ends at
// start+1010, exactly when the last sign-in happens, while the two earlier 12-hour sessions
// survive.
TEST_F(CabinetAuthTest, SignInSweepsExpiredSessions) {
  const Session first = rig.signIn("ann", "pw-ann");
  rig.clockNow += 1000;
  const Session second = rig.signIn("bob", "pw-bob");
  rig.cabinet->sessionLifetime = 10;  // sessions made from now on are short
  const Session shortLived = rig.signIn("bob", "pw-bob");
  rig.clockNow += 10;
  rig.signIn("ann", "pw-ann");
  EXPECT_TRUE(rig.sessionStored(first.token));
  EXPECT_TRUE(rig.sessionStored(second.token));
  EXPECT_FALSE(rig.sessionStored(shortLived.token));
}

// Each sign-in makes its own session. Logging one out makes its token answer 401 while the other
// still works, whether it is sent as a cookie or as a bearer.
TEST_F(CabinetAuthTest, LogoutEndsOnlyThatSession) {
  const Session one = rig.signIn("ann", "pw-ann");
  const Session two = rig.signIn("ann", "pw-ann");
  EXPECT_NE(one.token, two.token);
  const Reply out = rig.callCookie(one, "POST", "/api/v1/logout");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"ok":true})");
  EXPECT_EQ(rig.callCookie(one, "POST", "/api/v1/logout").status, 401);
  EXPECT_EQ(rig.callBearer(two, "POST", "/api/v1/logout").status, 200);
  // The admin token has no session; its logout answers the same.
  EXPECT_EQ(rig.callAdmin("POST", "/api/v1/logout").body, R"({"ok":true})");
}

// Signs in a user known to the mock account server and records the mock's meCalls count at that
// point, so each test counts only the calls it causes itself.
class CabinetRecheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mock.ok());
    mock.addAccount("cara@example.com", "pw", "Cara", {});
    rig.accountServer = mock.url();
    rig.start();
    session = rig.signIn("cara@example.com", "pw");
    baseMe = mock.meCalls();
  }

  // An authenticated GET that reaches no handler: 404 when the caller is
  // recognised, 401 when not.
  int32_t probe() { return rig.callBearer(session, "GET", "/api/v1/probe").status; }

  MockAccountServer mock;
  CabinetRig rig;
  Session session;
  int baseMe = 0;
};

// At 600 seconds after sign-in no recheck is made. At 601 the account server is asked exactly
// once.
TEST_F(CabinetRecheckTest, AskedOnlyAfterTheInterval) {
  rig.clockNow += 600;
  EXPECT_EQ(probe(), 404);
  EXPECT_EQ(mock.meCalls(), baseMe);
  rig.clockNow += 1;
  EXPECT_EQ(probe(), 404);
  EXPECT_EQ(mock.meCalls(), baseMe + 1);
  // The check moved checkedAt: the next request is answered from memory.
  EXPECT_EQ(probe(), 404);
  EXPECT_EQ(mock.meCalls(), baseMe + 1);
}

// A refusal erases the session and answers 401. The next probe finds no session, so it makes no
// further call to the account server.
TEST_F(CabinetRecheckTest, RefusalSignsOut) {
  mock.setMeMode(MockAccountServer::Mode::Refuse);
  rig.clockNow += 601;
  EXPECT_EQ(probe(), 401);
  EXPECT_FALSE(rig.sessionStored(session.token));
  EXPECT_EQ(probe(), 401);
  EXPECT_EQ(mock.meCalls(), baseMe + 1);
}

// An outage never signs anybody out: the session stays and the next request
// asks again.
TEST_F(CabinetRecheckTest, OutageKeepsTheSession) {
  // Every failure mode leaves the caller recognised and costs exactly one call each time, even
  // with the clock unchanged, so a failed recheck does not count as a completed one.
  const MockAccountServer::Mode outages[] = {
      MockAccountServer::Mode::Status503, MockAccountServer::Mode::Status500,
      MockAccountServer::Mode::NotJson, MockAccountServer::Mode::CutOff};
  rig.clockNow += 601;
  int expected = baseMe;
  for (const auto mode : outages) {
    mock.setMeMode(mode);
    EXPECT_EQ(probe(), 404) << static_cast<int>(mode);
    EXPECT_EQ(mock.meCalls(), ++expected) << static_cast<int>(mode);
  }
  // Even with the account server gone entirely, the session stays stored.
  mock.takeDown();
  EXPECT_EQ(probe(), 404);
  EXPECT_TRUE(rig.sessionStored(session.token));
}

// After sign-in the user owns one org on the free plan. Once a recheck reports the kestrix
// product, the plan turns to pro, and one org.plan event by system records it.
TEST_F(CabinetRecheckTest, PlanFollowsTheSubscription) {
  const std::vector<std::string> owned = rig.orgsOwnedBy("cara@example.com");
  ASSERT_EQ(owned.size(), 1u);
  const std::string org = owned[0];
  auto planOf = [&] { return rig.withStore([&](StateStore& s) { return s.orgs[org].plan; }); };
  EXPECT_EQ(planOf(), "free");

  mock.setProducts("cara@example.com", {"other", "kestrix"});
  rig.clockNow += 601;
  EXPECT_EQ(probe(), 404);
  EXPECT_EQ(planOf(), "pro");
  const auto events = rig.events(org, "org.plan");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].get("actor").asString(), "system");
  EXPECT_EQ(events[0].get("detail").asString(), "free -> pro");

  // An outage leaves the plan alone.
  mock.setMeMode(MockAccountServer::Mode::Status503);
  // The empty product list is never seen because the server answers 503, so the plan stays pro.
  mock.setProducts("cara@example.com", {});
  rig.clockNow += 601;
  EXPECT_EQ(probe(), 404);
  EXPECT_EQ(planOf(), "pro");
}

}  // namespace
}  // namespace kx::cloud
