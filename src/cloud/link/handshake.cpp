/*
 * Implements both sides of the handshake over fixed-size messages. The client's begin builds a
 * 102-byte ClientHello from the magic, kind, id, a fresh P-256 public key and a nonce. The hub's
 * onClientHello answers with its own public key, a nonce and an HMAC proof keyed by the shared
 * secret, derives the session keys, and keeps both messages and the secret for verifyFinish. The
 * client checks that proof in onServerHello, derives the same keys and returns a finish MAC over
 * both messages, which the hub compares in verifyFinish. Both sides hash the secret and both
 * nonces into a transcript that salts the keys and gives the connection id.
 */
#include "cloud/link/handshake.h"

#include <cstring>

#include "base/crypto.h"

namespace kx::cloud {
namespace {

// The two labels keep the hub's proof and the client's MAC distinct, so one can never stand in for
// the other even though both use the same secret and ClientHello.
constexpr char kServerLabel[] = "kestrix-cloud v1 server";
constexpr char kClientLabel[] = "kestrix-cloud v1 client";

// ClientHello layout.
constexpr size_t kHelloKindOffset = 4;
// ClientHello layout: magic at 0 to 3, kind at 4, id at 5 to 20, the 65-byte public key at 21 to
// 85, and the nonce at 86 to 101, which makes 102 bytes.
constexpr size_t kHelloIdOffset = 5;
constexpr size_t kHelloPublicKeyOffset = 21;
constexpr size_t kHelloNonceOffset = 86;
// ServerHello layout.
constexpr size_t kServerNonceOffset = 65;
// ServerHello layout: the hub's public key at 0 to 64, its nonce at 65 to 80, and the proof at 81
// to 112, which makes 113 bytes.
constexpr size_t kServerProofOffset = 81;
constexpr size_t kProofSize = 32;

// Kind bytes 1 to 3 match HandshakeKind.
constexpr uint8_t kMinKind = 1;
constexpr uint8_t kMaxKind = 3;

void Append(std::vector<uint8_t>& out, const void* data, size_t length) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + length);
}

// Reads only the first five bytes; callers must already know that all 102 are present.
bool WellFormedHello(const uint8_t* hello) {
  return std::memcmp(hello, kHandshakeMagic, kHandshakeMagicSize) == 0 &&
         hello[kHelloKindOffset] >= kMinKind &&
         hello[kHelloKindOffset] <= kMaxKind;
}

// Covers the whole ServerHello, so the client's MAC commits to the hub's key, nonce and proof as
// received.
std::vector<uint8_t> ClientMac(const std::vector<uint8_t>& secret, const uint8_t* clientHello,
                               const uint8_t* serverHello) {
  std::vector<uint8_t> data;
  data.reserve(sizeof kClientLabel - 1 + kClientHelloSize + kServerHelloSize);
  Append(data, kClientLabel, sizeof kClientLabel - 1);
  Append(data, clientHello, kClientHelloSize);
  Append(data, serverHello, kServerHelloSize);
  return kx::HmacSha256(secret, data.data(), data.size());
}

// SHA-256(secret || client nonce || hub nonce); it salts the key derivation
// and its first 4 bytes name the connection.
std::vector<uint8_t> TranscriptHash(const std::vector<uint8_t>& secret, const uint8_t* clientNonce,
                                    const uint8_t* hubNonce) {
  std::vector<uint8_t> data;
  Append(data, secret.data(), secret.size());
  Append(data, clientNonce, kHandshakeNonceSize);
  Append(data, hubNonce, kHandshakeNonceSize);
  // The buffer holds the secret, so it is wiped; callers wipe the returned hash after they use it.
  std::vector<uint8_t> hash = kx::Sha256(data.data(), data.size());
  kx::SecureClear(data);
  return hash;
}

uint32_t ConnectionIdOf(const std::vector<uint8_t>& transcriptHash) {
  // The first four hash bytes, read little-endian.
  return static_cast<uint32_t>(transcriptHash[0]) | static_cast<uint32_t>(transcriptHash[1]) << 8 |
         static_cast<uint32_t>(transcriptHash[2]) << 16 |
         static_cast<uint32_t>(transcriptHash[3]) << 24;
}

}  // namespace

bool PeekClientHello(const uint8_t* data, size_t length, HandshakeKind& kind,
                     std::array<uint8_t, kHandshakeIdSize>& id) {
  // The length is checked first, so memcmp never reads past `length`.
  if (length < kClientHelloSize || !WellFormedHello(data)) return false;
  kind = static_cast<HandshakeKind>(data[kHelloKindOffset]);
  std::memcpy(id.data(), data + kHelloIdOffset, kHandshakeIdSize);
  return true;
}

