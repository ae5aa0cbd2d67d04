// Sign-in against users.json and against the account server, the session
// it opens, its journal line, the plans of the account's organisations, and
// a stop while a sign-in is still running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/codec.h"
#include "cloud/cabinet/test_fixture.h"

namespace kx::cloud {
namespace {

using cabinet_testing::BecomesFree;
using cabinet_testing::CabinetRig;
using cabinet_testing::MockAccountServer;
using cabinet_testing::Reply;
using cabinet_testing::Session;
using kx::json::Value;

// Self-hosted fixture with one users.json entry, written in lowercase.
class CabinetSelfHostedSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.start();
    cabinet_testing::WriteUsers(rig.stateDir, {{"ann@example.com", "pw-ann", "Ann A."}});
  }
  CabinetRig rig;
};

TEST_F(CabinetSelfHostedSignIn, ReplySessionAndJournal) {
  const Reply r = rig.login("  Ann@Example.COM ", "pw-ann");
  ASSERT_EQ(r.status, 200) << r.body;
  const Value& j = r.json;
  EXPECT_EQ(j.keys, (std::vector<std::string>{"session", "csrf", "account", "name", "expiresAt",
                                               "mode", "ok"}));
  // 64 and 32 lowercase hex characters.
  EXPECT_TRUE(IsLowerHex(j.get("session").asString(), 64));
  EXPECT_TRUE(IsLowerHex(j.get("csrf").asString(), 32));
  EXPECT_EQ(j.get("account").asString(), "ann@example.com");
  EXPECT_EQ(j.get("name").asString(), "Ann A.");
  // The rig's clock does not move on its own, so the expiry is exactly twelve hours (43200 s) from
  // it.
  EXPECT_EQ(j.get("expiresAt").asInt(), rig.clockNow + 43200);
  EXPECT_EQ(j.get("mode").asString(), "self");

  {
    // The cabinet's session map is shared with the server threads, so it is read only under
    // sessionsMutex.
    std::lock_guard<std::mutex> g(rig.cabinet->sessionsMutex);
    const CabinetSession& s = rig.cabinet->sessions.at(j.get("session").asString());
    EXPECT_EQ(s.account, "ann@example.com");
    EXPECT_EQ(s.csrf, j.get("csrf").asString());
    // A self-hosted session has no account-server session to keep.
    EXPECT_EQ(s.accountServerSession, "");
    EXPECT_EQ(s.checkedAt, rig.clockNow);
  }
  // The login line is filed under the personal organisation that this first sign-in created.
  const std::vector<std::string> owned = rig.orgsOwnedBy("ann@example.com");
  ASSERT_EQ(owned.size(), 1u);
  const auto logins = rig.events(owned[0], "login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].get("actor").asString(), "ann@example.com");
  EXPECT_EQ(logins[0].get("member").asString(), "ann@example.com");
  // The detail is the client's address, loopback in this rig.
  EXPECT_EQ(logins[0].get("detail").asString(), "127.0.0.1");
}

TEST_F(CabinetSelfHostedSignIn, RequestsThatAreRefused) {
  struct Case {
    const char* body;
    int32_t status;
    const char* error;
    const char* message;
  };
  // "login" is used when "email" is missing or null, but an empty "email" still refuses; an
  // account without the e-mail form is a bad request, not a failed sign-in; an unknown account and
  // a wrong password share one 401 answer.
  const Case cases[] = {
      {R"({"login":"ann@example.com","password":"pw-ann"})", 200, "", ""},
      {R"({"email":null,"login":"ann@example.com","password":"pw-ann"})", 200, "", ""},
      {R"({"email":"","login":"ann@example.com","password":"pw-ann"})", 400, "bad_request",
       "email and password are required"},
      {R"({"email":"ann@example.com"})", 400, "bad_request", "email and password are required"},
      {R"({"email":"ann@example.com","password":""})", 400, "bad_request",
       "email and password are required"},
      {R"({"email":"ann smith","password":"pw"})", 400, "bad_request",
       "email and password are required"},
      // The password is taken as it is, never trimmed.
      {R"({"email":"ann@example.com","password":" pw-ann"})", 401, "bad_credentials",
       "unknown login or wrong password"},
      {R"({"email":"ann@example.com","password":"wrong"})", 401, "bad_credentials",
       "unknown login or wrong password"},
      {R"({"email":"nobody@example.com","password":"pw-ann"})", 401, "bad_credentials",
       "unknown login or wrong password"},
  };
  for (const Case& c : cases) {
    const Reply r = rig.call("POST", "/api/v1/login", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
    EXPECT_EQ(r.message(), c.message) << c.body;
  }
}

// users.json is read again at each sign-in: after the rewrite the old password fails and the new
// one works.
TEST_F(CabinetSelfHostedSignIn, UsersFileIsReadAtEverySignIn) {
  rig.signIn("ann@example.com", "pw-ann");
  cabinet_testing::WriteUsers(rig.stateDir, {{"ann@example.com", "new-pw", "Ann"}});
  EXPECT_EQ(rig.login("ann@example.com", "pw-ann").status, 401);
  EXPECT_EQ(rig.login("ann@example.com", "new-pw").status, 200);
  // An unreadable users.json refuses everybody the same way.
  kx::WriteFile(kx::Utf8ToWide(rig.stateDir + "/users.json"), "[]");
  const Reply r = rig.login("ann@example.com", "new-pw");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.message(), "unknown login or wrong password");
}

// In self-hosted mode a sign-in moves each organisation the account owns to "self"; another
// owner's organisation keeps its plan.
TEST_F(CabinetSelfHostedSignIn, OrganisationsMoveToSelf) {
  rig.putOrg("00000000000000a1", "ann@example.com", "pro");
  rig.putOrg("00000000000000a2", "ann@example.com", "self");
  rig.putOrg("00000000000000a3", "someone@example.com", "pro");
  rig.signIn("ann@example.com", "pw-ann");
  auto planOf = [&](const std::string& id) {
    return rig.withStore([&](StateStore& s) { return s.orgs[id].plan; });
  };
  EXPECT_EQ(planOf("00000000000000a1"), "self");
  EXPECT_EQ(planOf("00000000000000a3"), "pro");
  const auto changed = rig.events("00000000000000a1", "org.plan");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].get("actor").asString(), "system");
  EXPECT_EQ(changed[0].get("detail").asString(), "pro -> self");
  // An organisation already on "self" does not change, so no org.plan line is written for it.
  EXPECT_TRUE(rig.events("00000000000000a2", "org.plan").empty());
  // The login line names the first organisation the account owns.
  EXPECT_EQ(rig.events("00000000000000a1", "login").size(), 1u);
  // Saved at once.
  StateStore saved(rig.stateDir);
  std::string err;
  ASSERT_TRUE(saved.load(err)) << err;
  EXPECT_EQ(saved.orgs["00000000000000a1"].plan, "self");
}

