// Names of file transfer: the safe relative name made from an offered one,
// the '/'-joined text of a path, free numbered names beside a taken one, and
// the text of a name fit for a log line.
//
// Pure functions apart from UniquePath, which looks at the file system. No
// lock, no state; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kx::stream {

// Longest offered name accepted, and the longest element kept.
inline constexpr size_t kMaxOfferedNameBytes = 1024;
inline constexpr size_t kMaxNameElementBytes = 200;
// UniquePath tries " (2)" to " (999)".
inline constexpr int kFirstNumberedName = 2;
inline constexpr int kLastNumberedName = 999;

// The relative name under which an offered name may be stored: elements
// joined by '/', none empty, "." or "..", no control byte, none of
// `" * : < > ? |` and no element longer than 200 bytes. Empty when the name
// is refused (empty, too long, a drive letter, two leading separators, an
// element of dots only, or nothing left).
std::string SanitizeOfferedName(std::string_view name);

// Closes one element of SanitizeOfferedName: drops "." and empty elements,
// cuts trailing blanks and dots, prefixes a reserved device name with '_',
// cuts it to 200 bytes and appends it to `result` ('/' between). False when
// the element is two or more dots, which refuses the whole name.
bool SanitizeNameComponent(std::string element, std::string& result);

// The path's elements joined by '/' ("/" for the root alone).
std::string PathText(const std::filesystem::path& p);

// p's folder joined with stem + " (n)" + extension, the extension being the
// file name's part from its last '.' (none when the only '.' leads).
std::filesystem::path NumberedPath(const std::filesystem::path& p, int n);

// p when nothing is there (or its status cannot be read; a link is not
// followed, so even a dangling one takes its name); else the first
// NumberedPath(p, 2..999) at which nothing is there; p itself when all are
// taken. Never creates anything, so the caller must still create or rename
// without replacing.
std::filesystem::path UniquePath(const std::filesystem::path& p);

// The text with bytes below 0x20 and 0x7F written as "\xHH", so that a name
// from the peer cannot forge log lines.
std::string LogText(std::string_view text);

}  // namespace kx::stream