std::vector<uint8_t> ServerProof(const std::vector<uint8_t>& secret, const uint8_t* clientHello,
                                 const uint8_t* hubPublicKey, const uint8_t* hubNonce) {
  std::vector<uint8_t> data;
  data.reserve(sizeof kServerLabel - 1 + kClientHelloSize + kx::stream::kPublicKeySize +
               kHandshakeNonceSize);
  Append(data, kServerLabel, sizeof kServerLabel - 1);
  Append(data, clientHello, kClientHelloSize);
  Append(data, hubPublicKey, kx::stream::kPublicKeySize);
  Append(data, hubNonce, kHandshakeNonceSize);
  return kx::HmacSha256(secret, data.data(), data.size());
}

HandshakeServer::~HandshakeServer() { kx::SecureClear(secret_); }

bool HandshakeServer::onClientHello(const uint8_t* clientHello, const std::vector<uint8_t>& secret,
                                    std::vector<uint8_t>& serverHello, std::string& error) {
  // A failed call must not leave an earlier hello for verifyFinish to accept.
  kx::SecureClear(secret_);
  clientHello_.clear();
  serverHello_.clear();
  // Together with the clears above, this makes verifyFinish fail until this call succeeds again.
  keys_.wipe();

  if (!WellFormedHello(clientHello)) {
    error = "malformed ClientHello";
    return false;
  }
  std::array<uint8_t, kHandshakeIdSize> id;
  std::memcpy(id.data(), clientHello + kHelloIdOffset, kHandshakeIdSize);
  // Checked after the hello's shape, so a malformed hello is reported as such even when the secret
  // is empty.
  if (secret.empty()) {
    error = "no secret";
    return false;
  }

  // The hub's key pair lives only for this call.
  kx::stream::KeyAgreement keyPair;
  // A new key pair is made on every call and destroyed on return.
  if (!keyPair.generate(error)) return false;
  const std::vector<uint8_t>& hubPublicKey = keyPair.publicKey();
  // The ServerHello offsets assume a 65-byte key; any other size would shift the nonce and the
  // proof.
  if (hubPublicKey.size() != kx::stream::kPublicKeySize) {
    error = "unexpected public key size";
    return false;
  }
  std::vector<uint8_t> shared;
  // The client's key is taken from offset 21; a point that fails ECDH returns KeyAgreement's error
  // text.
  if (!keyPair.derive(clientHello + kHelloPublicKeyOffset, kx::stream::kPublicKeySize, shared,
                      error)) {
    return false;
  }

  const std::vector<uint8_t> hubNonce = kx::RandomBytes(kHandshakeNonceSize);
  // The proof covers the whole ClientHello, so it answers only this hello.
  const std::vector<uint8_t> proof =
      ServerProof(secret, clientHello, hubPublicKey.data(), hubNonce.data());
  std::vector<uint8_t> hello;
  hello.reserve(kServerHelloSize);
  // The order must match the offsets the client reads: key, then nonce, then proof.
  Append(hello, hubPublicKey.data(), hubPublicKey.size());
  Append(hello, hubNonce.data(), hubNonce.size());
  Append(hello, proof.data(), proof.size());

  std::vector<uint8_t> transcript =
      TranscriptHash(secret, clientHello + kHelloNonceOffset, hubNonce.data());
  const std::vector<uint8_t> clientPublicKey(
      clientHello + kHelloPublicKeyOffset,
      clientHello + kHelloPublicKeyOffset + kx::stream::kPublicKeySize);
  // The hub's key goes before the client's, as in the client's own call, so both sides derive the
  // same keys.
  keys_ = kx::stream::DeriveSessionKeys(shared, transcript, hubPublicKey, clientPublicKey);
  connectionId_ = ConnectionIdOf(transcript);
  kind_ = static_cast<HandshakeKind>(clientHello[kHelloKindOffset]);
  id_ = id;
  kx::SecureClear(shared);
  kx::SecureClear(transcript);

  // Kept only once every step has succeeded; verifyFinish treats the kept sizes as the sign of
  // success.
  clientHello_.assign(clientHello, clientHello + kClientHelloSize);
  secret_ = secret;
  serverHello_ = hello;
  serverHello = std::move(hello);
  return true;
}

