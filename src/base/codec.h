// Text forms of byte strings: hex and base64.
//
// The system writes hex in lower case and base64 in the URL alphabet without
// "=" fill. The decoders are lenient, because the same values arrive from
// browsers, configuration files and other tools: hex in either case with
// blanks and ":" skipped; base64 in either alphabet (even mixed), with or
// without fill, blanks and line breaks skipped.
//
// All functions are pure and safe to call from any thread. The encoders never
// fail; the decoders never throw for malformed text (only an exhausted
// allocation can throw) and report it through a false result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

// The two base64 alphabets (64 characters each, value 0 first).
inline constexpr char kBase64StdAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr char kBase64UrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Two hex digits per byte, high nibble first, lower case unless `upper`.
// `data` may be null when `len` is 0.
std::string HexEncode(const uint8_t* data, size_t len, bool upper);
std::string HexEncode(const std::vector<uint8_t>& data, bool upper);

// The same digits as wide characters (spare).
std::wstring HexEncodeW(const uint8_t* data, size_t len, bool upper);

// The value of one hex digit of either case, or -1 for any other character.
int HexDigitValue(char c);

// True when `text` is exactly `digits` characters of 0-9 and a-f: the stored
// form of ids and secrets, so an upper-case spelling is not one.
bool IsLowerHex(std::string_view text, size_t digits);

// Reads hex digits of either case into `out`; space, tab, line feed, carriage
// return and ":" are skipped wherever they stand. Returns false for any other
// character or an odd number of digits, and then leaves `out` empty. An
// empty text (or one of skipped characters only) gives true and empty `out`.
bool HexDecode(std::string_view text, std::vector<uint8_t>& out);

// The same over wide characters; any character above 0x7F is invalid (spare).
bool HexDecodeW(std::wstring_view text, std::vector<uint8_t>& out);

// The common base64 encoder: `alphabet` points at 64 characters (one of the
// two above), `pad` adds "=" fill to a multiple of four characters. No line
// breaks are inserted. `data` may be null when `len` is 0.
std::string Base64EncodeWith(const char* alphabet, bool pad, const uint8_t* data,
                             size_t len);

// Standard alphabet with fill (spare).
std::string Base64Encode(const uint8_t* data, size_t len);
std::string Base64Encode(const std::vector<uint8_t>& data);

// URL alphabet without fill: the form the system writes.
std::string Base64UrlEncode(const uint8_t* data, size_t len);
std::string Base64UrlEncode(const std::vector<uint8_t>& data);

// The lenient decoder. Accepts both alphabets (even mixed), skips space, tab,
// line feed and carriage return; the first "=" ends decoding and whatever
// follows it is ignored. Returns false for any other character or when a
// single character stands after the last full byte, and then leaves `out`
// empty. Leftover bits of the last character need not be zero.
bool Base64Decode(std::string_view text, std::vector<uint8_t>& out);

// The same decoder under a second name (spare).
bool Base64UrlDecode(std::string_view text, std::vector<uint8_t>& out);

}  // namespace kx
