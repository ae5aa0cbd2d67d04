/*
 * Tests the self-test API client against a ScriptedServer that answers with one canned reply and
 * records the request it got. The checks cover which credentials each ApiClient configuration puts
 * in the head, how bodies are serialised, and how every reply, including non-JSON and none at all,
 * comes back as a JSON value with the HTTP status in the out parameter. ApiLogin is checked for
 * when it stores a new session and csrf, MockAccountServer for the fixed account it answers, the
 * CBOR head writer at each length form, and MakeTestRegistration by parsing its output with the
 * webauthn readers.
 */
#include "cloud/selftest/api_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/text.h"
#include "cloud/http/test_support.h"
#include "cloud/selftest/util.h"
#include "cloud/trust/webauthn.h"

namespace kx::cloud {
namespace {

using Bytes = std::vector<uint8_t>;
using kx::json::Value;
using kx::testing::ScriptedServer;

std::string HttpReply(const std::string& statusLine, const std::string& body) {
  // Content-Length is the body's byte count, e.g. 2 for "{}", and the connection is marked close.
  return "HTTP/1.1 " + statusLine + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The request head's lines, lower-cased, so header names compare alike.
std::string LowerHead(const std::string& request) {
  // If the request has no blank line, find gives npos and the whole request is taken.
  return kx::ToLower(request.substr(0, request.find("\r\n\r\n")));
}

TEST(ApiCallTest, CredentialsSentPerClientKind) {
  struct Case {
    const char* name;
    ApiClient client;
    const char* method;
    bool bearer, cookie, csrf;
  };
  // A client is {port, session, csrf, token, send-csrf flag}. A non-empty token sends only the
  // bearer header; otherwise a session sends the cookie, followed by the csrf header only when the
  // flag is set, on GET as on POST; no session and no token send none of the three.
  const Case cases[] = {
      // A token must hide the session entirely, or the cabinet could honour
      // the cookie instead of the bearer under test.
      {"token beats session", {0, "sess1", "csrf1", "tok1", true}, "POST", true, false, false},
      // Without sendCsrf the cookie goes alone: how the csrf refusal is provoked.
      {"cookie without csrf", {0, "sess1", "csrf1", "", false}, "POST", false, true, false},
      {"csrf also on GET", {0, "sess1", "csrf1", "", true}, "GET", false, true, true},
      {"no credentials", {0, "", "csrf1", "", true}, "GET", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(HttpReply("200 OK", "{}"));
    ASSERT_TRUE(server.ok());
    // Copied so this case's server port can be filled in.
    ApiClient client = c.client;
    client.port = server.port();
    int status = -1;
    // The reply is ignored; the status shows the request went through.
    ApiCall(client, c.method, "/api/v1/x", Value(), status);
    EXPECT_EQ(status, 200);
    // Lower-cased so header name case does not matter; the expected values are lower case too.
    const std::string head = LowerHead(server.request());
    EXPECT_EQ(head.find("authorization: bearer tok1") != std::string::npos, c.bearer);
    EXPECT_EQ(head.find("cookie: jvx_session=sess1") != std::string::npos, c.cookie);
    EXPECT_EQ(head.find("x-jvx-csrf: csrf1") != std::string::npos, c.csrf);
  }
}

TEST(ApiCallTest, BodyIsCompactJsonAndNullSendsNone) {
  ScriptedServer withBody(HttpReply("200 OK", "{}"));
  ASSERT_TRUE(withBody.ok());
  int status = 0;
  Value list(Value::Type::Array);
  list.push(true);
  // The keys keep the given order and the body must be compact, with no spaces between tokens.
  ApiPost(ApiClient{withBody.port(), "", "", "", false}, "/p",
          JsonObject({{"a", 1}, {"b", list}}), status);
  const std::string request = withBody.request();
  EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), "{\"a\":1,\"b\":[true]}");

  ScriptedServer without(HttpReply("200 OK", "{}"));
  ASSERT_TRUE(without.ok());
  // A GET built from a null value carries no body at all.
  ApiGet(ApiClient{without.port(), "", "", "", false}, "/g", status);
  const std::string bare = without.request();
  EXPECT_EQ(bare.substr(bare.find("\r\n\r\n") + 4), "");
  // rfind from position 0 tests that the request line is the very first thing sent.
  EXPECT_EQ(bare.rfind("GET /g HTTP/1.1\r\n", 0), 0u);
}

// A JSON reply passes through as parsed with its status; a body that is not JSON becomes
// {ok:false, error:not_json} with its first 120 bytes as message, so 500 z's give 120 and an empty
// body an empty message, status still 502.
TEST(ApiCallTest, RepliesAlwaysComeBackAsJson) {
  const std::string junk(500, 'z');
  struct Case {
    const char* name;
    std::string reply;
    int status;
    std::string expected;  // compact
  };
  const Case cases[] = {
      // The status and value of a refusal pass through untouched.
      {"json error", HttpReply("404 Not Found", "[1,2]"), 404, "[1,2]"},
      {"long junk cut to 120 bytes", HttpReply("200 OK", junk), 200,
       "{\"ok\":false,\"error\":\"not_json\",\"message\":\"" + junk.substr(0, 120) + "\"}"},
      {"empty body", HttpReply("502 Bad Gateway", ""), 502,
       "{\"ok\":false,\"error\":\"not_json\",\"message\":\"\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.reply);
    ASSERT_TRUE(server.ok());
    int status = -1;
    const Value reply = ApiGet(ApiClient{server.port(), "", "", "", false}, "/x", status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(reply.dump(), c.expected);
  }
}

TEST(ApiCallTest, NoReplyIsStatusZeroAndTransport) {
  // Nothing is started on this port, so the connection fails: status 0 and an error object named
  // transport with a non-empty message.
  const uint16_t port = kx::testing::FreePort();
  int status = -1;
  const Value reply = ApiGet(ApiClient{port, "", "", "", false}, "/x", status);
  EXPECT_EQ(status, 0);
  // asBool(true) defaults to true, so a missing ok key fails the check too.
  EXPECT_FALSE(reply.get("ok").asBool(true));
  EXPECT_EQ(reply.get("error").asString(), "transport");
  EXPECT_FALSE(reply.get("message").asString().empty());
}

TEST(ApiLoginTest, StoresOnlyAfterAnAcceptedLogin) {
  struct Case {
    const char* name;
    std::string reply;
    bool result;
    const char* session;  // afterwards
    const char* csrf;
  };
  // A session and csrf are taken from the reply only when the status is 200 and ok is true; any
  // other reply leaves the old pair. A taken reply missing csrf stores an empty csrf and still
  // returns false.
  const Case cases[] = {
      {"accepted", HttpReply("200 OK", "{\"ok\":true,\"session\":\"s2\",\"csrf\":\"c2\"}"), true,
       "s2", "c2"},
      // Refused: the old session must survive for the checks that follow.
      {"refused", HttpReply("401 Unauthorized", "{\"ok\":false,\"session\":\"s2\"}"), false,
       "old", "oldc"},
      {"ok false with 200", HttpReply("200 OK", "{\"ok\":false,\"session\":\"s2\",\"csrf\":\"c\"}"),
       false, "old", "oldc"},
      {"ok true on another status", HttpReply("201 Created", "{\"ok\":true,\"session\":\"s2\"}"),
       false, "old", "oldc"},
      // Taken as given, then judged: a half session is no sign-in.
      {"no csrf", HttpReply("200 OK", "{\"ok\":true,\"session\":\"s2\"}"), false, "s2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.reply);
    ASSERT_TRUE(server.ok());
    // Starts signed in as old/oldc with the csrf flag set.
    ApiClient client{server.port(), "old", "oldc", "", true};
    EXPECT_EQ(ApiLogin(client, "heron", "pw"), c.result);
    EXPECT_EQ(client.session, c.session);
    EXPECT_EQ(client.csrf, c.csrf);
    const std::string request = server.request();
    EXPECT_EQ(request.rfind("POST /api/v1/login HTTP/1.1\r\n", 0), 0u);
    // The login body holds email then password, compact.
    EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4),
              "{\"email\":\"heron\",\"password\":\"pw\"}");
  }
}

TEST(MockAccountServerTest, AnswersOnlyTheFixtureAccount) {
  const std::string email = kMockAccountEmail;
  std::string upper = email;
  upper[0] = 'R';  // the same address in another case
  struct Case {
    const char* name;
    std::wstring path;
    std::string body;
    uint16_t status;
    std::string reply;
  };
  // Only an exact match of the fixture e-mail and password logs in; the address in another case, a
  // wrong password or a body that is not JSON all get the same 401 bad-credentials reply. me needs
  // the session the login hands out, and paths must match exactly, so a trailing slash is 404 like
  // any unknown path.
  const Case cases[] = {
      {"login", L"/api/account/login",
       "{\"email\":\"" + email + "\",\"password\":\"mint-fern-42\"}", 200,
       "{\"ok\":true,\"session\":\"qv-tickets-maple\",\"email\":\"" + email +
           "\",\"name\":\"Ridge\"}"},
      {"login wrong password", L"/api/account/login",
       "{\"email\":\"" + email + "\",\"password\":\"qaxi\"}", 401,
       "{\"ok\":false,\"error\":\"bad-credentials\"}"},
      {"login e-mail in other case", L"/api/account/login",
       "{\"email\":\"" + upper + "\",\"password\":\"mint-fern-42\"}", 401,
       "{\"ok\":false,\"error\":\"bad-credentials\"}"},
      {"login body not json", L"/api/account/login", "{", 401,
       "{\"ok\":false,\"error\":\"bad-credentials\"}"},
      {"me", L"/api/account/me", "{\"session\":\"qv-tickets-maple\"}", 200,
       "{\"ok\":true,\"email\":\"" + email +
           "\",\"name\":\"Ridge\",\"subscriptions\":[{\"id\":\"sub_1\",\"product\":\"kestrix\","
           "\"plan\":\"kestrix-pro\",\"seats\":1}]}"},
      {"me wrong session", L"/api/account/me", "{\"session\":\"qv\"}", 401, "{\"ok\":false}"},
      {"me no session", L"/api/account/me", "", 401, "{\"ok\":false}"},
      {"trailing slash", L"/api/account/login/",
       "{\"email\":\"" + email + "\",\"password\":\"mint-fern-42\"}", 404, "{\"ok\":false}"},
      {"other path", L"/", "", 404, "{\"ok\":false}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kx::HttpRequest request;
    request.method = L"POST";
    request.path = c.path;
    request.body = c.body;
    kx::HttpResponse response;
    MockAccountServer(request, response);
    EXPECT_EQ(response.status, c.status);
    // Reason phrases: OK for 200, Not Found for 404, Error for the other status shown.
    EXPECT_EQ(response.reason, c.status == 200 ? "OK" : c.status == 404 ? "Not Found" : "Error");
    EXPECT_EQ(response.body, c.reply);
    // The content type is left at HttpResponse's default.
    EXPECT_EQ(response.contentType, kx::HttpResponse().contentType);
  }
}

TEST(CborWriterTest, HeadsAtEveryLengthForm) {
  struct Case {
    uint8_t major;
    uint32_t length;
    Bytes bytes;
  };
  // A head is the major type in the top three bits and the length below: up to 23 inline, then
  // one, two or four length bytes after 24, 25 or 26. Major 2 with 24 gives 0x40 | 24 = 0x58, then
  // 0x18; major 1 with 6 gives 0x26, which CBOR reads as -1 - 6 = -7.
  const Case cases[] = {
      {1, 6, {0x26}},           // the integer -7
      {2, 23, {0x57}},          // largest inline length
      {2, 24, {0x58, 0x18}},    // smallest one-byte length
      {2, 255, {0x58, 0xFF}},
      {2, 256, {0x59, 0x01, 0x00}},
      {5, 0, {0xA0}},
      {3, 65535, {0x79, 0xFF, 0xFF}},
      {2, 65536, {0x5A, 0x00, 0x01, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "/" + std::to_string(c.length));
    Bytes out = {0xEE};  // appends, never replaces
    CborHead(out, c.major, c.length);
    ASSERT_EQ(out.front(), 0xEE);
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()), c.bytes);
  }
  Bytes out;
  // A byte string: head 0x40 | 3 = 0x43, then the bytes.
  CborBytes(out, {1, 2, 3});
  EXPECT_EQ(out, (Bytes{0x43, 1, 2, 3}));
}

TEST(TestRegistrationTest, ReadsBackAsTheCabinetReadsIt) {
  const std::string rpId = "rp.selftest.test";
  const Bytes challenge = kx::RandomBytes(32);
  TestRegistration reg;
  std::string error;
  ASSERT_TRUE(MakeTestRegistration(challenge, rpId, reg, error)) << error;

  // Bytes 28 and 29 are the CBOR head of a byte string with a one-byte length, 0xA4 = 164,
  // matching the authenticator data parsed below.
  ASSERT_EQ(reg.attestationObject.size(), 194u);
  EXPECT_EQ(reg.attestationObject[28], 0x58);
  EXPECT_EQ(reg.attestationObject[29], 0xA4);
  ASSERT_EQ(reg.credentialId.size(), 32u);

  Bytes authBytes;
  std::string format;
  ASSERT_TRUE(webauthn::ParseAttestationObject(reg.attestationObject, authBytes, &format));
  EXPECT_EQ(format, "none");
  ASSERT_EQ(authBytes.size(), 164u);
  webauthn::AuthenticatorData auth;
  ASSERT_TRUE(webauthn::ParseAuthenticatorData(authBytes, auth));
  // rpIdHash is the SHA-256 of the rp id string.
  EXPECT_EQ(auth.rpIdHash, kx::Sha256(rpId));
  // 0x41 sets the user-present bit (0x01) and the attested-credential-data bit (0x40).
  EXPECT_EQ(auth.flags, 0x41);
  EXPECT_EQ(auth.signCount, 0u);
  EXPECT_EQ(auth.aaguid, Bytes(16, 0x5A));
  EXPECT_EQ(auth.credentialId, reg.credentialId);
  // COSE curve 1 and algorithm -7 name a P-256 key used with ES256; x is its 32-byte coordinate.
  EXPECT_EQ(auth.credentialPublicKey.crv, 1);
  EXPECT_EQ(auth.credentialPublicKey.alg, -7);
  EXPECT_EQ(auth.credentialPublicKey.x.size(), 32u);

  const Bytes clientData(reg.clientDataJson.begin(), reg.clientDataJson.end());
  std::string message;
  EXPECT_TRUE(webauthn::VerifyClientData(clientData, "webauthn.create", challenge,
                                         "https://" + rpId, &message))
      << message;

  // Every registration is a new key under a new id.
  TestRegistration other;
  ASSERT_TRUE(MakeTestRegistration(challenge, rpId, other, error));
  // Same challenge, yet a different credential id and attestation object.
  EXPECT_NE(other.credentialId, reg.credentialId);
  EXPECT_NE(other.attestationObject, reg.attestationObject);
}

}  // namespace
}  // namespace kx::cloud
