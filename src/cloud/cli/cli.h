// The command line of kestrix-cloud: the dispatcher that src/main.cpp calls,
// the command handlers, the control-socket client and the password prompt.
//
// Every handler returns the process exit status: 0 success, 1 failure after
// a "kestrix-cloud: ..." line on standard error, 2 usage error after the
// usage text on standard output. Results (tables, codes, documents, the
// banner) go to standard output; errors, notes and prompts to standard
// error. Handlers read their own options from argv[first] to argv[argc-1].
//
// The handlers stand outside every namespace and are meant for the main
// thread of the process; none of them holds a lock of the caller's.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "cloud/state/config.h"
#include "cloud/state/file_lock.h"

// The program's version, shown in the usage text and the start-up log line.
inline constexpr const char* kProgramVersion = "1.22.0";

// The whole command line: sets the creation mask to 077, picks the
// configuration path ("--config PATH" as the first two words) and the
// command word (default "serve"), loads the configuration for the commands
// that need it and runs one handler. Returns the exit status.
int KestrixMain(int argc, char** argv);

// Writes the usage text to standard output.
void PrintUsage();

// Reads a numeric option word as a base-10 integer: an optional sign and the
// leading digits, text without digits giving 0. False when the value lies
// outside [lo, hi] (overflow included); `out` is then unchanged.
bool ReadIntOption(const char* word, int64_t lo, int64_t hi, int64_t& out);

// serve: runs hub and cabinet until SIGINT or SIGTERM; `config` has been
// loaded and validated. 0 after an orderly stop, 1 on a start-up failure.
int Serve(const kx::cloud::HubConfig& config, int argc, char** argv, int first);

// Signal handler for SIGINT and SIGTERM: raises the stop flag of Serve.
void OnSignal(int signal);

// One exchange with the hub's control socket in `stateDir`: sends the
// request as one compact JSON line and parses the first reply line into
// `reply`. False, with `reply` untouched and one message in `err`, when the
// path is too long, the socket cannot be made or connected, sending fails,
// or no JSON reply line arrives within the 5 s time-outs.
bool ControlRequest(const std::string& stateDir, const kx::json::Value& request, kx::json::Value& reply,
                    std::string& err);

// What status and gates print for a refusal without an error text (code
// and unlink print an empty one).
inline constexpr const char* kHubRefused = "the hub refused the request";

// True when a control reply says "ok"; otherwise prints its "error" text,
// or `fallback` when it has none, and returns false.
bool ControlReplyOk(const kx::json::Value& reply, const char* fallback);

// Takes `lock` (a lock file of `stateDir`), creating the directory first
// when `create` is set. False after printing the reason ("cannot create the
// state directory" or the lock's own error).
bool LockState(kx::cloud::FileLock& lock, const std::string& stateDir, bool create);

// A Unix time as local "DD.MM.YYYY hh:mm"; "-" for 0 or less.
std::string FormatTime(int64_t unixSeconds);

// status: the running hub's links, tickets and counters; no fallback.
int CmdStatus(const kx::cloud::HubConfig& config);
// gates: the linked gates, from the hub or else from state.json.
int CmdGates(const kx::cloud::HubConfig& config);
// code [--label TEXT] [--org ID]: mints a link code through the hub or else
// in state.json under state.lock.
int CmdCode(const kx::cloud::HubConfig& config, int argc, char** argv, int first);
// unlink <gate id>: forgets a gate through the hub or else in state.json
// under state.lock.
int CmdUnlink(const kx::cloud::HubConfig& config, const std::string& gateId);
// user add|passwd|rm <login> [--name X] | user list: edits users.json under
// users.lock.
int CmdUser(const kx::cloud::HubConfig& config, int argc, char** argv, int first);
// sign --key PATH [--password P] MANIFEST: prints the owner's signature
// document of a manifest; needs no configuration.
int CmdSign(int argc, char** argv, int first);
// selftest [--verbose|-v] [--cabinet]: the in-process end-to-end test.
int CmdSelfTest(int argc, char** argv, int first);

// A password from KESTRIX_PASSWORD when it is set and not empty; otherwise
// `prompt` on standard error and one line from standard input, read without
// echo when it is a terminal (at most 255 bytes; end of input gives "").
// Trailing "\r" and "\n" are removed. The caller wipes the result.
std::string ReadPassword(const char* prompt);