// cara's only product is "kestrix"; dan has "Kestrix" and "other", neither an exact match, so
// dan's plan stays "free".
class CabinetCloudSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mock.ok());
    mock.addAccount("cara@example.com", "pw-cara", "Cara", {"kestrix"});
    mock.addAccount("dan@example.com", "pw-dan", "", {"Kestrix", "other"});
    rig.accountServer = mock.url();
    rig.start();
  }
  // Expects exactly one owned organisation; an empty list gives "" so the test goes on to report
  // the failed expectation.
  std::string planOfOnlyOrg(const std::string& account) {
    const std::vector<std::string> owned = rig.orgsOwnedBy(account);
    EXPECT_EQ(owned.size(), 1u);
    if (owned.empty()) return "";
    return rig.withStore([&](StateStore& s) { return s.orgs[owned[0]].plan; });
  }
  MockAccountServer mock;
  CabinetRig rig;
};

TEST_F(CabinetCloudSignIn, GoodLoginAsksLoginThenMe) {
  // The account server receives the trimmed, lowercased e-mail, as lastBody shows.
  const Reply r = rig.login(" CARA@example.com", "pw-cara");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.get("mode").asString(), "cloud");
  EXPECT_EQ(r.json.get("name").asString(), "Cara");
  EXPECT_EQ(mock.lastBody("/api/account/login"),
            R"({"email":"cara@example.com","password":"pw-cara"})");
  // Lambda called at once, so sessionsMutex is released before the checks that follow.
  const std::string serverSession = [&] {
    std::lock_guard<std::mutex> g(rig.cabinet->sessionsMutex);
    return rig.cabinet->sessions.at(r.json.get("session").asString()).accountServerSession;
  }();
  // The "me" call sends the account-server session that the login returned and that the cabinet
  // stored on its own session.
  EXPECT_EQ(mock.lastBody("/api/account/me"), R"({"session":")" + serverSession + R"("})");
  // One sign-in costs exactly one login call and one "me" call.
  EXPECT_EQ(mock.loginCalls(), 1);
  EXPECT_EQ(mock.meCalls(), 1);
  EXPECT_EQ(planOfOnlyOrg("cara@example.com"), "pro");
  // Only the exact product name counts.
  rig.signIn("dan@example.com", "pw-dan");
  EXPECT_EQ(planOfOnlyOrg("dan@example.com"), "free");
}

