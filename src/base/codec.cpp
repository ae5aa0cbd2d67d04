/*
 * Implements the hex and base64 text forms declared in the codec header. Hex encoding and decoding
 * are templates shared by narrow and wide strings, and each character is widened to an unsigned
 * code before any lookup. Base64 encoding packs three bytes into 24 bits and emits four 6-bit
 * digits, with a one- or two-byte tail handled separately. Decoding reads one 256-entry table,
 * built at compile time, that gives both alphabets the same values and marks blanks and "=". Both
 * decoders clear `out` first and clear it again on failure, so a false result always leaves it
 * empty.
 */
#include "base/codec.h"

#include <type_traits>

namespace kx {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Marks in the base64 value table for characters that are not digits.
constexpr int8_t kB64Invalid = -1;
constexpr int8_t kB64Skip = -2;
constexpr int8_t kB64Fill = -3;

// ":" is skipped like a blank, so "ab:cd" decodes to the two bytes 0xAB 0xCD.
bool IsHexSkip(uint32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':';
}

int HexNibble(uint32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Shared by the narrow and wide decoders; Char is widened to uint32_t so a
// signed char from 0x80 up cannot alias a valid digit.
template <typename Char>
bool HexDecodeChars(std::basic_string_view<Char> text, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(text.size() / 2);
  int high = -1;  // pending high nibble, -1 when none
  for (Char ch : text) {
    uint32_t c = static_cast<uint32_t>(static_cast<std::make_unsigned_t<Char>>(ch));
    if (IsHexSkip(c)) continue;
    int nibble = HexNibble(c);
    if (nibble < 0) {
      out.clear();
      return false;
    }
    // Digits pair up across skipped characters: "a 1" sets high = 10, then pushes (10 << 4) | 1 =
    // 0xA1.
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<uint8_t>((high << 4) | nibble));
      high = -1;
    }
  }
  // An odd digit count leaves a nibble pending: "abc" ends with high = 12 and fails.
  if (high >= 0) {
    out.clear();
    return false;
  }
  return true;
}

template <typename String>
String HexEncodeChars(const uint8_t* data, size_t len, bool upper) {
  const char* digits = upper ? kHexUpper : kHexLower;
  String s;
  // resize rather than reserve, so the indexed stores below write into existing characters; byte
  // 0x3F becomes "3f".
  s.resize(len * 2);
  for (size_t i = 0; i < len; ++i) {
    s[2 * i] = static_cast<typename String::value_type>(digits[data[i] >> 4]);
    s[2 * i + 1] = static_cast<typename String::value_type>(digits[data[i] & 0x0F]);
  }
  return s;
}

struct Base64Table {
  int8_t value[256];
  // value() zero-initialises the array, which a constexpr constructor needs before the loop
  // overwrites every entry.
  constexpr Base64Table() : value() {
    for (int i = 0; i < 256; ++i) value[i] = kB64Invalid;
    for (int i = 0; i < 64; ++i) {
      value[static_cast<uint8_t>(kBase64StdAlphabet[i])] = static_cast<int8_t>(i);
      // Both alphabets share their first 62 characters, so only "+" "-" and "/" "_" differ and
      // each pair gets the same value, which lets mixed text decode.
      value[static_cast<uint8_t>(kBase64UrlAlphabet[i])] = static_cast<int8_t>(i);
    }
    value[static_cast<uint8_t>(' ')] = kB64Skip;
    value[static_cast<uint8_t>('\t')] = kB64Skip;
    value[static_cast<uint8_t>('\n')] = kB64Skip;
    value[static_cast<uint8_t>('\r')] = kB64Skip;
    value[static_cast<uint8_t>('=')] = kB64Fill;
  }
};

constexpr Base64Table kB64Table;

}  // namespace

std::string HexEncode(const uint8_t* data, size_t len, bool upper) {
  return HexEncodeChars<std::string>(data, len, upper);
}

std::string HexEncode(const std::vector<uint8_t>& data, bool upper) {
  return HexEncode(data.data(), data.size(), upper);
}

std::wstring HexEncodeW(const uint8_t* data, size_t len, bool upper) {
  return HexEncodeChars<std::wstring>(data, len, upper);
}

// The unsigned char cast keeps bytes from 0x80 up from turning negative; HexNibble gives -1 for
// them.
int HexDigitValue(char c) { return HexNibble(static_cast<unsigned char>(c)); }

bool IsLowerHex(std::string_view text, size_t digits) {
  if (text.size() != digits) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool HexDecode(std::string_view text, std::vector<uint8_t>& out) {
  return HexDecodeChars(text, out);
}

bool HexDecodeW(std::wstring_view text, std::vector<uint8_t>& out) {
  return HexDecodeChars(text, out);
}

std::string Base64EncodeWith(const char* alphabet, bool pad, const uint8_t* data,
                             size_t len) {
  std::string s;
  // (len + 2) / 3 * 4 is the padded length (len 4 gives 8), which also covers the shorter unpadded
  // output.
  s.reserve((len + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    // Three bytes 0x00 0x00 0x01 give v = 1 and the digits 0, 0, 0, 1, written "AAAB".
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    s.push_back(alphabet[(v >> 18) & 0x3F]);
    s.push_back(alphabet[(v >> 12) & 0x3F]);
    s.push_back(alphabet[(v >> 6) & 0x3F]);
    s.push_back(alphabet[v & 0x3F]);
  }
  size_t tail = len - i;
  // One leftover byte is 8 bits, so two digits carry it with the last 4 bits zero; two bytes need
  // three digits.
  if (tail == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    s.push_back(alphabet[(v >> 18) & 0x3F]);
    s.push_back(alphabet[(v >> 12) & 0x3F]);
    if (pad) s.append("==");
  } else if (tail == 2) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    s.push_back(alphabet[(v >> 18) & 0x3F]);
    s.push_back(alphabet[(v >> 12) & 0x3F]);
    s.push_back(alphabet[(v >> 6) & 0x3F]);
    if (pad) s.push_back('=');
  }
  return s;
}

std::string Base64Encode(const uint8_t* data, size_t len) {
  return Base64EncodeWith(kBase64StdAlphabet, true, data, len);
}

std::string Base64Encode(const std::vector<uint8_t>& data) {
  return Base64Encode(data.data(), data.size());
}

std::string Base64UrlEncode(const uint8_t* data, size_t len) {
  return Base64EncodeWith(kBase64UrlAlphabet, false, data, len);
}

std::string Base64UrlEncode(const std::vector<uint8_t>& data) {
  return Base64UrlEncode(data.data(), data.size());
}

bool Base64Decode(std::string_view text, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;  // holds only the `bits` pending low bits
  int bits = 0;      // always 0, 2, 4 or 6 between characters
  for (char ch : text) {
    int8_t v = kB64Table.value[static_cast<uint8_t>(ch)];
    if (v == kB64Skip) continue;
    // Break, not continue: every character after the first "=" is ignored, even one the table
    // marks invalid.
    if (v == kB64Fill) break;
    if (v == kB64Invalid) {
      out.clear();
      return false;
    }
    // For "QQ" (16, 16): acc = 16 with bits = 6, then acc = 1040 with bits = 12, so one byte 1040
    // >> 4 = 65 is pushed and acc is masked to 0.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Six pending bits mean one lone character after the last full byte: no
  // encoder produces that, so the text was cut or corrupted.
  if (bits == 6) {
    out.clear();
    return false;
  }
  return true;
}

bool Base64UrlDecode(std::string_view text, std::vector<uint8_t>& out) {
  return Base64Decode(text, out);
}

}  // namespace kx
