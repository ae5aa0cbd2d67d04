// Command-line entry: the configuration path, the command word and the
// dispatch to exactly one handler.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/error.h"
#include "cloud/cli/cli.h"
#include "cloud/state/config.h"

namespace {

// Used when no --config is given, and shown by PrintUsage.
constexpr const char* kDefaultConfig = "/etc/kestrix-cloud/cloud.json";

bool IsHelpWord(const std::string& word) { return word == "--help" || word == "-h" || word == "help"; }

}  // namespace

void PrintUsage() {
  std::printf("kestrix-cloud %s - Kestrix Cloud hub\n\n", kProgramVersion);
  std::fputs(
      "  kestrix-cloud [--config PATH] serve [--stats SECONDS] [--verbose] [--port P]\n"
      "  kestrix-cloud [--config PATH] code [--label TEXT]     new link code (15 min, one use)\n"
      "  kestrix-cloud [--config PATH] gates                   linked gates\n"
      "  kestrix-cloud [--config PATH] unlink <gate_id>        forget a gate\n"
      "  kestrix-cloud [--config PATH] status                  live links, streams, tickets\n"
      "  kestrix-cloud [--config PATH] user add <login> [--name X]     self-hosted cabinet accounts\n"
      "  kestrix-cloud [--config PATH] user passwd|rm <login> | user list\n"
      "  kestrix-cloud sign --key org.key [--password P] manifest.json  sign a manifest (owner-held key)\n"
      "  kestrix-cloud selftest [--verbose] [--cabinet]        in-process end-to-end test\n"
      "  kestrix-cloud default-config                          print a starting cloud.json\n\n",
      stdout);
  std::printf("Config: %s (see src/cloud/README.md)\n", kDefaultConfig);
}

// Text after the digits is ignored, so "42abc" gives 42, and a word with no digits reads as 0,
// which passes whenever lo is at most 0. out is changed only on success.
bool ReadIntOption(const char* word, int64_t lo, int64_t hi, int64_t& out) {
  // Leading digits only, as atoi reads them, but without its silent
  // overflow: a value that does not fit is refused, never wrapped.
  const char* p = word;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const int digit = *p - '0';
    // The check comes before the multiply. With value 922337203685477580 and digit 8, (INT64_MAX -
    // 8) / 10 is 922337203685477579, so the digit is refused; with digit 7 the value becomes
    // exactly INT64_MAX.
    if (value > (INT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  // Here value is at most INT64_MAX, so negating it cannot overflow.
  if (negative) value = -value;
  if (value < lo || value > hi) return false;
  out = value;
  return true;
}

namespace {

int Dispatch(int argc, char** argv) {
  // Before anything else: every state file, lock, log and the control socket
  // this process creates is closed to group and others.
  umask(077);

  // Argument shapes: with no words the command is serve with the default config, and `--config
  // PATH` alone also means serve; otherwise the first word is the command. commandIndex points at
  // the command word and first at its first argument.
  std::string configPath = kDefaultConfig;
  std::string command = "serve";
  int commandIndex = 1;
  if (argc >= 2) {
    if (argc >= 3 && std::strcmp(argv[1], "--config") == 0) {
      configPath = argv[2];
      commandIndex = 3;
      if (argc >= 4) command = argv[3];
    } else {
      command = argv[1];
    }
  }
  const int first = commandIndex + 1;

  // Help, selftest, sign and default-config return before the configuration is read, so they work
  // without a readable config file.
  if (IsHelpWord(command)) {
    PrintUsage();
    return 0;
  }
  if (command == "selftest") return CmdSelfTest(argc, argv, first);
  if (command == "sign") return CmdSign(argc, argv, first);
  if (command == "default-config") {
    std::printf("%s", kx::cloud::DefaultConfigText().c_str());
    return 0;
  }

  kx::cloud::HubConfig config;
  std::string err;
  std::string warning;
  if (!kx::cloud::LoadHubConfig(configPath, config, err, warning)) {
    std::fprintf(stderr, "kestrix-cloud: %s\n", err.c_str());
    return 1;
  }
  if (!warning.empty()) std::fprintf(stderr, "kestrix-cloud: %s\n", warning.c_str());

  // Only serve runs validate; the other commands use the loaded config as it is.
  if (command == "serve") {
    if (!config.validate(err)) {
      std::fprintf(stderr, "kestrix-cloud: %s: %s\n", configPath.c_str(), err.c_str());
      return 1;
    }
    return Serve(config, argc, argv, first);
  }
  if (command == "code") return CmdCode(config, argc, argv, first);
  if (command == "gates") return CmdGates(config);
  if (command == "status") return CmdStatus(config);
  if (command == "user") return CmdUser(config, argc, argv, first);
  // unlink needs a gate id; any words after it are ignored.
  if (command == "unlink") {
    if (first < argc) return CmdUnlink(config, argv[first]);
    PrintUsage();
    return 2;
  }
  PrintUsage();
  return 2;
}

}  // namespace

int KestrixMain(int argc, char** argv) {
  // A kx::Error thrown anywhere below Dispatch becomes exit code 1 with its message; other
  // exceptions are not caught here.
  try {
    return Dispatch(argc, argv);
  } catch (const kx::Error& e) {
    // Only a failing crypto library throws (no random bytes, no PBKDF2).
    std::fprintf(stderr, "kestrix-cloud: %s\n", e.what());
    return 1;
  }
}
