/*
 * Derives a session's two direction keys with HKDF-SHA-256. A salt is hashed from a fixed label,
 * the transcript hash and both public keys, and HkdfExtract turns the shared secret into a
 * pseudorandom key. HkdfExpand then runs twice on that key with different info strings, one run
 * per direction. Each intermediate buffer is cleared with kx::SecureClear, and SessionKeys zeroes
 * its arrays when destroyed.
 */
#include "stream/record/session_keys.h"

#include <algorithm>
#include <cstring>

#include "base/crypto.h"

namespace kx::stream {
namespace {

// sizeof minus one leaves out the terminating NUL, so only the label's characters go into the
// salt.
constexpr char kSaltLabel[] = "velo-stream v1";
// The two info strings differ, so one pseudorandom key yields unrelated keys for the two
// directions.
constexpr char kHostToViewerInfo[] = "host to viewer";
constexpr char kViewerToHostInfo[] = "viewer to host";

void Append(std::vector<uint8_t>& out, const void* data, size_t length) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + length);
}

}  // namespace

// Zeroing on destruction covers every copy, including the temporaries made when a SessionKeys is
// returned.
SessionKeys::~SessionKeys() { wipe(); }

void SessionKeys::wipe() {
  kx::SecureZeroBytes(hostToViewer.data(), hostToViewer.size());
  kx::SecureZeroBytes(viewerToHost.data(), viewerToHost.size());
}

std::vector<uint8_t> HkdfExtract(const std::vector<uint8_t>& salt,
                                 const std::vector<uint8_t>& inputKeyMaterial) {
  // An empty salt is replaced by kHkdfHashSize zero bytes, as HKDF prescribes.
  if (salt.empty()) {
    return kx::HmacSha256(std::vector<uint8_t>(kHkdfHashSize, 0), inputKeyMaterial.data(),
                          inputKeyMaterial.size());
  }
  return kx::HmacSha256(salt, inputKeyMaterial.data(), inputKeyMaterial.size());
}

std::vector<uint8_t> HkdfExpand(const std::vector<uint8_t>& prk, const char* info,
                                size_t infoLength, size_t length) {
  std::vector<uint8_t> out;
  // The cap keeps the counter within 1..255, so the one-byte cast below never wraps.
  if (length > kHkdfMaxOutput) return out;
  out.reserve(length);
  // block starts empty, so T(1) is the HMAC of info followed by the byte 1.
  std::vector<uint8_t> block;  // T(i - 1)
  std::vector<uint8_t> input;
  // Trace for a 36-byte length: round 1 takes all 32 bytes of T(1), round 2 takes 4 of T(2), and
  // the loop ends.
  for (unsigned counter = 1; out.size() < length; ++counter) {
    input.clear();
    Append(input, block.data(), block.size());
    Append(input, info, infoLength);
    input.push_back(static_cast<uint8_t>(counter));
    // The previous block is zeroed before the assignment releases its storage.
    kx::SecureClear(block);
    block = kx::HmacSha256(prk, input.data(), input.size());
    const size_t take = std::min(block.size(), length - out.size());
    Append(out, block.data(), take);
  }
  kx::SecureClear(block);
  kx::SecureClear(input);
  return out;
}

SessionKeys DeriveSessionKeys(const std::vector<uint8_t>& sharedSecret,
                              const std::vector<uint8_t>& transcriptHash,
                              const std::vector<uint8_t>& hostPublicKey,
                              const std::vector<uint8_t>& viewerPublicKey) {
  std::vector<uint8_t> saltInput;
  Append(saltInput, kSaltLabel, sizeof kSaltLabel - 1);
  Append(saltInput, transcriptHash.data(), transcriptHash.size());
  Append(saltInput, hostPublicKey.data(), hostPublicKey.size());
  Append(saltInput, viewerPublicKey.data(), viewerPublicKey.size());
  const std::vector<uint8_t> salt = kx::Sha256(saltInput.data(), saltInput.size());

  std::vector<uint8_t> prk = HkdfExtract(salt, sharedSecret);
  std::vector<uint8_t> hostToViewer =
      HkdfExpand(prk, kHostToViewerInfo, sizeof kHostToViewerInfo - 1, kDirectionKeySize);
  std::vector<uint8_t> viewerToHost =
      HkdfExpand(prk, kViewerToHostInfo, sizeof kViewerToHostInfo - 1, kDirectionKeySize);

  SessionKeys keys;
  // HkdfExpand returns exactly kDirectionKeySize bytes here because that length is below the cap.
  std::memcpy(keys.hostToViewer.data(), hostToViewer.data(), kDirectionKeySize);
  std::memcpy(keys.viewerToHost.data(), viewerToHost.data(), kDirectionKeySize);
  kx::SecureClear(prk);
  kx::SecureClear(hostToViewer);
  kx::SecureClear(viewerToHost);
  return keys;
}

}  // namespace kx::stream
