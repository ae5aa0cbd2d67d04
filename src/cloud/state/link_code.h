// Link codes: the one-use codes that enrol a new gate. The text is twelve
// characters of an alphabet without I, O, 0 and 1, shown as XXXX-XXXX-XXXX;
// codes are compared in their normalised form, so a code typed in lower case
// or with blanks for dashes is the same code. A claiming gate presents only
// the code's id, derived from the normalised code.
//
// Pure functions; NewLinkCode draws from the process-wide random source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx::cloud {

// The 32 characters a code is drawn from.
inline constexpr std::string_view kLinkCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// Characters in a code, dashes not counted.
inline constexpr size_t kLinkCodeChars = 12;
// Bytes of a code id.
inline constexpr size_t kCodeIdBytes = 16;

// A fresh code: 12 random bytes, each giving the alphabet entry of its low
// five bits, with "-" after the 4th and 8th character (14 characters).
// Throws kx::Error when random bytes cannot be drawn.
std::string NewLinkCode();

// The text with every "-" and " " removed and a-z turned into A-Z; every
// other byte (tabs, digits, punctuation, non-ASCII) is kept.
std::string NormaliseCode(std::string_view text);

// True when the stored code's normalised form equals `normalised`, which the
// caller has already normalised (same length, same bytes).
bool MatchesCode(std::string_view storedCode, std::string_view normalised);

// True when two code texts are the same code (equal normalised forms).
bool SameCode(std::string_view a, std::string_view b);

// The code's id: the first 16 bytes of SHA-256 over "kestrix-cloud code id"
// followed directly by the normalised code. Throws kx::Error only when the
// crypto library fails.
std::vector<uint8_t> CodeId(std::string_view code);

// The code's claim secret, which both the claiming gate and the hub derive:
// all 32 bytes of SHA-256 over "kestrix-cloud claim" followed directly by the
// normalised code. Throws kx::Error only when the crypto library fails.
std::vector<uint8_t> ClaimSecret(std::string_view code);

}  // namespace kx::cloud
