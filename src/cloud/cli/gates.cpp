// The gate commands gates, code and unlink: through the running hub's
// control socket, else on the state files (code and unlink under
// state.lock, which a running hub holds for its whole run).
#include <cstdio>
#include <cstring>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "cloud/cli/cli.h"
#include "cloud/state/file_lock.h"
#include "cloud/state/store.h"

namespace {

// Width of the machine column of the gates table, in bytes.
constexpr size_t kMachineColumn = 20;
// How long a link code stays valid, as told to the operator.
constexpr int kCodeMinutes = static_cast<int>(kx::cloud::kLinkCodeLifetime / 60);
// One format serves the header and every row, so the columns line up: the id is padded to 32 bytes
// and the machine to 20 (kMachineColumn), and the last column, connected, is left unpadded.
constexpr const char* kGatesRowFormat = "%-32s  %-20s  %-8s  %-8s  %-16s  %-16s  %s\n";

// The machine name with the label in brackets, cut to the column with a
// final "~" when longer (bytes, not characters).
std::string MachineColumn(const kx::json::Value& gate) {
  std::string text = gate.get("machine").asString();
  const std::string label = gate.get("label").asString();
  if (!label.empty()) text += " [" + label + "]";
  // For example, machine "build-server-01" with label "lab" gives 21 bytes; it is cut to 19 bytes,
  // "build-server-01 [la", and "~" is added, so the column stays 20 wide.
  if (text.size() > kMachineColumn) {
    text.resize(kMachineColumn - 1);
    text += "~";
  }
  return text;
}

// Builds, from a stored gate, the members the printing loop reads. Connected is false because this
// path runs only when no hub answered. No peer member is set, and the loop reads the peer only
// when connected is true.
kx::json::Value OfflineGateRow(const kx::cloud::Gate& gate) {
  kx::json::Value row(kx::json::Value::Type::Object);
  row.set("id", gate.id);
  row.set("machine", gate.machine);
  row.set("platform", gate.platform);
  row.set("version", gate.version);
  row.set("label", gate.label);
  row.set("linkedAt", gate.linkedAt);
  row.set("lastSeen", gate.lastSeen);
  row.set("connected", false);
  return row;
}

}  // namespace

// Takes the given lock in stateDir and prints the reason if it cannot. With create true it first
// makes the state directory, so an offline code can be minted before any hub has ever run.
bool LockState(kx::cloud::FileLock& lock, const std::string& stateDir, bool create) {
  if (create && !kx::EnsureDirectory(kx::Utf8ToWide(stateDir))) {
    std::fprintf(stderr, "kestrix-cloud: %s\n", "cannot create the state directory");
    return false;
  }
  std::string err;
  if (!lock.acquire(err)) {
    std::fprintf(stderr, "kestrix-cloud: %s\n", err.c_str());
    return false;
  }
  return true;
}

// When the hub's control socket answers, the list comes from the hub and carries live connection
// and peer. Only when the request cannot be made does it fall back to the state file. A hub that
// answers with a refusal ends the command with 1 and no file read.
int CmdGates(const kx::cloud::HubConfig& config) {
  kx::json::Value request;
  request.set("cmd", "gates");
  kx::json::Value reply;
  std::string err;
  if (ControlRequest(config.stateDir, request, reply, err)) {
    if (!ControlReplyOk(reply, kHubRefused)) return 1;
  } else {
    // Read without the lock: listing beside a hub that holds it is fine.
    kx::cloud::StateStore store(config.stateDir);
    if (!store.load(err)) {
      std::fprintf(stderr, "kestrix-cloud: %s\n", err.c_str());
      return 1;
    }
    kx::json::Value rows(kx::json::Value::Type::Array);
    for (const auto& [id, gate] : store.gates) rows.push(OfflineGateRow(gate));
    reply = kx::json::Value(kx::json::Value::Type::Object);
    reply.set("gates", std::move(rows));
    std::fprintf(stderr, "note: no running hub, reading %s\n", store.statePath().c_str());
  }

  // The table is printed the same way whichever source filled reply.
  std::printf(kGatesRowFormat, "gate id", "machine", "platform", "version", "linked at", "last seen", "connected");
  const kx::json::Value& gates = reply.get("gates");
  for (size_t i = 0; i < gates.size(); ++i) {
    const kx::json::Value& g = gates.at(i);
    // A connected gate shows "yes " followed by the peer string from the reply; rows read from the
    // file always show "no".
    const std::string connected = g.get("connected").asBool() ? "yes " + g.get("peer").asString() : "no";
    std::printf(kGatesRowFormat, g.get("id").asString().c_str(), MachineColumn(g).c_str(),
                g.get("platform").asString().c_str(), g.get("version").asString().c_str(),
                FormatTime(g.get("linkedAt").asInt()).c_str(), FormatTime(g.get("lastSeen").asInt()).c_str(),
                connected.c_str());
  }
  // The header has already been printed, so an empty table is the header plus this line.
  if (gates.size() == 0) std::printf("(no gates linked)\n");
  return 0;
}

