/*
 * Turns a name offered by the peer into a relative '/'-joined name by splitting on either
 * separator, replacing forbidden bytes with '_' and passing each element through
 * SanitizeNameComponent. It also joins path elements as text, makes a free numbered name beside a
 * taken one by probing with lstat, and escapes control bytes for log lines. Only UniquePath
 * touches the file system.
 */
#include "stream/files/names.h"

#include <sys/stat.h>

#include <array>
#include <cstdio>

namespace kx::stream {

namespace {

constexpr std::array<std::string_view, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// Both separators split, so names written on either kind of system break into elements.
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsReplaced(unsigned char c) {
  switch (c) {
    case '"': case '*': case ':': case '<': case '>': case '?': case '|':
      return true;
    default:
      return c < 32 || c == 127;
  }
}

// A link counts as there even when it dangles: a rename or copy onto its
// name would fail, or go through it.
bool Exists(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

// The all-dots check comes before trimming: ".." and "..." refuse the name, "a.." becomes "a", and
// " ." trims to nothing and is dropped. The reserved check compares the part before the first dot,
// upper-cased: "con.txt " becomes "con.txt", base "CON", giving "_con.txt".
bool SanitizeNameComponent(std::string element, std::string& result) {
  if (element.empty() || element == ".") return true;
  if (element.find_first_not_of('.') == std::string::npos) return false;
  while (!element.empty() && (element.back() == ' ' || element.back() == '.')) element.pop_back();
  if (element.empty()) return true;

  std::string base = element.substr(0, element.find('.'));
  for (char& c : base) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (std::string_view reserved : kReservedNames) {
    if (base == reserved) {
      element.insert(element.begin(), '_');
      break;
    }
  }
  if (element.size() > kMaxNameElementBytes) element.resize(kMaxNameElementBytes);

  if (!result.empty()) result.push_back('/');
  result += element;
  return true;
}

std::string SanitizeOfferedName(std::string_view name) {
  if (name.empty() || name.size() > kMaxOfferedNameBytes) return {};
  // "C:x" (a drive letter) and names starting with two separators are refused before any
  // splitting.
  if (name.size() >= 2 && name[1] == ':') return {};
  if (name.size() >= 2 && IsSeparator(name[0]) && IsSeparator(name[1])) return {};

  std::string result;
  std::string element;
  for (char c : name) {
    if (IsSeparator(c)) {
      if (!SanitizeNameComponent(std::move(element), result)) return {};
      element.clear();
    } else {
      element.push_back(IsReplaced(static_cast<unsigned char>(c)) ? '_' : c);
    }
  }
  if (!SanitizeNameComponent(std::move(element), result)) return {};
  return result;
}

std::string PathText(const std::filesystem::path& p) {
  std::string out;
  for (const std::filesystem::path& element : p) {
    const std::string& text = element.native();
    if (text == "/") {
      out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out += text;
  }
  return out;
}

// Examples with n = 3: "a/photo.jpg" gives "a/photo (3).jpg", "x.tar.gz" gives "x.tar (3).gz",
// ".bashrc" gives ".bashrc (3)".
std::filesystem::path NumberedPath(const std::filesystem::path& p, int n) {
  const std::string name = p.filename().native();
  const size_t dot = name.rfind('.');
  const bool hasExtension = dot != std::string::npos && dot != 0;
  const std::string stem = hasExtension ? name.substr(0, dot) : name;
  const std::string extension = hasExtension ? name.substr(dot) : std::string();
  return p.parent_path() / (stem + " (" + std::to_string(n) + ")" + extension);
}

std::filesystem::path UniquePath(const std::filesystem::path& p) {
  if (!Exists(p)) return p;
  for (int n = kFirstNumberedName; n <= kLastNumberedName; ++n) {
    std::filesystem::path candidate = NumberedPath(p, n);
    if (!Exists(candidate)) return candidate;
  }
  return p;
}

// Example: a newline byte becomes the four characters "\x0A"; other bytes, UTF-8 included, pass
// unchanged.
std::string LogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", b);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace kx::stream
