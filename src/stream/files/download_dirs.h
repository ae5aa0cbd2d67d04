// Where received files go by default, and the outbox beside them.
//
// They read the environment, the user database and the user-directories
// file; no lock, no state. Not safe while another thread changes the
// environment.
#pragma once

#include <filesystem>

namespace kx::stream {

// The download folder (the user-directories file's "XDG_DOWNLOAD_DIR" when
// it names an existing folder by an absolute path, else home/Downloads when
// that exists, else home) joined with "Kestrix". Home is HOME when set and
// not empty, else the user database's entry. Empty when no home is found.
// Creates nothing.
std::filesystem::path DefaultIncomingDir();

// DefaultIncomingDir() joined with "Outbox"; empty when that is empty.
std::filesystem::path DefaultOutboxDir();

}  // namespace kx::stream
