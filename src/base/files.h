// File-system paths built from wide strings, directory creation, the atomic
// whole-file write and the whole-file read.
//
// A path is the UTF-8 form of its wide string used as bytes: no
// normalisation, no case folding, no separator conversion.
//
// The helpers report failure only as a false result (no message, no
// exception); callers word their own messages. They hold no state and are
// reentrant; callers serialise writes of one path (two writers would share
// its ".tmp" sibling).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kx {

// Whole-file reads refuse anything larger than this (exactly this is fine).
inline constexpr int64_t kMaxReadFileBytes = 67108864;

// The file-system path of the UTF-8 form of p.
std::filesystem::path ToFsPath(std::wstring_view p);

// a empty: b. b empty: a. Otherwise a, one "/" unless a already ends in "/"
// or "\", then b without one leading "/" or "\".
std::wstring JoinPath(std::wstring_view a, std::wstring_view b);

// Creates dir with all missing parents. True when dir is a directory
// afterwards (or already was); false for an empty path, for an existing
// non-directory and for any creation error.
bool EnsureDirectory(const std::wstring& dir);

// True when the path can be examined, exists and is not a directory (a
// link is followed).
bool FileExists(const std::wstring& path);

// Replaces the file's whole content atomically: writes path + ".tmp"
// (mode 0600), fsyncs it, renames it over path and fsyncs the directory.
// False when the temporary file cannot be created, written, flushed or
// synced, or the rename fails; the target then keeps its old content and
// errno tells the cause. Only after a failed write of the bytes themselves
// may a partly written ".tmp" remain (the next write replaces it). A
// failed fsync of the directory after the rename is logged and still
// counts as success. The new file is created with mode 0600 (less any bits
// the creation mask removes).
bool WriteFileAtomic(const std::wstring& path, const uint8_t* data, size_t length);

// WriteFileAtomic of the string's bytes.
bool WriteFile(const std::wstring& path, std::string_view data);

// Reads the whole file into out (emptied first). False, with out empty,
// when the file cannot be opened, its size cannot be told, it is larger
// than kMaxReadFileBytes or reading fails. A file that shrank while being
// read gives its shorter content and true.
bool ReadFileBytes(const std::wstring& path, std::vector<uint8_t>& out);

// ReadFileBytes into a temporary; out is assigned only on success and kept
// as it was on failure.
bool ReadFile(const std::wstring& path, std::string& out);

}  // namespace kx
