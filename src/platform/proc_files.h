// Small readers for /proc files (process environments and command lines),
// which may vanish or shrink while being read.
//
// Thread safety: no state; callable from any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kx {

inline constexpr char kProcRoot[] = "/proc";

// A chunk is appended only while the text held is at most this many bytes,
// so at most kSmallFileKeep + kSmallFileChunk - 1 bytes are kept.
inline constexpr size_t kSmallFileChunk = 4096;
inline constexpr size_t kSmallFileKeep = 1048575;

// Reads the file at path into text (emptied first), in chunks of up to
// kSmallFileChunk bytes; reading stops at the first chunk past the cap. False
// only when the file cannot be opened; a read error keeps what was read.
bool ReadSmallFile(const std::string& path, std::string& text);

// The file's content cut at every NUL byte: two NULs in a row give an empty
// item, a final NUL gives none after it. A file that cannot be opened gives
// an empty vector.
std::vector<std::string> ReadNulSeparated(const std::string& path);

// The environment of process pid (its entry name under procRoot): items
// without "=" and empty items are skipped, the name ends at the first "=",
// a later duplicate replaces the earlier value. Unreadable gives empty.
std::map<std::string, std::string> ReadProcEnviron(const std::string& pid,
                                                   const std::string& procRoot = kProcRoot);

}  // namespace kx
