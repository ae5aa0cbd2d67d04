// The cabinet's frame: validators and text helpers, the reply envelope, the
// request entry and router order, the configuration view, static files, the
// exception guard and the independence of the two locks.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cloud/cabinet/test_fixture.h"

namespace kx::cloud {
namespace {

using cabinet_testing::CabinetRig;
using cabinet_testing::Reply;
using cabinet_testing::Session;
using kx::json::Value;

// Each text is checked against both validators. Group names take the characters of "team-A_1" but
// not "@" or ".", up to 32 bytes; account names also take those and UTF-8, up to 128 bytes.
TEST(CabinetText, Validators) {
  struct Case {
    const char* text;
    bool group;
    bool account;
  };
  // Lengths at and one past each limit: 32 and 33 for groups, 128 and 129 for accounts.
  const std::string g32(32, 'g');
  const std::string g33(33, 'g');
  const std::string a128(128, 'a');
  const std::string a129(129, 'a');
  const Case cases[] = {
      {"team-A_1", true, true},
      {"", false, false},
      {"two words", false, false},        // blank refused by both
      {"ann@example.com", false, true},   // "@" and "." are no group characters
      {"j\xc3\xbcrgen@example.com", false, true},  // UTF-8 passes accounts
      {"a/b", false, false},
      {"a\\b", false, false},
      {"a\"b", false, false},
      {"tab\there", false, false},
      {"del\x7f", false, false},
      {g32.c_str(), true, true},
      {g33.c_str(), false, true},
      {a128.c_str(), false, true},
      {a129.c_str(), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidGroupName(c.text), c.group) << c.text;
    EXPECT_EQ(ValidAccount(c.text), c.account) << c.text;
  }
  // Only ASCII letters are lowered; the bytes of the UTF-8 character stay as they are.
  EXPECT_EQ(kx::LowerCopy("MiXeD \xc3\x84"), "mixed \xc3\x84");
  EXPECT_TRUE(kx::EndsWith("app.js", ".js"));
  // A text shorter than the suffix never ends with it.
  EXPECT_FALSE(kx::EndsWith("js", ".js"));
}

TEST(CabinetText, ClipTextTrimsThenCutsAtCharacterBoundaries) {
  const std::string e = "\xc3\xa9";          // 2 bytes
  const std::string euro = "\xe2\x82\xac";   // 3 bytes
  const std::string face = "\xf0\x9f\x98\x80";  // 4 bytes
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  };
  // Limits count bytes, and a multi-byte character that would not fit whole is dropped entirely:
  // for "ab" plus é with max 3, é takes bytes 3 and 4, so only "ab" remains.
  const Case cases[] = {
      {"  name  ", 4, "name"},           // blanks around never count
      {"abcdef", 3, "abc"},
      {"ab" + e, 3, "ab"},               // é would straddle the limit
      {"ab" + e, 4, "ab" + e},
      {"a" + euro + "b", 3, "a"},
      {"a" + euro + "b", 4, "a" + euro},
      {face + face, 7, face},
      {face, 3, ""},
      {std::string(200, 'x'), 96, std::string(96, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(ClipText(c.text, c.max), c.want) << c.text << " " << c.max;
}

TEST(CabinetText, PathSegments) {
  using V = std::vector<std::string>;
  // Empty segments from doubled, leading or trailing slashes are dropped.
  EXPECT_EQ(DecodePathSegments("//api///v1/config/"), (V{"api", "v1", "config"}));
  EXPECT_EQ(DecodePathSegments("/"), V{});
  // Segments are split before percent-decoding, so an encoded slash stays inside its segment; "+"
  // becomes a space.
  EXPECT_EQ(DecodePathSegments("/a%2fb/c+d/%41%6a"), (V{"a/b", "c d", "Aj"}));
  // Escapes that are incomplete or not hex are kept literally.
  EXPECT_EQ(DecodePathSegments("/100%/%zz/%4"), (V{"100%", "%zz", "%4"}));
  // Encoded dots decode to "..", so any check on segments must look at the decoded form.
  EXPECT_EQ(DecodePathSegments("/%2e%2E"), V{".."});
}

TEST(CabinetEnvelope, ReasonsAndMembers) {
  HttpRequest req;
  struct Case {
    uint16_t status;
    const char* reason;
  };
  // Statuses without a reason of their own, such as 500 and 502, get "Error".
  const Case cases[] = {{200, "OK"},          {400, "Bad Request"}, {401, "Unauthorized"},
                        {403, "Forbidden"},   {404, "Not Found"},   {409, "Conflict"},
                        {500, "Error"},       {502, "Error"}};
  for (const Case& c : cases) {
    HttpResponse res;
    Cabinet::Ctx ctx(req, res);
    ctx.error(c.status, "conflict", "why");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.reason, c.reason);
    EXPECT_EQ(res.body, R"({"ok":false,"error":"conflict","message":"why"})");
  }
  HttpResponse res;
  Cabinet::Ctx ctx(req, res);
  // An empty message leaves the message member out.
  ctx.error(404, "not_found", "");
  EXPECT_EQ(res.body, R"({"ok":false,"error":"not_found"})");

  Value object;
  // The parsed object already has an "ok" member between the others.
  kx::json::Parse(R"({"a":1,"ok":"x","b":2})", object);
  res.reason = "stale";
  res.status = 500;
  // ok() overrides status and reason, and sets "ok" to true in its existing position instead of
  // appending it.
  ctx.ok(object);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.reason, "OK");
  EXPECT_EQ(res.body, R"({"a":1,"ok":true,"b":2})");
  ctx.ok(Value(Value::Type::Object));
  EXPECT_EQ(res.body, R"({"ok":true})");
}

TEST(CabinetStart, AdminPortZeroStartsNothing) {
  Hub hub;
  hub.config.adminPort = 0;
  Cabinet cabinet(&hub);
  std::string err;
  EXPECT_FALSE(cabinet.start(err));
  EXPECT_EQ(err, "adminPort is 0");
  EXPECT_EQ(cabinet.server, nullptr);
}

class CabinetFrameTest : public ::testing::Test {
 protected:
  // Writes one user, ann, to the state folder so that tests can sign in.
  void SetUp() override {
    rig.start();
    cabinet_testing::WriteUsers(rig.stateDir, {{"ann", "pw-ann", "Ann"}});
  }
  CabinetRig rig;
};

TEST_F(CabinetFrameTest, ConfigViewNeedsNoSession) {
  // The config route matches on its leading segments, so trailing extra segments and doubled
  // slashes still reach it.
  for (const char* path : {"/api/v1/config", "/api/v1/config/extra", "//api/v1//config/"}) {
    const Reply r = rig.call("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, R"({"mode":"self","hub":"Test Hub","domainSuffix":"gw.example.test","rpId":")" +
                          std::string(kRelyingPartyId) + R"(","ok":true})")
        << path;
  }
  // HEAD matches no GET row.
  EXPECT_EQ(rig.call("HEAD", "/api/v1/config").status, 401);
}

TEST_F(CabinetFrameTest, BodyIsCheckedBeforeAnythingElse) {
  // Arrays, plain text and JSON strings are all refused with the same message.
  for (const char* body : {"[]", "not json", "\"text\""}) {
    const Reply r = rig.call("POST", "/api/v1/login", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.error(), "bad_request");
    EXPECT_EQ(r.message(), "the body must be a JSON object");
  }
  // Also for a caller without a session on a route that needs one.
  EXPECT_EQ(rig.call("POST", "/api/v1/orgs", "[1]").status, 400);
  // An empty body is an empty object to the handler.
  const Reply r = rig.call("POST", "/api/v1/login", "");
  EXPECT_EQ(r.status, 400);
  // The handler sees an empty object and reports its own missing-field message.
  EXPECT_EQ(r.message(), "email and password are required");
}

TEST_F(CabinetFrameTest, RouterOrder) {
  const Session s = rig.signIn("ann", "pw-ann");
  struct Case {
    const char* name;
    std::function<Reply()> call;
    int32_t status;
    const char* error;
    const char* message;
  };
  // The cases fix the order: session check, then the CSRF header for cookie sessions on POST, then
  // route lookup; bearer tokens and GET requests need no CSRF header.
  const Case cases[] = {
      {"unknown POST without session", [&] { return rig.call("POST", "/api/v1/nothing"); }, 401,
       "unauthorized", "sign in first"},
      {"unknown POST, cookie without CSRF",
       [&] { return rig.callCookie(s, "POST", "/api/v1/nothing", "", false); }, 403, "csrf",
       "the X-Jvx-Csrf header is missing or wrong"},
      {"unknown POST, cookie with CSRF", [&] { return rig.callCookie(s, "POST", "/api/v1/nothing"); },
       404, "not_found", ""},
      {"unknown GET, cookie without CSRF",
       [&] { return rig.callCookie(s, "GET", "/api/v1/nothing", "", false); }, 404, "not_found", ""},
      {"upper-case segment", [&] { return rig.callBearer(s, "POST", "/api/v1/LOGOUT"); }, 404,
       "not_found", ""},
      {"api alone", [&] { return rig.call("GET", "/api"); }, 404, "not_found", ""},
      {"api/v1 alone", [&] { return rig.call("GET", "/api/v1"); }, 404, "not_found", ""},
      {"other version", [&] { return rig.call("GET", "/api/v2/config"); }, 404, "not_found", ""},
      {"API is no API path", [&] { return rig.call("GET", "/API/v1/config"); }, 404, "not_found", ""},
      {"GET on a POST route", [&] { return rig.callBearer(s, "GET", "/api/v1/logout"); }, 404,
       "not_found", ""},
  };
  for (const Case& c : cases) {
    const Reply r = c.call();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(r.message(), c.message) << c.name;
    // A reply whose message should be empty must carry no "message" member at all.
    EXPECT_FALSE(r.json.has("message") && std::string(c.message).empty()) << c.name;
  }
  // Doubled slashes and percent escapes reach the handler of the decoded
  // path: this logout ends the session.
  EXPECT_EQ(rig.callBearer(s, "POST", "//api/v1//%6Cogout/").status, 200);
  // The encoded logout ended the session, so the same token is now refused.
  EXPECT_EQ(rig.callBearer(s, "POST", "/api/v1/logout").status, 401);
}

TEST_F(CabinetFrameTest, StaticFiles) {
  struct Case {
    const char* method;
    const char* path;
    int32_t status;
    const char* type;  // "json" for the API's JSON 404, "plain" for the file 404
    const char* body;
  };
  // The plain 404 body names the configured web folder.
  const std::string plain = "not found (webDir " + rig.webDir + ")\n";
  // "/cabinet/" plus a 65-byte file name, one past the 64-byte limit checked at the end.
  const std::string name65 = "/cabinet/" + std::string(62, 'a') + ".js";
  // A real file whose name contains "..", showing that the refusal is by name and not by absence.
  kx::WriteFile(kx::Utf8ToWide(rig.webDir + "/x..y.js"), "dots");
  // Only "/" and paths under "/cabinet" with at most one more segment serve files; other paths,
  // deeper paths and POST fall to the API's JSON 404.
  const Case cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", cabinet_testing::kIndexHtml},
      {"GET", "/cabinet", 200, "text/html; charset=utf-8", cabinet_testing::kIndexHtml},
      {"GET", "/cabinet/", 200, "text/html; charset=utf-8", cabinet_testing::kIndexHtml},
      {"GET", "/cabinet/app.js", 200, "application/javascript; charset=utf-8", "console.log(1)"},
      {"GET", "/cabinet/style.css", 200, "text/css; charset=utf-8", "a{}"},
      {"GET", "/cabinet/LOGO.PNG", 200, "application/octet-stream", "png"},
      {"GET", "/index.html", 404, "json", nullptr},
      {"GET", "/cabinet/app.js/more", 404, "json", nullptr},
      {"POST", "/cabinet/app.js", 404, "json", nullptr},
      {"GET", "/cabinet/missing.js", 404, "plain", nullptr},
      {"GET", "/cabinet/..", 404, "plain", nullptr},
      {"GET", "/cabinet/x..y.js", 404, "plain", nullptr},  // exists, but ".." is never served
      {"GET", "/cabinet/%2e%2e", 404, "plain", nullptr},
      {"GET", "/cabinet/..%2fsecret.txt", 404, "plain", nullptr},
      {"GET", "/cabinet/%2e%2e%2fsecret.txt", 404, "plain", nullptr},
      {"GET", "/cabinet/a%20b.js", 404, "plain", nullptr},
      {"GET", "/cabinet/.", 404, "plain", nullptr},
      {"GET", name65.c_str(), 404, "plain", nullptr},
  };
  for (const Case& c : cases) {
    // HttpFetch reports no content type, so ask with a raw client.
    kx::testing::RawClient client(rig.port);
    ASSERT_TRUE(client.connected());
    client.send(std::string(c.method) + " " + c.path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    const std::string reply = client.readReply();
    // The head ends at the first blank line and everything after it is the body.
    const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 4);
    const std::string body = reply.substr(head.size());
    // The status code appears between spaces in the status line.
    EXPECT_NE(head.find(" " + std::to_string(c.status) + " "), std::string::npos) << c.path << head;
    const std::string type = c.type;
    if (type == "json") {
      EXPECT_EQ(body, R"({"ok":false,"error":"not_found"})") << c.path;
      EXPECT_NE(head.find("application/json"), std::string::npos) << c.path;
    } else if (type == "plain") {
      EXPECT_EQ(body, plain) << c.path;
      EXPECT_NE(head.find("Not Found"), std::string::npos) << c.path;
      EXPECT_NE(head.find("text/plain; charset=utf-8"), std::string::npos) << c.path;
    } else {
      EXPECT_EQ(body, c.body) << c.path;
      EXPECT_NE(head.find("Content-Type: " + type), std::string::npos) << c.path << head;
    }
  }
  // HEAD announces the file's length, as GET does, and sends no body.
  {
    kx::testing::RawClient client(rig.port);
    ASSERT_TRUE(client.connected());
    client.send("HEAD /cabinet/app.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string reply;
    // Connection: close makes the server close after replying, so the whole reply can be read to
    // end of stream.
    EXPECT_TRUE(client.closedByPeer(&reply));
    EXPECT_NE(reply.find("Content-Type: application/javascript; charset=utf-8\r\n"), std::string::npos) << reply;
    // 14 is the length of "console.log(1)".
    EXPECT_NE(reply.find("Content-Length: 14\r\n"), std::string::npos) << reply;
    // Nothing follows the blank line, so HEAD sent no body.
    EXPECT_EQ(reply.size(), reply.find("\r\n\r\n") + 4) << reply;
  }
  // A 64-byte name is within the limit.
  const std::string name64 = std::string(61, 'b') + ".js";
  kx::WriteFile(kx::Utf8ToWide(rig.webDir + "/" + name64), "ok");
  EXPECT_EQ(rig.call("GET", "/cabinet/" + name64).body, "ok");
}

// Runs the rest of a test inside a fresh folder holding the given files, and
// returns to the old working folder however the test ends.
class InFreshWorkingFolder {
 public:
  // old_ is declared before dir_, so the current folder is saved before the temporary one is made.
  explicit InFreshWorkingFolder(const std::vector<std::pair<std::string, std::string>>& files)
      : old_(std::filesystem::current_path()), dir_(cabinet_testing::MakeTempDir("kxcwd")) {
    for (const auto& [name, text] : files) kx::WriteFile(kx::Utf8ToWide(dir_ + "/" + name), text);
    std::filesystem::current_path(dir_);
  }
  // The error_code overloads keep the destructor from throwing even if the old folder is gone or
  // removal fails.
  ~InFreshWorkingFolder() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  // A copy would restore and remove the folder a second time.
  InFreshWorkingFolder(const InFreshWorkingFolder&) = delete;
  InFreshWorkingFolder& operator=(const InFreshWorkingFolder&) = delete;

 private:
  std::filesystem::path old_;
  std::string dir_;
};

// With no web folder configured, a file name must not fall back to the
// working folder: the service may run in its state folder, beside the
// organisations' keys and the gates' link secrets.
TEST(CabinetStatic, EmptyWebDirServesNothingOfTheWorkingFolder) {
  CabinetRig rig;
  rig.webDir = "";
  // The rig starts before the working folder changes, so only the requests run against the new
  // folder.
  rig.start();
  ASSERT_NE(rig.port, 0);
  // Files a fallback to the working folder would expose: an index page and a state file holding a
  // secret.
  const InFreshWorkingFolder cwd({{"index.html", cabinet_testing::kIndexHtml},
                                  {"state.json", R"({"linkSecret":"s3cret"})"}});
  for (const char* path : {"/cabinet/state.json", "/cabinet/index.html", "/"}) {
    const Reply r = rig.call("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    // With an empty webDir the parentheses of the plain 404 body are empty.
    EXPECT_EQ(r.body, "not found (webDir )\n") << path;
  }
}

TEST_F(CabinetFrameTest, ExceptionBecomesInternalErrorAndConnectionLives) {
  const Session s = rig.signIn("ann", "pw-ann");
  // Makes the clock throw inside the handler, which the guard turns into a 500.
  rig.clockThrows = true;
  kx::testing::RawClient client(rig.port);
  const std::string request = "POST /api/v1/logout HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                              s.token + "\r\nContent-Length: 0\r\n\r\n";
  client.send(request);
  const std::string first = client.readReply();
  EXPECT_NE(first.find("HTTP/1.1 500 Error\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find(R"({"ok":false,"error":"internal_error"})"), std::string::npos) << first;
  rig.clockThrows = false;
  // The same connection carries the second request, so the exception did not close it; the logout
  // now succeeds, so the failed one did not end the session.
  client.send(request);
  const std::string second = client.readReply();
  EXPECT_NE(second.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << second;
}

TEST_F(CabinetFrameTest, HubPortIsTheBoundPort) {
  // Port 0 lets the system choose a free port; boundPort is the one actually obtained.
  EXPECT_EQ(rig.hub.config.port, 0);
  EXPECT_NE(rig.hub.boundPort, 0);
  EXPECT_EQ(rig.cabinet->hubPort(), rig.hub.boundPort);
}

// Each handler takes one of the two locks at a time: with the other one held
// elsewhere it still finishes.
TEST_F(CabinetFrameTest, LocksAreNeverNested) {
  const Session s = rig.signIn("ann", "pw-ann");
  // The lock is released before any assertion can leave the test, so a
  // handler that does wait for it still ends.
  auto whileHeld = [](std::mutex& m, const std::function<int32_t()>& call) {
    // Waits up to 10 seconds; a call that finishes only after the unlock is still reported as -1.
    std::unique_lock<std::mutex> held(m);
    auto pending = std::async(std::launch::async, call);
    const bool finished = pending.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    held.unlock();
    const int32_t status = pending.get();
    return finished ? status : -1;
  };
  // Creating an organisation with the admin token completes while the session lock is held
  // elsewhere.
  EXPECT_EQ(whileHeld(rig.cabinet->sessionsMutex,
                      [&] {
                        return rig.callAdmin("POST", "/api/v1/orgs",
                                             R"({"name":"Ops","ownerAccount":"ann"})")
                            .status;
                      }),
            200);
  // The config view and a logout both complete while the hub lock is held elsewhere.
  EXPECT_EQ(whileHeld(rig.hub.lock, [&] { return rig.call("GET", "/api/v1/config").status; }), 200);
  EXPECT_EQ(whileHeld(rig.hub.lock,
                      [&] { return rig.callBearer(s, "POST", "/api/v1/logout").status; }),
            200);
}

}  // namespace
}  // namespace kx::cloud