// Options come in pairs from `first`: --label and --org each take the next word. Any other word,
// or a flag with no word after it, prints usage and returns 2.
int CmdCode(const kx::cloud::HubConfig& config, int argc, char** argv, int first) {
  std::string label;
  std::string orgId;
  for (int i = first; i < argc; i += 2) {
    const bool hasValue = i + 1 < argc;
    if (hasValue && std::strcmp(argv[i], "--label") == 0) {
      label = argv[i + 1];
    } else if (hasValue && std::strcmp(argv[i], "--org") == 0) {
      orgId = argv[i + 1];
    } else {
      PrintUsage();
      return 2;
    }
  }

  kx::json::Value request;
  request.set("cmd", "code");
  request.set("label", label);
  request.set("orgId", orgId);
  kx::json::Value reply;
  std::string err;
  std::string code;
  int64_t expiresAt = 0;
  if (ControlRequest(config.stateDir, request, reply, err)) {
    if (!ControlReplyOk(reply, "")) return 1;
    code = reply.get("code").asString();
    expiresAt = reply.get("expiresAt").asInt();
  } else {
    // Offline, the lock is taken before load and kept through save, so the load, mint and save run
    // as one step against the file.
    kx::cloud::FileLock lock(config.stateDir, kx::cloud::kStateLockName);
    if (!LockState(lock, config.stateDir, true)) return 1;
    kx::cloud::StateStore store(config.stateDir);
    if (!store.load(err)) {
      std::fprintf(stderr, "kestrix-cloud: %s\n", err.c_str());
      return 1;
    }
    // The organisation is checked here only on the offline path; with a hub, errors come back
    // through ControlReplyOk.
    if (!orgId.empty() && store.findOrg(orgId) == nullptr) {
      std::fprintf(stderr, "kestrix-cloud: unknown organisation %s\n", orgId.c_str());
      return 1;
    }
    // The code is printed only after save succeeds, so a code that never reached the file is never
    // shown.
    const kx::cloud::LinkCode minted = store.mintCode(label, kx::NowUnix(), orgId);
    if (!store.save(err)) {
      std::fprintf(stderr, "kestrix-cloud: %s\n", err.c_str());
      return 1;
    }
    code = minted.code;
    expiresAt = minted.expiresAt;
    std::fprintf(stderr, "note: no running hub, the code was written to %s\n", store.statePath().c_str());
  }

  // Only the code goes to stdout, flushed before the instructions on stderr, so a script can
  // capture the code alone.
  std::printf("%s\n", code.c_str());
  std::fflush(stdout);
  const unsigned port = config.port;
  std::fprintf(stderr,
               "valid until %s (%d min), one use. On the host:\n  KestrixGate.exe cloud link <hub-host>:%u %s\n"
               "  kestrix-gate cloud link <hub-host>:%u %s\n",
               FormatTime(expiresAt).c_str(), kCodeMinutes, port, code.c_str(), port, code.c_str());
  return 0;
}

// Through the hub, unlink also reports whether the gate was connected. The offline path only edits
// the file, and it does not create the state directory, because there must already be state to
// unlink from.
int CmdUnlink(const kx::cloud::HubConfig& config, const std::string& gateId) {
  kx::json::Value request;
  request.set("cmd", "unlink");
  request.set("gateId", gateId);
  kx::json::Value reply;
  std::string err;
  if (ControlRequest(config.stateDir, request, reply, err)) {
    if (!ControlReplyOk(reply, "")) return 1;
    std::printf("gate %s removed%s\n", gateId.c_str(),
                reply.get("wasConnected").asBool() ? " (it was connected and has been told)" : "");
    return 0;
  }

  kx::cloud::FileLock lock(config.stateDir, kx::cloud::kStateLockName);
  if (!LockState(lock, config.stateDir, false)) return 1;
  kx::cloud::StateStore store(config.stateDir);
  if (!store.load(err)) {
    std::fprintf(stderr, "kestrix-cloud: %s\n", err.c_str());
    return 1;
  }
  // Stored ids are lower case and the hub lowers what it is given; do the
  // same so an id typed in capitals finds its gate here too.
  if (store.gates.erase(kx::ToLower(gateId)) == 0) {
    std::fprintf(stderr, "kestrix-cloud: unknown gate %s\n", gateId.c_str());
    return 1;
  }
  if (!store.save(err)) {
    std::fprintf(stderr, "kestrix-cloud: %s\n", err.c_str());
    return 1;
  }
  std::printf("gate %s removed from %s (no running hub; the gate learns it at its next link attempt)\n",
              gateId.c_str(), store.statePath().c_str());
  return 0;
}
