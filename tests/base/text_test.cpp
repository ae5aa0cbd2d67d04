/*
 * Checks the text helpers through tables in which each case feeds one input to a helper and
 * compares the exact result, printing the case's label on failure. Bytes spells out invalid UTF-8
 * and embedded NULs that string literals handle awkwardly. Conversions are checked in each
 * direction and then as a round trip. The local-time cases change TZ only through WithTimeZone,
 * which puts the old zone back, and the relative-time cases go through AgoOf, which retries until
 * the clock second holds still across one call.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Each value is cast to one char, so values above 0x7F become single raw bytes and a zero stays
// inside the string instead of ending it.
std::string Bytes(std::initializer_list<unsigned> bytes) {
  std::string s;
  for (unsigned b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// One U+FFFD is expected per offending byte, so the cut sequence E2 82 gives two replacements, not
// one. A lead byte met where a continuation was expected starts a new sequence, so E2 C3 A9 yields
// U+FFFD and then the two-byte character. Overlong forms, encoded surrogates and values above
// U+10FFFF are not replaced; their raw numeric value is kept.
TEST(Utf8ToWide, DecodesAndReplacesPerOffendingByte) {
  struct Case {
    const char* what;
    std::string in;
    std::wstring out;
  };
  const Case cases[] = {
      {"empty", "", L""},
      {"ascii", "Az0~", L"Az0~"},
      {"two bytes", Bytes({0xC3, 0xA9}), L"\u00E9"},
      {"three bytes", Bytes({0xE2, 0x82, 0xAC}), L"\u20AC"},
      {"four bytes", Bytes({0xF0, 0x9F, 0x98, 0x80}), L"\U0001F600"},
      {"cut three-byte sequence", Bytes({0xE2, 0x82}), L"\uFFFD\uFFFD"},
      {"cut four-byte sequence", Bytes({0xF0, 0x9F, 0x98}), L"\uFFFD\uFFFD\uFFFD"},
      {"stray continuation", Bytes({'a', 0x80, 'b'}), L"a\uFFFDb"},
      {"lead bytes F8 and FF", Bytes({0xF8, 0xFF}), L"\uFFFD\uFFFD"},
      {"missing continuation resumes at next byte", Bytes({0xC3, 'A'}), L"\uFFFDA"},
      {"broken middle", Bytes({0xE2, 0x28, 0xA1}), L"\uFFFD(\uFFFD"},
      {"lead byte as continuation", Bytes({0xE2, 0xC3, 0xA9}), L"\uFFFD\u00E9"},
      {"overlong kept as value", Bytes({0xC0, 0x80}), std::wstring(1, L'\0')},
      {"encoded surrogate kept", Bytes({0xED, 0xA0, 0x80}), std::wstring(1, static_cast<wchar_t>(0xD800))},
      {"above U+10FFFF kept", Bytes({0xF4, 0x90, 0x80, 0x80}), std::wstring(1, static_cast<wchar_t>(0x110000))},
  };
  for (const Case& c : cases) EXPECT_EQ(kx::Utf8ToWide(c.in), c.out) << c.what;
}

// Each case encodes a single wide character at one edge of a length band, for example 0x7F as the
// last one-byte value and 0x80 as the first two-byte one. Surrogates, values above 0x10FFFF and a
// negative wchar_t all become the fffd bytes.
TEST(WideToUtf8, EncodesAndReplacesInvalidCodePoints) {
  struct Case {
    const char* what;
    wchar_t in;
    std::string out;
  };
  const std::string fffd = Bytes({0xEF, 0xBF, 0xBD});
  const Case cases[] = {
      {"nul", L'\0', std::string(1, '\0')},
      {"last one-byte", 0x7F, Bytes({0x7F})},
      {"first two-byte", 0x80, Bytes({0xC2, 0x80})},
      {"last two-byte", 0x7FF, Bytes({0xDF, 0xBF})},
      {"first three-byte", 0x800, Bytes({0xE0, 0xA0, 0x80})},
      {"before surrogates", 0xD7FF, Bytes({0xED, 0x9F, 0xBF})},
      {"low end of surrogates", 0xD800, fffd},
      {"high end of surrogates", 0xDFFF, fffd},
      {"after surrogates", 0xE000, Bytes({0xEE, 0x80, 0x80})},
      {"emoji", 0x1F600, Bytes({0xF0, 0x9F, 0x98, 0x80})},
      {"last code point", 0x10FFFF, Bytes({0xF4, 0x8F, 0xBF, 0xBF})},
      {"above range", 0x110000, fffd},
      {"negative", static_cast<wchar_t>(-1), fffd},
  };
  for (const Case& c : cases) EXPECT_EQ(kx::WideToUtf8(std::wstring(1, c.in)), c.out) << c.what;
}

// Well-formed text with characters of one to four bytes must come back unchanged after a decode
// and an encode.
TEST(WideToUtf8, ValidTextRoundTrips) {
  const std::string text = "gate \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE4\xB8\xAD";
  EXPECT_EQ(kx::WideToUtf8(kx::Utf8ToWide(text)), text);
  // A surrogate decoded from broken input does not survive the way back.
  EXPECT_EQ(kx::WideToUtf8(kx::Utf8ToWide(Bytes({0xED, 0xA0, 0x80}))), Bytes({0xEF, 0xBF, 0xBD}));
}

// Only the six ASCII whitespace bytes are dropped. The two-byte C2 A0 sequence and NUL bytes are
// kept, so the last two inputs come back unchanged.
TEST(Trim, DropsOnlyAsciiWhitespace) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\r\nvalue\r\n", "value"},
      {Bytes({0xC2, 0xA0}) + "x" + Bytes({0xC2, 0xA0}), Bytes({0xC2, 0xA0}) + "x" + Bytes({0xC2, 0xA0})},
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(kx::Trim(c.in), c.out) << "input: " << c.in;
}

// EqualsIgnoreCaseW needs equal lengths as well as matching letters. FindIgnoreCaseW returns the
// first matching index or -1. DESK is found at 7 because "Remote " fills indexes 0 to 6, and an
// empty needle matches at 0 even in an empty string.
TEST(WideHelpers, TrimAndCaseInsensitiveMatching) {
  EXPECT_EQ(kx::TrimW(L" \t value \n"), L"value");
  EXPECT_EQ(kx::TrimW(L"   "), L"");

  EXPECT_TRUE(kx::EqualsIgnoreCaseW(L"Gate-A", L"gATE-a"));
  EXPECT_FALSE(kx::EqualsIgnoreCaseW(L"gate", L"gates"));
  EXPECT_FALSE(kx::EqualsIgnoreCaseW(L"gate", L"gato"));

  EXPECT_EQ(kx::FindIgnoreCaseW(L"Remote Desktop", L"DESK"), 7);
  EXPECT_EQ(kx::FindIgnoreCaseW(L"Remote Desktop", L"remote"), 0);
  EXPECT_EQ(kx::FindIgnoreCaseW(L"Remote Desktop", L"top"), 11);
  EXPECT_EQ(kx::FindIgnoreCaseW(L"Remote Desktop", L"tops"), -1);
  EXPECT_EQ(kx::FindIgnoreCaseW(L"ab", L"abc"), -1);
  EXPECT_EQ(kx::FindIgnoreCaseW(L"", L""), 0);
  EXPECT_EQ(kx::FindIgnoreCaseW(L"abc", L""), 0);
}

TEST(CompareVersions, ComparesFourNumericParts) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  };
  const Case cases[] = {
      {"1.2", "1.2.0.0", 0},
      {"1.10", "1.9", 1},
      {"1.9", "1.10", -1},
      {"1.2.3.4.5", "1.2.3.4.9", 0},
      {"1.22.0", "1.22.1", -1},
      {"2", "1.99.99.99", 1},
      {"", "0.0", 0},
      {"", "0.0.0.1", -1},
      {"1.2a.7", "1.2", 0},         // the letter ends the scan: later parts are 0
      {"1.2-beta.9", "1.2.0.1", -1},
      {"1..2", "1.0.2", 0},         // an empty part reads as 0
      {"v1.2", "0", 0},             // no digits at all
      {"99999999999999999999999", "1", 1},  // huge parts do not overflow
  };
  // Each pair is also tried swapped, and the result must flip its sign, so the comparison has to
  // be antisymmetric.
  for (const Case& c : cases) {
    EXPECT_EQ(kx::CompareVersions(c.a, c.b), c.result) << c.a << " vs " << c.b;
    EXPECT_EQ(kx::CompareVersions(c.b, c.a), -c.result) << c.b << " vs " << c.a;
  }
}

// Only the bytes A to Z change; every other byte, including those of multibyte characters, passes
// through.
TEST(ToLower, LowersOnlyAsciiLetters) {
  EXPECT_EQ(kx::ToLower("GaTe-01_Z@A"), "gate-01_z@a");
  // An accented capital (C3 89) stays as it is.
  EXPECT_EQ(kx::ToLower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");
  EXPECT_EQ(kx::ToLower(""), "");
}

// Seconds since 1970 map to the UTC calendar date, including times before the epoch. For example,
// 951782400 is exactly 11016 days: 10957 days to 2000-01-01 plus 59 for January and February's
// first 28 days gives 2000-02-29.
TEST(FormatDate, GivesUtcDate) {
  struct Case {
    int64_t t;
    const char* date;
  };
  const Case cases[] = {
      {0, "1970-01-01"},
      {86399, "1970-01-01"},
      {86400, "1970-01-02"},
      {-1, "1969-12-31"},
      {951782400, "2000-02-29"},
      {1735689599, "2024-12-31"},
      {1735689600, "2025-01-01"},
  };
  for (const Case& c : cases) EXPECT_EQ(kx::FormatDate(c.t), c.date) << c.t;
}

// Two time() readings bracket NowUnix, so it must count seconds on the same clock.
TEST(Clocks, FollowTheSystemClocks) {
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  const int64_t now = kx::NowUnix();
  EXPECT_GE(now, before);
  EXPECT_LE(now, static_cast<int64_t>(std::time(nullptr)));

  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // This is the monotonic reading in milliseconds, taken just before MonotonicMs, so MonotonicMs
  // must be at least this value and, read immediately after, within a second of it.
  const int64_t expected = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  const int64_t a = kx::MonotonicMs();
  const int64_t b = kx::MonotonicMs();
  EXPECT_GE(a, expected);
  EXPECT_LT(a - expected, 1000);  // milliseconds, not micro- or nanoseconds
  // Two consecutive readings must never go backwards.
  EXPECT_GE(b, a);
}

// A plain %s or %c takes a wide argument here, just as %ls does. Widths, precision, the positional
// %2$s and the * width behave as in printf.
TEST(FormatW, PlainStringAndCharTakeWideArguments) {
  EXPECT_EQ(kx::FormatW(L"%s", L"\u00E9t\u00E9 \U0001F600"), L"\u00E9t\u00E9 \U0001F600");
  EXPECT_EQ(kx::FormatW(L"100%%"), L"100%");
  EXPECT_EQ(kx::FormatW(L"[%c]", L'\u20AC'), L"[\u20AC]");
  EXPECT_EQ(kx::FormatW(L"[%-3c]", L'x'), L"[x  ]");
  EXPECT_EQ(kx::FormatW(L"[%5s|%-4s|%.2s]", L"ab", L"cd", L"efgh"), L"[   ab|cd  |ef]");
  EXPECT_EQ(kx::FormatW(L"%ls %d %lld %x", L"n", -3, 1234567890123LL, 255u), L"n -3 1234567890123 ff");
  EXPECT_EQ(kx::FormatW(L"%2$s-%1$s", L"a", L"b"), L"b-a");
  EXPECT_EQ(kx::FormatW(L"%*s|", 4, L"x"), L"   x|");
  EXPECT_EQ(kx::FormatW(L"%5.1f", 2.5), L"  2.5");
}

// The whole 100000-character argument must appear in the result, so formatting has to keep
// enlarging its buffer until the output fits.
TEST(FormatW, GrowsBeyondTheFirstBuffer) {
  const std::wstring big(100000, L'\u00E9');
  EXPECT_EQ(kx::FormatW(L"<%s>", big.c_str()), L"<" + big + L">");
}

// Runs f with TZ set to zone and puts the previous zone back afterwards.
template <typename F>
void WithTimeZone(const char* zone, F f) {
  // The old value is copied before setenv, because the pointer getenv returned may not stay valid
  // once the environment changes.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", zone, 1);
  tzset();
  f();
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // tzset runs again so that the local-time functions see the restored zone.
  tzset();
}

// The POSIX zone XXX-3 is three hours east of UTC, so 12:34 UTC shows as 15:34. XXX+13 is thirteen
// hours west and moves the date back to 28.02. A time of zero or below gives an empty string.
TEST(FormatDateTimeW, UsesLocalTime) {
  const int64_t t = 951827696;  // 2000-02-29 12:34:56 UTC
  WithTimeZone("UTC0", [&] { EXPECT_EQ(kx::FormatDateTimeW(t), L"29.02.2000 12:34"); });
  WithTimeZone("XXX-3", [&] { EXPECT_EQ(kx::FormatDateTimeW(t), L"29.02.2000 15:34"); });
  WithTimeZone("XXX+13", [&] { EXPECT_EQ(kx::FormatDateTimeW(t), L"28.02.2000 23:34"); });
  EXPECT_EQ(kx::FormatDateTimeW(0), L"");
  EXPECT_EQ(kx::FormatDateTimeW(-60), L"");
}

// FormatAgoW reads the clock itself; retry when the second changed under us.
std::wstring AgoOf(int64_t secondsAgo, int64_t* when = nullptr) {
  // If the second ticked between the two NowUnix calls, FormatAgoW may have measured against
  // either second, so that attempt is discarded. when is set only for the attempt that is kept.
  for (;;) {
    const int64_t now = kx::NowUnix();
    std::wstring text = kx::FormatAgoW(now - secondsAgo);
    if (kx::NowUnix() == now) {
      if (when) *when = now - secondsAgo;
      return text;
    }
  }
}

// Under 60 seconds reads as just now, then whole minutes, whole hours up to 23, yesterday for 24
// to 47 hours, and then whole days. Counts round down, so 3599 seconds gives 59 min.
TEST(FormatAgoW, PicksTheUnitByAge) {
  struct Case {
    int64_t ago;
    const wchar_t* text;
  };
  const Case cases[] = {
      {-100, L"just now"},  // a future time
      {0, L"just now"},
      {59, L"just now"},
      {60, L"1 min ago"},
      {3599, L"59 min ago"},
      {3600, L"1 h ago"},
      {86399, L"23 h ago"},
      {86400, L"yesterday"},
      {47 * 3600, L"yesterday"},
      {48 * 3600, L"2 d ago"},
      {2592000 - 1, L"29 d ago"},
  };
  for (const Case& c : cases) EXPECT_EQ(AgoOf(c.ago), c.text) << c.ago;

  int64_t when = 0;
  // At 30 days (2592000 seconds) the text switches to the absolute date and time of that moment,
  // which is why AgoOf reports when.
  const std::wstring old = AgoOf(2592000, &when);
  EXPECT_EQ(old, kx::FormatDateTimeW(when));
  EXPECT_FALSE(old.empty());

  // A zero or negative time reads as never, unlike a future time, which reads as just now.
  EXPECT_EQ(kx::FormatAgoW(0), L"never");
  EXPECT_EQ(kx::FormatAgoW(-1), L"never");
}

}  // namespace