// With a "kestrix" subscription, the "free" organisation moves to "pro" and is journalled; the
// "self" one is left as it is.
TEST_F(CabinetCloudSignIn, SubscriptionMovesAllButSelf) {
  rig.putOrg("00000000000000c1", "cara@example.com", "self");
  rig.putOrg("00000000000000c2", "cara@example.com", "free");
  rig.signIn("cara@example.com", "pw-cara");
  EXPECT_EQ(rig.withStore([](StateStore& s) { return s.orgs["00000000000000c1"].plan; }), "self");
  EXPECT_EQ(rig.withStore([](StateStore& s) { return s.orgs["00000000000000c2"].plan; }), "pro");
  EXPECT_TRUE(rig.events("00000000000000c1", "org.plan").empty());
  EXPECT_EQ(rig.events("00000000000000c2", "org.plan").size(), 1u);
}

TEST_F(CabinetCloudSignIn, RefusalsAndOutages) {
  using Mode = MockAccountServer::Mode;
  struct Case {
    const char* name;
    Mode mode;
    const char* refusal;  // the server's refusal body for Mode::Refuse
    int32_t status;
    const char* error;
    const char* message;
  };
  // Refusals keep their message but take the code bad_credentials, except an "account_server"
  // code, which becomes 502; "ok":0 counts as a refusal; a 500 with a JSON body counts as
  // unreachable, not as an answer; valid JSON that is not an object is "nonsense".
  const Case cases[] = {
      {"bare refusal", Mode::Refuse, R"({"ok":false})", 401, "bad_credentials", ""},
      {"refusal with its own code", Mode::Refuse,
       R"({"ok":false,"error":"locked","message":"too many tries"})", 401, "bad_credentials",
       "too many tries"},
      {"refusal as an account-server fault", Mode::Refuse,
       R"({"ok":false,"error":"account_server","message":"maintenance"})", 502, "account_server",
       "maintenance"},
      {"ok as a number zero", Mode::Refuse, R"({"ok":0,"message":"no"})", 401, "bad_credentials",
       "no"},
      {"status 503", Mode::Status503, "", 502, "account_server",
       "the account server is not reachable"},
      {"status 500 with a JSON refusal", Mode::Status500, "", 502, "account_server",
       "the account server is not reachable"},
      {"not JSON", Mode::NotJson, "", 502, "account_server", "the account server is not reachable"},
      {"cut off", Mode::CutOff, "", 502, "account_server", "the account server is not reachable"},
      {"JSON but no object", Mode::JsonArray, "", 502, "account_server",
       "the account server answered nonsense"},
  };
  for (const Case& c : cases) {
    mock.setLoginMode(c.mode);
    // The refusal body only matters in Refuse mode; the mode is set again for each case.
    if (c.mode == Mode::Refuse) {
      Value refusal;
      ASSERT_TRUE(kx::json::Parse(c.refusal, refusal));
      mock.setRefusal(refusal);
    }
    const Reply r = rig.login("cara@example.com", "pw-cara");
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(r.message(), c.message) << c.name;
    // The reply carries "message" only when there is text for it: a bare refusal has none.
    EXPECT_EQ(r.json.has("message"), std::string(c.message) != "") << c.name;
  }
  // Nothing signed in, nothing created.
  EXPECT_TRUE(rig.orgsOwnedBy("cara@example.com").empty());
  // With the port closed the request fails in transport, which gives the same 502 as a server that
  // answers 503.
  mock.takeDown();
  const Reply down = rig.login("cara@example.com", "pw-cara");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.message(), "the account server is not reachable");
}

