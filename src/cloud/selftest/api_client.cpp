/*
 * Gives the self test a loopback client of the cabinet's JSON API, a stateless mock of the account
 * server, and a builder of a WebAuthn registration that is written with a small CBOR encoder.
 * ApiCall chooses the credentials from an ApiClient, sends one request through HttpFetch and
 * always returns a JSON value, so ApiLogin and IsApiError only inspect the status and the reply's
 * members. ApiLogin writes the session and CSRF token back into the client for later calls.
 * MakeTestRegistration makes a key, encodes its public point as a COSE_Key, wraps that in
 * authenticator data and then in an attestation object of format "none".
 */
#include "cloud/selftest/api_client.h"

#include <string>
#include <utility>

#include "base/crypto.h"
#include "base/text.h"
#include "cloud/http/client.h"
#include "cloud/selftest/util.h"
#include "cloud/trust/cose_key.h"
#include "cloud/trust/org_key.h"
#include "cloud/trust/webauthn.h"

namespace kx::cloud {
namespace {

using Bytes = std::vector<uint8_t>;
using kx::json::Value;

constexpr char kLoginPath[] = "/api/v1/login";
constexpr char kAccountLoginPath[] = "/api/account/login";
constexpr char kAccountMePath[] = "/api/account/me";

// CBOR major types.
constexpr uint8_t kCborUnsigned = 0;
constexpr uint8_t kCborNegative = 1;
constexpr uint8_t kCborByteString = 2;
constexpr uint8_t kCborTextString = 3;
constexpr uint8_t kCborMap = 5;

// COSE_Key labels and values of an ES256 key on P-256.
constexpr uint32_t kCoseKty = 1;
constexpr uint32_t kCoseKtyEc2 = 2;
constexpr uint32_t kCoseAlg = 3;
constexpr uint32_t kCoseAlgEs256Negated = 6;  // -7 is written as major type 1 with 6
// CBOR writes a negative integer -1-n with the argument n, so label -1 is stored as 0 and labels
// -2 and -3 below as 1 and 2.
constexpr uint32_t kCoseCrvNegated = 0;       // label -1
constexpr uint32_t kCoseCrvP256 = 1;
constexpr uint32_t kCoseXNegated = 1;  // label -2
constexpr uint32_t kCoseYNegated = 2;  // label -3
// At 32 bytes each coordinate's byte-string head needs a following length byte (32 >= 24), giving
// 0x58 0x20.
constexpr size_t kCoordinateBytes = 32;

constexpr size_t kCredentialIdBytes = 32;
// The attested-credential flag tells a reader that the credential id and COSE key follow the
// counter in authData.
constexpr uint8_t kAuthDataFlags = webauthn::kFlagUserPresent | webauthn::kFlagAttestedCredential;
// A made-up authenticator model: nothing in this registration is attested.
constexpr uint8_t kAaguidFiller = 0x5A;
constexpr size_t kAaguidBytes = 16;

// The head carries the byte count, not the character count, and the raw bytes follow without a
// terminator.
void CborText(Bytes& out, std::string_view text) {
  CborHead(out, kCborTextString, static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// Writes the low `bytes` bytes of value, most significant first: 0x0102 with 2 gives 0x01 0x02,
// with 1 only 0x02. Callers must pick a width that fits, and a width of 0 writes nothing.
void AppendBigEndian(Bytes& out, uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<uint8_t>(value >> shift));
  }
}

// Only the status, reason and body are set here; headers are left as the response arrived.
void Reply(kx::HttpResponse& response, uint16_t status, const char* reason, const Value& body) {
  response.status = status;
  response.reason = reason;
  response.body = body.dump();
}

}  // namespace

std::string LoopbackUrl(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

Value ApiCall(const ApiClient& client, const std::string& method, const std::string& path,
              const Value& body, int& status) {
  HttpHeaderList headers;
  // The token is checked first, so a client holding both a token and a session sends only the
  // token.
  if (!client.token.empty()) {
    // A bearer stands alone: a cookie beside it would blur which one the
    // cabinet honoured.
    headers.emplace_back("Authorization", "Bearer " + client.token);
  } else if (!client.session.empty()) {
    headers.emplace_back("Cookie", "jvx_session=" + client.session);
    if (client.sendCsrf) headers.emplace_back("X-Jvx-Csrf", client.csrf);
  }
  // A null body becomes empty text so a GET carries no payload; dump(-1) gives the compact form.
  const std::string text = body.type == Value::Type::Null ? std::string() : body.dump(-1);

  HttpFetchResult result;
  if (!HttpFetch(LoopbackUrl(client.port) + path, method, headers, text, result, kApiTimeoutMs)) {
    // Status 0 can never equal a real HTTP status, so IsApiError never matches a failed transport.
    status = 0;
    return JsonObject({{"ok", false}, {"error", "transport"}, {"message", result.error}});
  }
  status = result.status;
  Value reply;
  // The parsed reply is returned whatever its status, so a 401 or 403 still reaches the caller
  // with its "error" member.
  if (kx::json::Parse(result.body, reply)) return reply;
  return JsonObject({{"ok", false},
                     {"error", "not_json"},
                     {"message", result.body.substr(0, kNotJsonExcerptBytes)}});
}

Value ApiPost(const ApiClient& client, const std::string& path, const Value& body, int& status) {
  return ApiCall(client, "POST", path, body, status);
}

Value ApiGet(const ApiClient& client, const std::string& path, int& status) {
  return ApiCall(client, "GET", path, Value(), status);
}

bool IsApiError(const Value& reply, int status, int wantStatus, std::string_view code) {
  // Both parts must match: the right code under a different status is not counted.
  return status == wantStatus && reply.get("error").asString() == code;
}

bool ApiLogin(ApiClient& client, const std::string& login, const std::string& password) {
  int status = 0;
  const Value reply =
      ApiPost(client, kLoginPath, JsonObject({{"email", login}, {"password", password}}), status);
  // This is the only early return, so a refused login leaves the client's session and csrf
  // untouched.
  if (status != 200 || !reply.get("ok").asBool(false)) return false;
  // Both fields are overwritten before they are checked, so a 200 reply that lacks csrf still
  // replaces the stored session.
  client.session = reply.get("session").asString();
  client.csrf = reply.get("csrf").asString();
  return !client.session.empty() && !client.csrf.empty();
}

void MockAccountServer(const kx::HttpRequest& request, kx::HttpResponse& response) {
  Value body;
  // A body that does not parse is reset to a default Value, so every field read below comes back
  // empty.
  if (!kx::json::Parse(request.body, body)) body = Value();
  // The request path is wide text, so it is converted before being compared with the UTF-8
  // constants.
  const std::string path = kx::WideToUtf8(request.path);

  if (path == kAccountLoginPath) {
    if (body.get("email").asString() == kMockAccountEmail &&
        body.get("password").asString() == kMockAccountPassword) {
      Reply(response, 200, "OK",
            JsonObject({{"ok", true},
                        {"session", kMockAccountSession},
                        {"email", kMockAccountEmail},
                        {"name", kMockAccountName}}));
    } else {
      Reply(response, 401, "Error", JsonObject({{"ok", false}, {"error", "bad-credentials"}}));
    }
  } else if (path == kAccountMePath) {
    if (body.get("session").asString() == kMockAccountSession) {
      Value subscriptions(Value::Type::Array);
      subscriptions.push(JsonObject(
          {{"id", "sub_1"}, {"product", "kestrix"}, {"plan", "kestrix-pro"}, {"seats", 1}}));
      Reply(response, 200, "OK",
            JsonObject({{"ok", true},
                        {"email", kMockAccountEmail},
                        {"name", kMockAccountName},
                        {"subscriptions", std::move(subscriptions)}}));
    } else {
      Reply(response, 401, "Error", JsonObject({{"ok", false}}));
    }
  } else {
    Reply(response, 404, "Not Found", JsonObject({{"ok", false}}));
  }
}

// The major type fills the top three bits. Additional info 24, 25 and 26 means 1, 2 or 4 length
// bytes follow. A map of 5 gives 5<<5 | 5 = 0xA5, and a 164-byte string gives 0x58 0xA4.
void CborHead(Bytes& out, uint8_t majorType, uint32_t length) {
  const uint8_t major = static_cast<uint8_t>(majorType << 5);
  if (length < 24) {
    out.push_back(static_cast<uint8_t>(major | length));
  } else if (length <= 0xFF) {
    out.push_back(major | 24);
    AppendBigEndian(out, length, 1);
  } else if (length <= 0xFFFF) {
    out.push_back(major | 25);
    AppendBigEndian(out, length, 2);
  } else {
    out.push_back(major | 26);
    AppendBigEndian(out, length, 4);
  }
}

void CborBytes(Bytes& out, const Bytes& bytes) {
  CborHead(out, kCborByteString, static_cast<uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

bool MakeTestRegistration(const Bytes& challenge, std::string_view rpId, TestRegistration& out,
                          std::string& error) {
  SigningKeyPem key;
  if (!GenerateSigningKey(key, error)) return false;
  // This authenticator never signs an assertion, so the private half is wiped as soon as the key
  // exists.
  SecureClear(key.privateKeyPem);  // a software key that never signs
  webauthn::CoseKey publicKey;
  if (!webauthn::CoseKeyFromJson(key.publicKey, publicKey) ||
      publicKey.x.size() != kCoordinateBytes || publicKey.y.size() != kCoordinateBytes) {
    error = "the fresh key has no P-256 coordinates";
    return false;
  }
  out.credentialId = RandomBytes(kCredentialIdBytes);

  Bytes coseKey;
  // Five pairs in the order kty, alg, crv, x, y. With 32-byte coordinates the key is 1+2+2+2+35+35
  // = 77 bytes.
  CborHead(coseKey, kCborMap, 5);
  CborHead(coseKey, kCborUnsigned, kCoseKty);
  CborHead(coseKey, kCborUnsigned, kCoseKtyEc2);
  CborHead(coseKey, kCborUnsigned, kCoseAlg);
  CborHead(coseKey, kCborNegative, kCoseAlgEs256Negated);
  CborHead(coseKey, kCborNegative, kCoseCrvNegated);
  CborHead(coseKey, kCborUnsigned, kCoseCrvP256);
  CborHead(coseKey, kCborNegative, kCoseXNegated);
  CborBytes(coseKey, publicKey.x);
  CborHead(coseKey, kCborNegative, kCoseYNegated);
  CborBytes(coseKey, publicKey.y);

  // Layout: the 32-byte SHA-256 of rpId, 1 flag byte, a 4-byte counter, a 16-byte AAGUID, a 2-byte
  // id length and the 32-byte id, which is 87 bytes, then the 77-byte key, for 164 bytes in all.
  Bytes authData = Sha256(rpId);
  authData.push_back(kAuthDataFlags);
  AppendBigEndian(authData, 0, 4);  // signature counter
  authData.insert(authData.end(), kAaguidBytes, kAaguidFiller);
  // The 32-byte id length is written as 0x00 0x20.
  AppendBigEndian(authData, out.credentialId.size(), 2);
  authData.insert(authData.end(), out.credentialId.begin(), out.credentialId.end());
  authData.insert(authData.end(), coseKey.begin(), coseKey.end());

  Bytes& object = out.attestationObject;
  object.clear();
  // The total is 1 + 4 ("fmt") + 5 ("none") + 8 ("attStmt") + 1 (empty map) + 9 ("authData") + 2 +
  // 164 = 194 bytes. The attStmt map stays empty because format "none" carries no statement.
  CborHead(object, kCborMap, 3);
  CborText(object, "fmt");
  CborText(object, "none");
  CborText(object, "attStmt");
  CborHead(object, kCborMap, 0);
  CborText(object, "authData");
  CborBytes(object, authData);

  // The origin is built from rpId, so the client data and the rpId hash in authData name the same
  // relying party.
  out.clientDataJson = webauthn::MakeClientDataJson("webauthn.create", challenge,
                                                    "https://" + std::string(rpId), false);
  return true;
}

}  // namespace kx::cloud
