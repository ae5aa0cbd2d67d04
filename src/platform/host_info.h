// Facts and folders of the Linux host the gate-side application runs on:
// host and system names, the running executable, the gate's data folder,
// the per-user configuration folder, and file removal.
//
// None throws for an ordinary failure: each gives an empty text or false.
// Paths the gate keeps as wide strings are returned wide (from UTF-8);
// texts for display or for the hub are UTF-8. No state; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kx {

inline constexpr char kGateDataDirDefault[] = "/var/lib/kestrix-gate";
inline constexpr char kOsReleasePath[] = "/etc/os-release";

// Unlinks the file: true when removed or already missing (ENOENT).
bool RemoveFile(const std::wstring& path);

// gethostname, else uname's nodename, else empty.
std::string HostName();

// The absolute path of the running executable (/proc/self/exe), or empty.
std::wstring ExePath();

// The folder of ExePath(), or empty (see ExeDirOf).
std::wstring ExeDir();

// The part of path before its last "/"; empty when there is no "/" or the
// only one is the first character (an executable at the root folder).
std::wstring ExeDirOf(std::wstring_view path);

// KESTRIX_GATE_DIR when set and not empty, else kGateDataDirDefault; one
// level is created with mode 0700 (errors ignored). Returned even when the
// folder could not be made.
std::wstring GateDataDir();

// The PRETTY_NAME of kOsReleasePath (quotes removed), else the kernel's
// name and release, else "Linux". Never fails.
std::string OsPrettyName();

// OsPrettyName reading the os-release file at path.
std::string OsPrettyNameFrom(const std::string& path);

// "kestrix" inside XDG_CONFIG_HOME (when absolute), else inside home +
// "/.config", home being HOME, the user database's home of the real user,
// or "/tmp". Missing folders are made with mode 0700 (errors ignored; the
// XDG_CONFIG_HOME folder itself is never made).
std::wstring ConfigDir();

}  // namespace kx
