/*
 * Converts between UTF-8 bytes and wide strings, trims, folds case, compares version texts, reads
 * the clocks and builds date texts. WideToUtf8 replaces invalid values and then encodes each one
 * through AppendUtf8. CompareVersions pulls parts through NextVersionPart, which keeps its
 * position and stop flag in the caller's variables across calls. FormatW rewrites its format with
 * WidenFormat and retries vswprintf with a doubling buffer. FormatDateTimeW and FormatAgoW build
 * their texts with FormatW, and FormatAgoW measures against NowUnix.
 */
#include "base/text.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <ctime>
#include <limits>
#include <vector>

namespace kx {

namespace {

// Emitted once for each byte that cannot be decoded, and by WideToUtf8 for surrogates and
// out-of-range values.
constexpr char32_t kReplacement = 0xFFFD;
// Only this many parts are compared, so "1.2.3.4.5" and "1.2.3.4.9" compare equal.
constexpr int kVersionParts = 4;

// FormatW starts small and doubles; the last of 14 tries has 2097152 wide
// characters, which bounds the memory a runaway format can take.
constexpr size_t kFormatFirstSize = 256;
constexpr int kFormatTries = 14;

// Thresholds in seconds for FormatAgoW; kTwoDays is where "yesterday" ends and day counts begin.
constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;
constexpr int64_t kTwoDays = 172800;
constexpr int64_t kThirtyDays = 2592000;

// Only space and 0x09-0x0D count, whatever the locale; bytes of UTF-8 sequences are never trimmed.
bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Reads the decimal digits at pos as one version part and steps over one
// following "."; any other character stops the scan for good (later parts
// read as 0). Saturates instead of overflowing on absurdly long digit runs.
uint64_t NextVersionPart(std::string_view s, size_t& pos, bool& stopped) {
  uint64_t value = 0;
  // Once stopped, each later call returns 0 without moving pos, so the remaining parts compare as
  // 0.
  if (stopped) return 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(s[pos] - '0');
    // value * 10 + digit overflows exactly when value > (max - digit) / 10; once saturated, the
    // test stays true, so later digits keep it at max.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      value = std::numeric_limits<uint64_t>::max();
    } else {
      value = value * 10 + digit;
    }
    ++pos;
  }
  // At the end of the input nothing is set; later calls read no digits and return 0 anyway.
  if (pos < s.size()) {
    if (s[pos] == '.') {
      ++pos;
    } else {
      stopped = true;
    }
  }
  return value;
}

bool IsWideLength(wchar_t c) {
  return c == L'h' || c == L'l' || c == L'L' || c == L'j' || c == L'z' || c == L't';
}

// Rewrites a printf format so that a plain %s / %c takes a wide argument:
// without an explicit length modifier the wide printf would read them as
// narrow strings and characters.
std::wstring WidenFormat(const wchar_t* f) {
  static constexpr std::wstring_view kConversions = L"diouxXeEfFgGaAcspn";
  static constexpr std::wstring_view kFlags = L"-+ #0'";
  std::wstring out;
  size_t i = 0;
  const std::wstring_view fmt(f);
  auto digits = [&] {
    while (i < fmt.size() && fmt[i] >= L'0' && fmt[i] <= L'9') out.push_back(fmt[i++]);
  };
  while (i < fmt.size()) {
    const wchar_t c = fmt[i++];
    out.push_back(c);
    if (c != L'%') continue;
    if (i < fmt.size() && fmt[i] == L'%') {
      out.push_back(fmt[i++]);
      continue;
    }
    // Positional argument "%N$".
    const size_t mark = i;
    const size_t outMark = out.size();
    digits();
    if (i < fmt.size() && fmt[i] == L'$') {
      out.push_back(fmt[i++]);
    } else {
      i = mark;
      out.resize(outMark);
    }
    while (i < fmt.size() && kFlags.find(fmt[i]) != std::wstring_view::npos) out.push_back(fmt[i++]);
    // A "*" width may itself be positional, as in "*2$".
    if (i < fmt.size() && fmt[i] == L'*') {
      out.push_back(fmt[i++]);
      digits();
      if (i < fmt.size() && fmt[i] == L'$') out.push_back(fmt[i++]);
    } else {
      digits();
    }
    if (i < fmt.size() && fmt[i] == L'.') {
      out.push_back(fmt[i++]);
      if (i < fmt.size() && fmt[i] == L'*') {
        out.push_back(fmt[i++]);
        digits();
        if (i < fmt.size() && fmt[i] == L'$') out.push_back(fmt[i++]);
      } else {
        digits();
      }
    }
    bool hasLength = false;
    while (i < fmt.size() && IsWideLength(fmt[i])) {
      hasLength = true;
      out.push_back(fmt[i++]);
    }
    // An unknown conversion letter gets no 'l'; the outer loop copies it as plain text on its next
    // pass.
    if (i < fmt.size() && kConversions.find(fmt[i]) != std::wstring_view::npos) {
      // L"%-5s" becomes L"%-5ls", L"%c" becomes L"%lc", and L"%hs" or L"%ls" stay as written.
      if ((fmt[i] == L's' || fmt[i] == L'c') && !hasLength) out.push_back(L'l');
      out.push_back(fmt[i++]);
    }
  }
  return out;
}

}  // namespace

