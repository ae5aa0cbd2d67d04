#include "cloud/state/link_code.h"

#include "base/crypto.h"

namespace kx::cloud {

namespace {

// Domain label of the code id, so the id can never equal another digest of
// the same code (the claim secret uses a different label).
constexpr std::string_view kCodeIdLabel = "kestrix-cloud code id";
constexpr std::string_view kClaimSecretLabel = "kestrix-cloud claim";
// A dash follows every this many characters, except the last group.
constexpr size_t kLinkCodeGroup = 4;

}  // namespace

std::string NewLinkCode() {
  static_assert(kLinkCodeAlphabet.size() == 32, "one alphabet entry per five bits");
  std::vector<uint8_t> bytes = RandomBytes(kLinkCodeChars);
  std::string code;
  code.reserve(kLinkCodeChars + 2);
  for (size_t i = 0; i < kLinkCodeChars; ++i) {
    if (i > 0 && i % kLinkCodeGroup == 0) code.push_back('-');
    code.push_back(kLinkCodeAlphabet[bytes[i] & 0x1F]);
  }
  SecureClear(bytes);
  return code;
}

std::string NormaliseCode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '-' || c == ' ') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
  return out;
}

bool MatchesCode(std::string_view storedCode, std::string_view normalised) {
  return NormaliseCode(storedCode) == normalised;
}

bool SameCode(std::string_view a, std::string_view b) { return NormaliseCode(a) == NormaliseCode(b); }

std::vector<uint8_t> CodeId(std::string_view code) {
  std::string input(kCodeIdLabel);
  input += NormaliseCode(code);
  std::vector<uint8_t> id = Sha256(input);
  SecureClear(input);
  id.resize(kCodeIdBytes);
  return id;
}

std::vector<uint8_t> ClaimSecret(std::string_view code) {
  std::string input(kClaimSecretLabel);
  input += NormaliseCode(code);
  std::vector<uint8_t> secret = Sha256(input);
  SecureClear(input);
  return secret;
}

}  // namespace kx::cloud
