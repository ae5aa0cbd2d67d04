// The cabinet checks' tools: a small client of the cabinet's JSON API on
// the loopback interface, the mock account server that cloud mode signs in
// against, and a software authenticator's attestation-less WebAuthn
// registration built with a minimal CBOR writer. Nothing outside the self
// test uses them.
//
// Thread safety: an ApiClient belongs to one thread (the test script). The
// mock handler reads only constants and its request, so it may run on many
// connection threads at once. The CBOR and registration helpers are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "cloud/http/server.h"

namespace kx::cloud {

// The mock account server's only account and what it issues for it.
inline constexpr char kMockAccountEmail[] = "ridge@accounts.selftest.test";
inline constexpr char kMockAccountPassword[] = "mint-fern-42";
inline constexpr char kMockAccountSession[] = "qv-tickets-maple";
inline constexpr char kMockAccountName[] = "Ridge";

// Each ApiCall gives up after this long without progress.
inline constexpr int32_t kApiTimeoutMs = 10000;
// A reply that is not JSON is reported with at most this much of its body.
inline constexpr size_t kNotJsonExcerptBytes = 120;

// How one test user reaches the cabinet; the script sets what it needs.
struct ApiClient {
  uint16_t port = 0;     // the cabinet's port on 127.0.0.1
  std::string session;   // cookie session id; empty = no cookie
  std::string csrf;      // the CSRF token of `session`
  std::string token;     // bearer token; when set it replaces the cookie
  bool sendCsrf = false;  // send the CSRF header along with the cookie
};

// The loopback base URL of a port: "http://127.0.0.1:<port>".
std::string LoopbackUrl(uint16_t port);

// Sends one request to the cabinet: the bearer token alone when set, else
// the session cookie (with "X-Jvx-Csrf" when sendCsrf is set, whatever the
// method), else no credentials; `body` null sends no body, anything else
// goes compact. `status` receives the HTTP status, or 0 when no reply came.
// Never throws for HTTP or JSON trouble; always returns a JSON value: the
// parsed reply, whatever its status, or {"ok":false,"error":"transport",
// "message":<fetch error>} without a reply, or {"ok":false,"error":
// "not_json","message":<first 120 bytes>} for a body that is not JSON.
kx::json::Value ApiCall(const ApiClient& client, const std::string& method,
                        const std::string& path, const kx::json::Value& body, int& status);
// ApiCall with "POST".
kx::json::Value ApiPost(const ApiClient& client, const std::string& path,
                        const kx::json::Value& body, int& status);
// ApiCall with "GET" and no body.
kx::json::Value ApiGet(const ApiClient& client, const std::string& path, int& status);

// True when an ApiCall came back with `wantStatus` and the refusal `code`
// in its "error" member.
bool IsApiError(const kx::json::Value& reply, int status, int wantStatus, std::string_view code);

// Signs in at "/api/v1/login" with whatever credentials the client holds.
// On a 200 reply with "ok" true the client takes the reply's "session" and
// "csrf" (empty texts when missing); otherwise it is left as it was.
// Returns true only when both stored texts are non-empty.
bool ApiLogin(ApiClient& client, const std::string& login, const std::string& password);

// The mock account server's handler: "/api/account/login" with the fixture
// e-mail and password (compared exactly) gives 200 {"ok":true,"session",
// "email","name"}, else 401 {"ok":false,"error":"bad-credentials"};
// "/api/account/me" with the fixture session gives 200 {"ok":true,"email",
// "name","subscriptions":[one "kestrix-pro" seat]}, else 401 {"ok":false};
// every other path 404 {"ok":false}. The method is not examined and a body
// that is not JSON reads as empty fields. Keeps no state.
void MockAccountServer(const kx::HttpRequest& request, kx::HttpResponse& response);

// Appends a CBOR item head: major type (0 to 7) in the top three bits and
// the length inline (below 24), in one byte (below 256), in two bytes
// (below 65536) or in four bytes, big-endian. Never fails.
void CborHead(std::vector<uint8_t>& out, uint8_t majorType, uint32_t length);
// Appends a CBOR byte string (major type 2).
void CborBytes(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes);

// What a software authenticator hands a browser for a new key, attestation
// format "none".
struct TestRegistration {
  std::vector<uint8_t> credentialId;       // 32 random bytes
  std::vector<uint8_t> attestationObject;  // 194 bytes
  std::string clientDataJson;              // {"type","challenge","origin","crossOrigin"}
};

// Builds a registration for a fresh P-256 key (its private half is thrown
// away) over `challenge` for the relying party `rpId`, whose origin is
// "https://" + rpId. Returns false with `error` when the key cannot be made
// or read back; throws kx::Error only when the random source fails.
bool MakeTestRegistration(const std::vector<uint8_t>& challenge, std::string_view rpId,
                          TestRegistration& out, std::string& error);

}  // namespace kx::cloud