bool HandshakeServer::verifyFinish(const uint8_t* finish, HandshakeResult& result) const {
  // Empty kept messages mean onClientHello failed or never ran.
  if (clientHello_.size() != kClientHelloSize || serverHello_.size() != kServerHelloSize) {
    return false;
  }
  const std::vector<uint8_t> expected =
      ClientMac(secret_, clientHello_.data(), serverHello_.data());
  // The expected MAC is 32 bytes, so exactly kClientFinishSize bytes of finish are compared, in
  // constant time.
  if (!kx::ConstantTimeEqual(expected.data(), expected.size(), finish, kClientFinishSize)) {
    return false;
  }
  // `result` is written only after the MAC matches.
  result.keys = keys_;
  result.connectionId = connectionId_;
  result.kind = kind_;
  result.id = id_;
  return true;
}

HandshakeClient::~HandshakeClient() { kx::SecureClear(secret_); }

bool HandshakeClient::begin(HandshakeKind kind, const std::vector<uint8_t>& id,
                            const std::vector<uint8_t>& secret, std::vector<uint8_t>& clientHello,
                            std::string& error) {
  if (id.size() != kHandshakeIdSize) {
    error = "the id must be 16 bytes";
    return false;
  }
  if (secret.empty()) {
    error = "no secret";
    return false;
  }
  // A new key pair replaces any earlier one, so begin can start the handshake over.
  keyPair_ = std::make_unique<kx::stream::KeyAgreement>();
  clientHello_.clear();
  if (!keyPair_->generate(error)) {
    keyPair_.reset();
    return false;
  }
  const std::vector<uint8_t>& publicKey = keyPair_->publicKey();
  if (publicKey.size() != kx::stream::kPublicKeySize) {
    keyPair_.reset();
    error = "unexpected public key size";
    return false;
  }
  kind_ = kind;
  id_ = id;
  // The old secret is wiped before it is overwritten.
  kx::SecureClear(secret_);
  secret_ = secret;
  const std::vector<uint8_t> nonce = kx::RandomBytes(kHandshakeNonceSize);
  // This order puts the fields at offsets 0, 4, 5, 21 and 86, which the hub reads.
  Append(clientHello_, kHandshakeMagic, kHandshakeMagicSize);
  clientHello_.push_back(static_cast<uint8_t>(kind));
  Append(clientHello_, id.data(), id.size());
  Append(clientHello_, publicKey.data(), publicKey.size());
  Append(clientHello_, nonce.data(), nonce.size());
  clientHello = clientHello_;
  return true;
}

bool HandshakeClient::onServerHello(const uint8_t* serverHello, std::vector<uint8_t>& finish,
                                    HandshakeResult& result, std::string& error) {
  // A missing key pair also means an earlier onServerHello already succeeded.
  if (!keyPair_ || clientHello_.size() != kClientHelloSize) {
    error = "begin() was not called";
    return false;
  }
  // The proof is checked before the hub's key is used, so an impostor is
  // reported as such whatever key it sent.
  const std::vector<uint8_t> proof = ServerProof(secret_, clientHello_.data(), serverHello,
                                                 serverHello + kServerNonceOffset);
  if (!kx::ConstantTimeEqual(proof.data(), proof.size(), serverHello + kServerProofOffset,
                             kProofSize)) {
    error = "the hub did not prove the secret";
    return false;
  }
  std::vector<uint8_t> shared;
  // The hub's key is the first 65 bytes of the ServerHello.
  if (!keyPair_->derive(serverHello, kx::stream::kPublicKeySize, shared, error)) return false;

  // Uses the client's own nonce from the kept hello and the hub's nonce at offset 65, in the same
  // order as the hub.
  std::vector<uint8_t> transcript = TranscriptHash(secret_, clientHello_.data() + kHelloNonceOffset,
                                                   serverHello + kServerNonceOffset);
  const std::vector<uint8_t> hubPublicKey(serverHello, serverHello + kx::stream::kPublicKeySize);
  result.keys =
      kx::stream::DeriveSessionKeys(shared, transcript, hubPublicKey, keyPair_->publicKey());
  result.connectionId = ConnectionIdOf(transcript);
  result.kind = kind_;
  std::memcpy(result.id.data(), id_.data(), kHandshakeIdSize);
  kx::SecureClear(shared);
  kx::SecureClear(transcript);

  // Built over the hello as sent and the full 113-byte ServerHello, matching the hub's ClientMac
  // over its kept copies.
  finish = ClientMac(secret_, clientHello_.data(), serverHello);
  // Dropping the key pair makes a second call fail with "begin() was not called".
  keyPair_.reset();
  kx::SecureClear(secret_);
  return true;
}

}  // namespace kx::cloud