TEST_F(CabinetCloudSignIn, SessionCheckFailuresAfterAGoodLogin) {
  // Unreachable: signed in, plan unknown, so a new organisation is "free"
  // and an existing one keeps its plan.
  rig.putOrg("00000000000000b1", "dan@example.com", "pro");
  // Only "me" fails; the login itself succeeds, so the sign-in does too.
  mock.setMeMode(MockAccountServer::Mode::Status503);
  EXPECT_EQ(rig.login("cara@example.com", "pw-cara").status, 200);
  EXPECT_EQ(planOfOnlyOrg("cara@example.com"), "free");
  EXPECT_EQ(rig.login("dan@example.com", "pw-dan").status, 200);
  // dan already owns b1, so no organisation is made and b1 keeps "pro" while the plan is unknown.
  EXPECT_EQ(planOfOnlyOrg("dan@example.com"), "pro");
  // Refused: signed in on "free".
  mock.setMeMode(MockAccountServer::Mode::Refuse);
  EXPECT_EQ(rig.login("dan@example.com", "pw-dan").status, 200);
  // A refused "me" call is a known answer with no subscription, so dan's "pro" organisation drops
  // to "free".
  EXPECT_EQ(planOfOnlyOrg("dan@example.com"), "free");
}

TEST_F(CabinetCloudSignIn, NoLockHeldWhileTheAccountServerIsAsked) {
  std::atomic<int> asked{0};
  std::atomic<int> hubFree{0};
  std::atomic<int> sessionsFree{0};
  // The probe runs on the mock's thread while the cabinet waits for a reply; each mutex must be
  // takeable from that other thread.
  mock.setProbe([&] {
    ++asked;
    if (BecomesFree(rig.hub.lock)) ++hubFree;
    if (BecomesFree(rig.cabinet->sessionsMutex)) ++sessionsFree;
  });
  rig.signIn("cara@example.com", "pw-cara");
  const Session s = rig.signIn("cara@example.com", "pw-cara");
  rig.clockNow += 601;
  EXPECT_EQ(rig.callBearer(s, "GET", "/api/v1/x").status, 404);
  // Five requests: login and "me" for each of the two sign-ins, plus one more caused by the bearer
  // call once the clock has moved 601 seconds past the session's last check.
  EXPECT_EQ(asked, 5);
  EXPECT_EQ(hubFree, 5);
  EXPECT_EQ(sessionsFree, 5);
}

// A service that stops while a sign-in waits on a slow account server: the
// HTTP server gives up on the handler after its stop wait, so the cabinet's
// own stop must wait for it, or the handler runs on in a destroyed cabinet.
// Each call is held well under the client's time-out, both together well
// over the stop wait.
TEST_F(CabinetCloudSignIn, StopWaitsForASignInOnASlowAccountServer) {
  // Each hold is 1500 ms, under the client's 10000 ms time-out; login plus "me" take about 3000
  // ms, well over the 1000 ms stop wait.
  constexpr int64_t kStopWaitMs = 1000;
  constexpr auto kHold = std::chrono::milliseconds(1500);
  std::atomic<int> asked{0};
  std::atomic<bool> secondHeld{false};
  mock.setProbe([&] {
    const int call = ++asked;  // 1: login, 2: me
    std::this_thread::sleep_for(kHold);
    // Set only once the second hold has ended, so it is true only if the sign-in got as far as the
    // "me" call and that call returned.
    if (call == 2) secondHeld = true;
  });
  // Set before the client starts, so the stop that follows uses the short wait.
  rig.cabinet->server->stopWaitMs = kStopWaitMs;
  // The stopping server closes the connection without a reply, so the mock,
  // not the reply, tells whether the sign-in ran to its end.
  std::thread client([&] { rig.login("cara@example.com", "pw-cara"); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits up to ten seconds for the first probe, so the cabinet is destroyed while the login call
  // is being held.
  while (asked == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(asked, 1);
  const auto before = std::chrono::steady_clock::now();
  // Destroying the cabinet must block until the running handler is done; returning earlier leaves
  // secondHeld false.
  rig.cabinet.reset();
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_TRUE(secondHeld) << "the cabinet was destroyed after "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms, with the sign-in still running";
  // Joined last: the client's login returns once the stopping server closes the connection.
  client.join();
}

}  // namespace
}  // namespace kx::cloud
