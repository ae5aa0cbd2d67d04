// Client side of the hub's control socket, the status command and the time
// format of every command-line table.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "cloud/cli/cli.h"
#include "cloud/hub/hub.h"

namespace {

// The time-out applies to each send and each recv call on its own, so a reply that arrives in
// small pieces can take longer than 5 s in total.
constexpr int kControlTimeoutSeconds = 5;
// The reply line may span several chunks. They are appended until a newline appears.
constexpr size_t kReceiveChunk = 4096;

// Closes the descriptor when the exchange ends, whichever way.
struct FdCloser {
  // The descriptor is negative when socket() failed, and the destructor then closes nothing.
  // Because of this, none of the early returns needs its own close.
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

bool ControlRequest(const std::string& stateDir, const kx::json::Value& request, kx::json::Value& reply,
                    std::string& err) {
  const std::string path = kx::cloud::ControlSocketPath(stateDir);
  // An empty path is taken to mean the state directory is too long for a socket address.
  if (path.empty()) {
    err = "state directory path too long";
    return false;
  }
  FdCloser sock{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) {
    err = std::strerror(errno);
    return false;
  }
  // The address is zero-initialised, so the bytes after the copied path are NUL and the path needs
  // no terminator of its own.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    err = std::string(std::strerror(errno)) + " (" + path + ")";
    return false;
  }
  // A hub that hangs must not hang the operator's command.
  timeval timeout{kControlTimeoutSeconds, 0};
  setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

  // dump(-1) gives compact JSON, so the single appended newline ends the request. The hub reads
  // the request as one line.
  const std::string line = request.dump(-1) + "\n";
  for (size_t sent = 0; sent < line.size();) {
    // MSG_NOSIGNAL makes a socket the hub has closed return an error here instead of raising
    // SIGPIPE, which would end the command. A partial send continues from `sent`.
    const ssize_t n = send(sock.fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      err = "send";
      return false;
    }
    sent += static_cast<size_t>(n);
  }

  std::string buffer;
  char chunk[kReceiveChunk];
  // The loop reads until a newline arrives. End of stream, an error or the receive time-out stops
  // it early, and whatever has arrived is then parsed.
  while (buffer.find('\n') == std::string::npos) {
    const ssize_t n = recv(sock.fd, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  const size_t newline = buffer.find('\n');
  // Everything after the first newline is dropped. Without a newline the whole buffer is parsed,
  // and it fails unless it is complete JSON.
  if (newline != std::string::npos) buffer.resize(newline);

  kx::json::Value parsed;
  if (!kx::json::Parse(buffer, parsed)) {
    err = "malformed reply";
    return false;
  }
  // reply is written only here, so every failure leaves the caller's value unchanged.
  reply = std::move(parsed);
  return true;
}

bool ControlReplyOk(const kx::json::Value& reply, const char* fallback) {
  if (reply.get("ok").asBool()) return true;
  std::fprintf(stderr, "kestrix-cloud: %s\n", reply.get("error").asString(fallback).c_str());
  return false;
}

std::string FormatTime(int64_t unixSeconds) {
  // A value of zero or below means the time is not set. For example, FormatTime(0) gives "-".
  if (unixSeconds <= 0) return "-";
  return kx::WideToUtf8(kx::FormatDateTimeW(unixSeconds));
}

int CmdStatus(const kx::cloud::HubConfig& config) {
  kx::json::Value request;
  request.set("cmd", "status");
  kx::json::Value reply;
  std::string err;
  // Status has no fallback to state.json. Any failure to reach the hub gives exit status 1 after
  // the reason.
  if (!ControlRequest(config.stateDir, request, reply, err)) {
    std::fprintf(stderr, "kestrix-cloud: no running hub: %s\n", err.c_str());
    return 1;
  }
  if (!ControlReplyOk(reply, kHubRefused)) return 1;
  const kx::json::Value& links = reply.get("links");
  const kx::json::Value& tickets = reply.get("tickets");
  std::printf("hub '%s' on TCP %d, gates *.%s\n", reply.get("hub").asString().c_str(),
              static_cast<int>(reply.get("port").asInt()), reply.get("domainSuffix").asString().c_str());
  std::printf("linked gates %lld, live links %zu, streams %lld, tickets %zu, connections %lld, pending codes %lld\n",
              static_cast<long long>(reply.get("gates").asInt()), links.size(),
              static_cast<long long>(reply.get("streams").asInt()), tickets.size(),
              static_cast<long long>(reply.get("connections").asInt()),
              static_cast<long long>(reply.get("codes").asInt()));
  // links and tickets are first counted with size() for the summary line, then listed one per line
  // here.
  for (size_t i = 0; i < links.size(); ++i) {
    const kx::json::Value& l = links.at(i);
    std::printf("  link %s  %s (%s %s)  from %s  since %s  streams %lld  silent %lld ms\n",
                l.get("gateId").asString().c_str(), l.get("machine").asString().c_str(),
                l.get("platform").asString().c_str(), l.get("version").asString().c_str(),
                l.get("peer").asString().c_str(), FormatTime(l.get("since").asInt()).c_str(),
                static_cast<long long>(l.get("streams").asInt()), static_cast<long long>(l.get("silentMs").asInt()));
  }
  for (size_t i = 0; i < tickets.size(); ++i) {
    const kx::json::Value& t = tickets.at(i);
    std::printf("  ticket %s  gate %s  expires in %lld s, used %lld of %d\n", t.get("id").asString().c_str(),
                t.get("gateId").asString().c_str(), static_cast<long long>(t.get("expiresIn").asInt()),
                static_cast<long long>(t.get("uses").asInt()), kx::cloud::kMaxTicketUses);
  }
  const kx::json::Value& c = reply.get("counters");
  auto n = [&c](const char* key) { return static_cast<long long>(c.get(key).asInt()); };
  std::printf(
      "counters: accepted %lld, https %lld (refused %lld), tunnels %lld (refused %lld), handshakes ok %lld / failed "
      "%lld / rate-limited %lld, claims %lld (failed %lld), junk %lld, %.1f MB to gates, %.1f MB from gates\n",
      n("accepted"), n("tlsRouted"), n("tlsRefused"), n("tunnels"), n("tunnelsRefused"), n("handshakesOk"),
      n("handshakesFailed"), n("refusedRate"), n("claims"), n("claimsFailed"), n("junk"),
      c.get("bytesToGates").asDouble() / 1000000.0, c.get("bytesFromGates").asDouble() / 1000000.0);
  return 0;
}
