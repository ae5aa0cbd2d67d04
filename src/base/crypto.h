// The cryptographic primitives the rest of the system calls directly: random
// bytes, SHA-256, HMAC-SHA-256, constant-time comparison, wiping of secrets,
// and the password hash text of self-hosted cabinet users.
//
// Every function is reentrant and keeps no state; all may be called from
// several threads at once. A throwing function throws kx::Error only when
// the crypto library itself fails; nothing here catches those.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

// `n` bytes from the crypto library's generator; n = 0 gives an empty vector.
// Throws kx::Error "RAND_bytes failed (no entropy source)".
std::vector<uint8_t> RandomBytes(size_t n);

// 2n lower-case hex digits of n fresh random bytes. Throws as RandomBytes.
std::string RandomHex(size_t n);

// SHA-256 of the bytes: a new 32-byte vector. `data` may be null when `len`
// is 0. Throws kx::Error "SHA-256 failed".
std::vector<uint8_t> Sha256(const uint8_t* data, size_t len);
std::vector<uint8_t> Sha256(const std::vector<uint8_t>& data);
std::vector<uint8_t> Sha256(std::string_view data);

// SHA-256 of a followed by b (spare). Throws kx::Error "EVP_MD_CTX_new failed"
// or "SHA-256 (concat) failed".
std::vector<uint8_t> Sha256Concat(const std::vector<uint8_t>& a,
                                  const std::vector<uint8_t>& b);

// HMAC-SHA-256 of the data under `key` (an empty key is the zero-length key):
// a new 32-byte vector. Throws kx::Error "HMAC-SHA-256 failed".
std::vector<uint8_t> HmacSha256(const std::vector<uint8_t>& key, const uint8_t* data,
                                size_t len);

// True when both ranges have the same length and the same bytes; the bytes
// are compared in constant time, the lengths are not hidden. Two empty ranges
// are equal. Pointers may be null when their length is 0.
bool ConstantTimeEqual(const uint8_t* a, size_t alen, const uint8_t* b, size_t blen);
bool ConstantTimeEqual(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// Writes zeros over `len` bytes at `p`; a real call the compiler cannot
// remove as a dead store.
void SecureZeroBytes(void* p, size_t len);

// SecureZeroBytes when neither argument is 0 (spare).
void SecureZero(void* p, size_t len);

// Zero the contents (not the spare capacity), then empty the container. The
// vector keeps its allocation.
void SecureClear(std::string& s);
void SecureClear(std::vector<uint8_t>& v);
void SecureClear(std::wstring& s);  // spare

// A new password hash text "pbkdf2_sha256$200000$<salt hex>$<key hex>" with a
// fresh 16-byte salt and a 32-byte PBKDF2-HMAC-SHA-256 key over the password's
// bytes as given. Throws kx::Error "PBKDF2 failed" or the RandomBytes error.
std::string HashPassword(std::string_view password);

// True only when `stored` is a well-formed hash text of `password`; count,
// salt and key length are taken from the text. Gives false (never throws) for
// a malformed text, a count below 1 or beyond the signed 32-bit range, or a
// library failure. Costs the stored count of HMAC iterations.
bool VerifyPassword(std::string_view password, std::string_view stored);

}  // namespace kx
