// Small text helpers shared by the whole program: trimming and case folding,
// version comparison, the clocks, UTF-8 <-> wide conversion, a printf for
// wide strings and the date texts.
//
// Wide strings hold one Unicode code point per wchar_t (UTF-32 on Linux).
// Everything written to files, sockets and the console is UTF-8.
//
// All functions are reentrant, hold no state and never fail: malformed
// UTF-8 and invalid code points become U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kx {

// UTF-8 to UTF-32. Structurally broken input (a stray continuation byte,
// 0xF8-0xFF, a missing continuation byte, a sequence cut by the end) gives
// one U+FFFD for the lead byte and decoding resumes at the next byte.
// Overlong forms, encoded surrogates and values above U+10FFFF are decoded
// to their value as they stand.
std::wstring Utf8ToWide(std::string_view s);

// Appends the UTF-8 form of one code point as it stands (one to four bytes);
// the caller has already replaced surrogates and values above U+10FFFF.
void AppendUtf8(std::string& out, uint32_t codePoint);

// UTF-32 to UTF-8. Surrogates (U+D800-U+DFFF) and values above U+10FFFF
// (negative characters included) become U+FFFD (EF BF BD).
std::string WideToUtf8(std::wstring_view w);

// Drops bytes 0x09-0x0D and space at both ends; nothing else (no Unicode
// spaces).
std::string Trim(std::string_view s);

// Drops characters for which iswspace is true at both ends.
std::wstring TrimW(std::wstring_view s);

// True when both have the same length and every pair of characters is equal
// after towlower.
bool EqualsIgnoreCaseW(std::wstring_view a, std::wstring_view b);

// First position of part in text under towlower folding; -1 when absent.
// An empty part is found at 0.
std::ptrdiff_t FindIgnoreCaseW(std::wstring_view text, std::wstring_view part);

// Compares up to four dot-separated decimal parts: -1, 0 or 1. Missing parts
// read as 0, so "1.2" equals "1.2.0.0"; a character that is neither a digit
// nor "." ends that text's scan; parts after the fourth are ignored.
int CompareVersions(std::string_view a, std::string_view b);

// The text with ASCII A-Z turned into a-z; every other byte is kept.
std::string ToLower(std::string s);

// The wall clock in whole Unix seconds.
int64_t NowUnix();

// CLOCK_MONOTONIC in milliseconds (seconds * 1000 + ns / 1000000).
int64_t MonotonicMs();

// The UTC date of a Unix time as "%04d-%02d-%02d". Empty only when the time
// cannot be converted (far outside any calendar the system handles).
std::string FormatDate(int64_t unixSeconds);

// printf for wide strings: a plain "%s" takes a const wchar_t* and a plain
// "%c" a wide character (an "l" is put in front of them); a conversion that
// already has a length modifier (h, l, L, j, z, t) is left as written.
// Returns the empty string when the output does not fit in 2097152 wide
// characters or the system's wide printf fails.
std::wstring FormatW(const wchar_t* format, ...);

// The local date and time as "DD.MM.YYYY hh:mm"; empty for a time of 0 or
// less.
std::wstring FormatDateTimeW(int64_t unixSeconds);

// How long ago a time was, measured against NowUnix(): "never" (time 0 or
// less), "just now", "%lld min ago", "%lld h ago", "yesterday",
// "%lld d ago", or FormatDateTimeW of the time from 30 days on.
std::wstring FormatAgoW(int64_t unixSeconds);

}  // namespace kx