void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::wstring Utf8ToWide(std::string_view s) {
  std::wstring out;
  // The output never has more characters than the input has bytes.
  out.reserve(s.size());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<wchar_t>(b));
      ++i;
      continue;
    }
    size_t extra;
    uint32_t value;
    // Bytes 0x80-0xBF (stray continuations) and 0xF8-0xFF match no range and fall to the
    // replacement branch.
    if (b >= 0xC0 && b <= 0xDF) {
      extra = 1;
      value = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      value = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF7) {
      extra = 3;
      value = b & 0x07;
    } else {
      out.push_back(static_cast<wchar_t>(kReplacement));
      ++i;
      continue;
    }
    // The last byte of the sequence sits at i + extra. Example: a lone C3 at i = 1 of a two-byte
    // input fails 1 + 1 < 2.
    bool ok = i + extra < n;  // the whole sequence must be inside the input
    for (size_t k = 1; ok && k <= extra; ++k) {
      const unsigned char cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) {
        ok = false;
      } else {
        value = (value << 6) | (cb & 0x3F);
      }
    }
    if (!ok) {
      // Only the lead byte is consumed, so each byte of a broken sequence
      // yields its own U+FFFD.
      out.push_back(static_cast<wchar_t>(kReplacement));
      ++i;
      continue;
    }
    out.push_back(static_cast<wchar_t>(value));
    i += extra + 1;
  }
  return out;
}

std::string WideToUtf8(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  for (wchar_t wc : w) {
    uint32_t c = static_cast<uint32_t>(wc);
    // A negative wchar_t casts to a value above 0x10FFFF, so it is replaced too.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
    AppendUtf8(out, c);
  }
  return out;
}

std::string Trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsAsciiSpace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && IsAsciiSpace(static_cast<unsigned char>(s[e - 1]))) --e;
  // For all-space input the second loop stops at e == b, giving an empty string.
  return std::string(s.substr(b, e - b));
}

std::wstring TrimW(std::wstring_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && std::iswspace(static_cast<wint_t>(s[b]))) ++b;
  while (e > b && std::iswspace(static_cast<wint_t>(s[e - 1]))) --e;
  return std::wstring(s.substr(b, e - b));
}

bool EqualsIgnoreCaseW(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folding is per character; no one-to-many case mappings are applied.
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
  }
  return true;
}

std::ptrdiff_t FindIgnoreCaseW(std::wstring_view text, std::wstring_view part) {
  // An empty part is found at 0, even in an empty text.
  if (part.empty()) return 0;
  if (part.size() > text.size()) return -1;
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (EqualsIgnoreCaseW(text.substr(i, part.size()), part)) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

int CompareVersions(std::string_view a, std::string_view b) {
  size_t pa = 0;
  size_t pb = 0;
  bool stopA = false;
  bool stopB = false;
  // Both texts advance in step, so "1.10" against "1.9" compares 10 with 9 in the second part and
  // returns 1.
  for (int part = 0; part < kVersionParts; ++part) {
    const uint64_t va = NextVersionPart(a, pa, stopA);
    const uint64_t vb = NextVersionPart(b, pb, stopB);
    if (va < vb) return -1;
    if (va > vb) return 1;
  }
  return 0;
}

std::string ToLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

int64_t NowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Nanoseconds are truncated to whole milliseconds.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + static_cast<int64_t>(ts.tv_nsec) / 1000000;
}

std::string FormatDate(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  tm parts{};
  // gmtime_r fails when the year does not fit a tm.
  if (gmtime_r(&t, &parts) == nullptr) return std::string();
  char buf[64];
  // 64 bytes hold three ints of any size with their dashes.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
  return buf;
}

std::wstring FormatW(const wchar_t* format, ...) {
  const std::wstring fmt = WidenFormat(format);
  std::vector<wchar_t> buf(kFormatFirstSize);
  for (int attempt = 0; attempt < kFormatTries; ++attempt) {
    // Sizes run 256, 512, … up to 256 * 2^13 = 2097152. vswprintf returns a negative value when
    // the output does not fit, so the size it needs is never reported and each attempt doubles the
    // buffer.
    if (attempt > 0) buf.assign(buf.size() * 2, L'\0');
    va_list args;
    // The va_list is consumed by each vswprintf call, so it is started afresh for each attempt.
    va_start(args, format);
    const int n = std::vswprintf(buf.data(), buf.size(), fmt.c_str(), args);
    va_end(args);
    // n excludes the terminating null.
    if (n >= 0) return std::wstring(buf.data(), static_cast<size_t>(n));
  }
  return std::wstring();
}

std::wstring FormatDateTimeW(int64_t unixSeconds) {
  if (unixSeconds <= 0) return std::wstring();
  const time_t t = static_cast<time_t>(unixSeconds);
  tm parts{};
  // Unlike FormatDate, this uses the local time zone.
  if (localtime_r(&t, &parts) == nullptr) return std::wstring();
  return FormatW(L"%02u.%02u.%04u %02u:%02u", static_cast<unsigned>(parts.tm_mday),
                 static_cast<unsigned>(parts.tm_mon + 1), static_cast<unsigned>(parts.tm_year + 1900),
                 static_cast<unsigned>(parts.tm_hour), static_cast<unsigned>(parts.tm_min));
}

std::wstring FormatAgoW(int64_t unixSeconds) {
  if (unixSeconds <= 0) return L"never";
  // A time in the future gives a negative s and so reads "just now".
  const int64_t s = NowUnix() - unixSeconds;
  if (s < kMinute) return L"just now";
  // s = 3599 gives "59 min ago".
  if (s < kHour) return FormatW(L"%lld min ago", static_cast<long long>(s / kMinute));
  if (s < kDay) return FormatW(L"%lld h ago", static_cast<long long>(s / kHour));
  if (s < kTwoDays) return L"yesterday";
  // s = 90000 is below kTwoDays and reads "yesterday"; s = 200000 gives "2 d ago".
  if (s < kThirtyDays) return FormatW(L"%lld d ago", static_cast<long long>(s / kDay));
  return FormatDateTimeW(unixSeconds);
}

}  // namespace kx
