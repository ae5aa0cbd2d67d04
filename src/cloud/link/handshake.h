// The link protocol's three-message handshake: ClientHello, ServerHello,
// ClientFinish. Both sides prove a 32-byte secret the hub looks up by the
// client's kind and id, agree on an ECDH P-256 secret and derive the record
// keys and the connection id. The messages travel raw, without framing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stream/record/key_agreement.h"
#include "stream/record/session_keys.h"

namespace kx::cloud {

// The magic that opens every link-protocol connection (its ClientHello).
inline constexpr char kHandshakeMagic[] = "JVX1";
inline constexpr size_t kHandshakeMagicSize = 4;
// A ClientHello: magic, kind, id, public key, nonce.
inline constexpr size_t kClientHelloSize = 102;
inline constexpr size_t kServerHelloSize = 113;
inline constexpr size_t kClientFinishSize = 32;
inline constexpr size_t kHandshakeIdSize = 16;
inline constexpr size_t kHandshakeNonceSize = 16;

// The kind byte of a ClientHello: which id is sent and which secret proves it.
enum class HandshakeKind : uint8_t {
  Link = 1,    // gate id; the gate's link secret
  Tunnel = 2,  // ticket id; the ticket secret the gate announced
  Claim = 3,   // link-code id; the secret derived from the normalised code
};

// What a completed handshake hands to the record channel.
struct HandshakeResult {
  kx::stream::SessionKeys keys;
  uint32_t connectionId = 0;
  HandshakeKind kind = HandshakeKind::Link;
  std::array<uint8_t, kHandshakeIdSize> id{};
};

// True when `length` >= 102, the magic is "JVX1" and the kind is 1 to 3;
// hands out the kind and the 16-byte id. Only the first 102 bytes are read.
bool PeekClientHello(const uint8_t* data, size_t length, HandshakeKind& kind,
                     std::array<uint8_t, kHandshakeIdSize>& id);

// HMAC-SHA-256(secret, "kestrix-cloud v1 server" || clientHello (102) ||
// hubPublicKey (65) || hubNonce (16)). Throws kx::Error when HMAC fails.
std::vector<uint8_t> ServerProof(const std::vector<uint8_t>& secret, const uint8_t* clientHello,
                                 const uint8_t* hubPublicKey, const uint8_t* hubNonce);

// The hub's side. One per connection, used by one thread at a time (the
// hub's mutex held); no lock of its own. Keeps its copies of the secret, the
// two messages and the keys until destroyed, then wipes the secrets.
class HandshakeServer {
 public:
  HandshakeServer() = default;
  ~HandshakeServer();
  HandshakeServer(const HandshakeServer&) = delete;
  HandshakeServer& operator=(const HandshakeServer&) = delete;

  // `clientHello` points at the 102 received bytes (the caller checked they
  // are there). On success fills `serverHello` (113 bytes) and keeps what
  // verifyFinish needs. On failure returns false with "malformed
  // ClientHello", "no secret", "unexpected public key size" or a key
  // generation or ECDH text of KeyAgreement, and keeps nothing. Throws
  // kx::Error when random bytes, SHA-256 or HMAC fail.
  bool onClientHello(const uint8_t* clientHello, const std::vector<uint8_t>& secret,
                     std::vector<uint8_t>& serverHello, std::string& error);

  // `finish` points at the 32 received bytes. True, with `result` filled,
  // only when they are the client MAC over the kept messages; false (no
  // text) otherwise, also when onClientHello did not succeed.
  bool verifyFinish(const uint8_t* finish, HandshakeResult& result) const;

 private:
  std::vector<uint8_t> secret_;
  std::vector<uint8_t> clientHello_;
  std::vector<uint8_t> serverHello_;
  kx::stream::SessionKeys keys_;
  uint32_t connectionId_ = 0;
  HandshakeKind kind_ = HandshakeKind::Link;
  std::array<uint8_t, kHandshakeIdSize> id_{};
};

// The client side (gates, claiming gates, the tunnel client). One per
// connection, used by one thread at a time; no lock of its own. Holds its
// key pair and secret only until onServerHello succeeds.
class HandshakeClient {
 public:
  HandshakeClient() = default;
  ~HandshakeClient();
  HandshakeClient(const HandshakeClient&) = delete;
  HandshakeClient& operator=(const HandshakeClient&) = delete;

  // Makes a new key pair and the 102-byte ClientHello to send. Any kind
  // value is accepted. On failure returns false with "the id must be 16
  // bytes", "no secret", "unexpected public key size" or a key generation
  // text. Throws kx::Error when random bytes fail.
  bool begin(HandshakeKind kind, const std::vector<uint8_t>& id, const std::vector<uint8_t>& secret,
             std::vector<uint8_t>& clientHello, std::string& error);

  // `serverHello` points at exactly the 113 bytes received. Checks the hub's
  // proof, derives the keys and fills `finish` (32 bytes to send) and
  // `result`; then drops the key pair and wipes the secret, so a second call
  // fails. On failure returns false with "begin() was not called", "the hub
  // did not prove the secret" or an ECDH text of KeyAgreement. Throws
  // kx::Error when SHA-256 or HMAC fail.
  bool onServerHello(const uint8_t* serverHello, std::vector<uint8_t>& finish,
                     HandshakeResult& result, std::string& error);

 private:
  HandshakeKind kind_ = HandshakeKind::Link;
  std::vector<uint8_t> id_;
  std::vector<uint8_t> secret_;
  std::vector<uint8_t> clientHello_;
  std::unique_ptr<kx::stream::KeyAgreement> keyPair_;
};

}  // namespace kx::cloud
