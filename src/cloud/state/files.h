// Reading and writing the whole JSON files of the state directory
// (state.json, orgs.json, users.json). Paths are UTF-8. Callers serialise
// access to one file (the hub's mutex, the lock files).
#pragma once

#include <string>

#include "base/json.h"

namespace kx::cloud {

// Reads the whole file at `path` into `text`. A missing file (or missing
// directory) is no error: true with `found` false and `text` empty. A file
// that exists but cannot be read (unreadable, a directory, over 64 MiB)
// gives false with `err` = path + ": cannot read", because treating it as
// empty would let the next save drop everything it holds.
bool ReadStateFile(const std::string& path, std::string& text, bool& found, std::string& err);

// ReadStateFile, then parses the text into `value`. A missing file is no
// error: true with `found` false and `value` untouched. Text that is not
// JSON gives false with `err` = path + ": not valid JSON".
bool ReadStateJson(const std::string& path, kx::json::Value& value, bool& found, std::string& err);

// Makes the state directory `dir` (UTF-8) and its parents when missing.
// False with `err` = "cannot create " + dir.
bool EnsureStateDir(const std::string& dir, std::string& err);

// Writes one JSON file of the state directory: `value` indented by 2 with a
// final "\n", atomically, then mode 0600. False with
// "cannot write <path>: <strerror>" when the write fails (the old file then
// stays in place).
bool WriteJsonFile(const std::string& path, const kx::json::Value& value, std::string& err);

}  // namespace kx::cloud
