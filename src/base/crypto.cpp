#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/codec.h"
#include "base/error.h"

namespace kx {

namespace {

constexpr size_t kDigestLen = 32;
constexpr size_t kSaltLen = 16;
constexpr size_t kPasswordKeyLen = 32;
constexpr int kPasswordIterations = 200000;
constexpr std::string_view kPasswordScheme = "pbkdf2_sha256";
// RAND_bytes takes an int length; larger requests are drawn in pieces.
constexpr size_t kRandChunk = size_t{1} << 30;

// Some library entry points refuse a null pointer even with length 0 (an
// empty HMAC key, an empty salt), so empty inputs point here instead.
const uint8_t kEmpty[1] = {0};

const uint8_t* NonNull(const uint8_t* p) { return p ? p : kEmpty; }

// The failure is reported by our own text; leave no stale entries behind for
// the next caller that reads the thread's error queue.
[[noreturn]] void Fail(const char* message) {
  ERR_clear_error();
  throw Error(message);
}

bool Pbkdf2(std::string_view password, const std::vector<uint8_t>& salt, int iterations,
            uint8_t* out, size_t outLen) {
  if (password.size() > INT_MAX || salt.size() > INT_MAX || outLen > INT_MAX) return false;
  const char* pass = password.data() ? password.data() : reinterpret_cast<const char*>(kEmpty);
  return PKCS5_PBKDF2_HMAC(pass, static_cast<int>(password.size()), NonNull(salt.data()),
                           static_cast<int>(salt.size()), iterations, EVP_sha256(),
                           static_cast<int>(outLen), out) == 1;
}

// Splits at every '$', keeping empty parts: "" gives one empty part.
std::vector<std::string_view> SplitDollar(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find('$', start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Reads the count the way strtol does (leading blanks and a sign allowed,
// stops at the first non-digit, no digits gives 0). A count outside the
// signed 32-bit range is refused rather than truncated into a different one.
bool ParseIterations(std::string_view text, int& count) {
  std::string copy(text);
  errno = 0;
  long value = std::strtol(copy.c_str(), nullptr, 10);
  if (errno == ERANGE || value < 1 || value > INT_MAX) return false;
  count = static_cast<int>(value);
  return true;
}

}  // namespace

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t done = 0; done < n;) {
    size_t piece = std::min(n - done, kRandChunk);
    if (RAND_bytes(out.data() + done, static_cast<int>(piece)) != 1) {
      Fail("RAND_bytes failed (no entropy source)");
    }
    done += piece;
  }
  return out;
}

std::string RandomHex(size_t n) {
  std::vector<uint8_t> bytes = RandomBytes(n);
  return HexEncode(bytes, false);
}

std::vector<uint8_t> Sha256(const uint8_t* data, size_t len) {
  std::vector<uint8_t> out(kDigestLen);
  unsigned int outLen = 0;
  if (EVP_Digest(NonNull(data), len, out.data(), &outLen, EVP_sha256(), nullptr) != 1 ||
      outLen != kDigestLen) {
    Fail("SHA-256 failed");
  }
  return out;
}

std::vector<uint8_t> Sha256(const std::vector<uint8_t>& data) {
  return Sha256(data.data(), data.size());
}

std::vector<uint8_t> Sha256(std::string_view data) {
  return Sha256(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

std::vector<uint8_t> Sha256Concat(const std::vector<uint8_t>& a,
                                  const std::vector<uint8_t>& b) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                             &EVP_MD_CTX_free);
  if (!ctx) Fail("EVP_MD_CTX_new failed");
  std::vector<uint8_t> out(kDigestLen);
  unsigned int outLen = 0;
  bool ok = EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), NonNull(a.data()), a.size()) == 1 &&
            EVP_DigestUpdate(ctx.get(), NonNull(b.data()), b.size()) == 1 &&
            EVP_DigestFinal_ex(ctx.get(), out.data(), &outLen) == 1 && outLen == kDigestLen;
  if (!ok) {
    ctx.reset();
    Fail("SHA-256 (concat) failed");
  }
  return out;
}

std::vector<uint8_t> HmacSha256(const std::vector<uint8_t>& key, const uint8_t* data,
                                size_t len) {
  std::vector<uint8_t> out(kDigestLen);
  unsigned int outLen = 0;
  if (key.size() > INT_MAX ||
      HMAC(EVP_sha256(), NonNull(key.data()), static_cast<int>(key.size()), NonNull(data),
           len, out.data(), &outLen) == nullptr ||
      outLen != kDigestLen) {
    Fail("HMAC-SHA-256 failed");
  }
  return out;
}

bool ConstantTimeEqual(const uint8_t* a, size_t alen, const uint8_t* b, size_t blen) {
  if (alen != blen) return false;
  if (alen == 0) return true;
  return CRYPTO_memcmp(a, b, alen) == 0;
}

bool ConstantTimeEqual(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  return ConstantTimeEqual(a.data(), a.size(), b.data(), b.size());
}

void SecureZeroBytes(void* p, size_t len) {
  // explicit_bzero's stores survive optimisation like OPENSSL_cleanse's, but
  // it runs at memset's speed: the record channel wipes every plaintext it
  // opened. The guard keeps a null pointer with length 0 away from it.
  if (len == 0) return;
  explicit_bzero(p, len);
}

void SecureZero(void* p, size_t len) {
  if (p == nullptr || len == 0) return;
  SecureZeroBytes(p, len);
}

void SecureClear(std::string& s) {
  SecureZeroBytes(s.data(), s.size());
  s.clear();
}

void SecureClear(std::vector<uint8_t>& v) {
  SecureZeroBytes(v.data(), v.size());
  v.clear();
}

void SecureClear(std::wstring& s) {
  SecureZeroBytes(s.data(), s.size() * sizeof(wchar_t));
  s.clear();
}

std::string HashPassword(std::string_view password) {
  std::vector<uint8_t> salt = RandomBytes(kSaltLen);
  std::vector<uint8_t> key(kPasswordKeyLen);
  if (!Pbkdf2(password, salt, kPasswordIterations, key.data(), key.size())) {
    SecureClear(key);
    Fail("PBKDF2 failed");
  }
  std::string text(kPasswordScheme);
  text += '$';
  text += std::to_string(kPasswordIterations);
  text += '$';
  text += HexEncode(salt, false);
  text += '$';
  text += HexEncode(key, false);
  SecureClear(key);
  return text;
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  std::vector<std::string_view> parts = SplitDollar(stored);
  if (parts.size() != 4 || parts[0] != kPasswordScheme) return false;
  int iterations = 0;
  if (!ParseIterations(parts[1], iterations)) return false;
  std::vector<uint8_t> salt;
  std::vector<uint8_t> expected;
  if (!HexDecode(parts[2], salt) || !HexDecode(parts[3], expected) || expected.empty()) {
    return false;
  }
  std::vector<uint8_t> derived(expected.size());
  bool ok = Pbkdf2(password, salt, iterations, derived.data(), derived.size());
  if (!ok) ERR_clear_error();
  ok = ok && ConstantTimeEqual(derived, expected);
  SecureClear(derived);
  SecureClear(expected);
  return ok;
}

}  // namespace kx
