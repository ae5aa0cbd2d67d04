// The hub's life cycle: start with its listeners, the epoll loop, stop,
// destruction, accepting connections, saving the store and the counters.

#include "cloud/hub/hub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/crypto.h"
#include "base/error.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/state/store.h"

namespace kx::cloud {

namespace {

// The loop waits at most this long, or less when the timer, an accept rest or a drain is due
// sooner.
constexpr int kPollWaitMs = 500;
constexpr uint32_t kIn = EPOLLIN;
constexpr uint32_t kOut = EPOLLOUT;
// Caps the accepts in one call, so one burst of connections cannot hold the loop for long.
constexpr int kAcceptsPerCall = 64;
constexpr int kListenBacklog = 256;
constexpr int kControlBacklog = 16;

// The strerror text must be taken right after the failing call, before another call can change
// errno.
std::string Errno() { return std::strerror(errno); }

// The address text of a public connection (dotted IPv4, also for mapped
// IPv6 peers; IPv6 text; "local") and its port.
void PeerAddress(const sockaddr_storage& addr, std::string& ip, uint16_t& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
    ip = text;
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof(text));
    } else {
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
    }
    ip = text;
    port = ntohs(a->sin6_port);
  } else {
    ip = "local";
    port = 0;
  }
}

}  // namespace

// The path must leave room for the terminating NUL in sun_path.
static_assert(kMaxControlSocketPath == sizeof(sockaddr_un::sun_path) - 1);

// Returns an empty string when the path would not fit, which listenControl treats as an error.
std::string ControlSocketPath(const std::string& stateDir) {
  std::string path = WideToUtf8(JoinPath(Utf8ToWide(stateDir), L"control.sock"));
  return path.size() > kMaxControlSocketPath ? std::string() : path;
}

// Wipes a ticket's secret whenever a Ticket is destroyed.
Hub::Ticket::~Ticket() { SecureClear(secret); }

Hub::Hub() = default;

// Stops first, then closes every connection and every descriptor the hub opened, setting each to
// -1, and removes the control socket file only if this hub bound it.
Hub::~Hub() {
  stop();
  std::lock_guard<std::mutex> guard(lock);
  for (auto& [fd, conn] : conns) ::close(fd);
  conns.clear();
  tails.clear();
  for (int* fd : {&tcpFd, &controlFd, &wakeRead, &wakeWrite, &epollFd_, &spareFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (!controlPath.empty()) ::unlink(controlPath.c_str());
}

// Setup runs in a fixed order: configuration, state directory, store load, the pipe, epoll,
// listeners and registration. It stops at the first failure with err set, and the destructor
// closes whatever had already been opened. The store is loaded under the lock.
bool Hub::start(const HubConfig& cfg, std::string& err) {
  config = cfg;
  if (!config.validate(err)) return false;
  if (!EnsureDirectory(Utf8ToWide(config.stateDir))) {
    err = "cannot create " + config.stateDir;
    return false;
  }
  std::lock_guard<std::mutex> guard(lock);
  store = std::make_unique<StateStore>(config.stateDir);
  if (!store->load(err)) return false;
  // Link codes that are already expired are removed before any claim can look them up.
  store->purgeExpiredCodes(NowUnix());
  addressCap_ = AddressCap(maxUnroutedPerAddress, unroutedLogEveryMs);

  int pipeFds[2];
  // A non-blocking pipe keeps wake() from ever blocking, and lets the read loop that drains the
  // pipe end once it is empty.
  if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
    err = "pipe: " + Errno();
    return false;
  }
  wakeRead = pipeFds[0];
  wakeWrite = pipeFds[1];
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) {
    err = "epoll: " + Errno();
    return false;
  }
  if (!listenTcp(err) || !listenControl(err)) return false;
  // Without it accept can only rest when descriptors run out.
  spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The listeners start with no interest; the first pass turns it on.
  for (int fd : {wakeRead, tcpFd, controlFd}) {
    epoll_event event{};
    // Only the wake pipe is registered with read interest. Interest on the listeners is turned on
    // by syncListeners in run.
    event.events = fd == wakeRead ? kIn : 0;
    event.data.fd = fd;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) {
      err = "epoll: " + Errno();
      return false;
    }
  }
  lastTickMs = lastSaveMs = MonotonicMs();
  Log(LogLevel::Info, "hub '%s': listening on TCP %u, gates *.%s, %zu linked, state %s",
      config.hub.c_str(), unsigned(boundPort), config.domainSuffix.c_str(), store->gates.size(),
      store->statePath().c_str());
  return true;
}

// A configured bind must be an IPv4 or IPv6 literal. Without one, a dual-stack IPv6 socket is
// tried first, with IPv4 as the fallback where IPv6 cannot be opened. boundPort reports the port
// actually bound, so a configured port of 0 yields the port the kernel chose.
bool Hub::listenTcp(std::string& err) {
  int fd = -1;
  if (!config.bind.empty()) {
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET, config.bind.c_str(), &v4.sin_addr) == 1) {
      v4.sin_family = AF_INET;
      v4.sin_port = htons(config.port);
      fd = openListener(AF_INET, &v4, sizeof(v4), err);
    } else if (::inet_pton(AF_INET6, config.bind.c_str(), &v6.sin6_addr) == 1) {
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(config.port);
      fd = openListener(AF_INET6, &v6, sizeof(v6), err);
    } else {
      err = "bind is not an IP literal: " + config.bind;
      return false;
    }
  } else {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_any;
    v6.sin6_port = htons(config.port);
    fd = openListener(AF_INET6, &v6, sizeof(v6), err);
    if (fd < 0) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_ANY);
      v4.sin_port = htons(config.port);
      fd = openListener(AF_INET, &v4, sizeof(v4), err);
    }
  }
  if (fd < 0) return false;
  tcpFd = fd;
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  boundPort = config.port;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    if (bound.ss_family == AF_INET) {
      boundPort = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    } else if (bound.ss_family == AF_INET6) {
      boundPort = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    }
  }
  return true;
}

// Returns a non-blocking listening descriptor, or -1 with err set and the socket closed.
int Hub::openListener(int family, const void* address, size_t addressLength, std::string& err) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = "socket: " + Errno();
    return -1;
  }
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // One socket takes IPv4 (as mapped addresses) and IPv6.
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  if (::bind(fd, static_cast<const sockaddr*>(address), socklen_t(addressLength)) != 0 ||
      ::listen(fd, kListenBacklog) != 0) {
    err = "bind/listen on port " + std::to_string(config.port) + ": " + Errno();
    ::close(fd);
    return -1;
  }
  return fd;
}

// The socket lives in the state directory. Mode 0660 lets the owner and the group connect, and the
// descriptor is non-blocking like the TCP listener.
bool Hub::listenControl(std::string& err) {
  std::string path = ControlSocketPath(config.stateDir);
  if (path.empty()) {
    err = "the state directory path is too long for a Unix socket";
    return false;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = "unix socket: " + Errno();
    return false;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zero-filled and the path length checked, so sun_path stays NUL-terminated.
  std::memcpy(addr.sun_path, path.data(), path.size());
  // A socket file left by a run that crashed would make bind fail.
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd, kControlBacklog) != 0) {
    err = "bind " + path + ": " + Errno();
    ::close(fd);
    return false;
  }
  // Remembered only once bound, so the destructor never removes a file this
  // hub did not create.
  controlPath = path;
  ::chmod(path.c_str(), 0660);
  controlFd = fd;
  return true;
}

// Each pass works in three stages: under the lock it plans the wait, turns listener interest on or
// off and syncs connection interest; it then waits in epoll without the lock, so other threads can
// queue output; and it handles events, the timer and reaping under the lock again. On exit the
// store is saved if it is dirty.
void Hub::run() {
  std::vector<epoll_event> events;
  std::vector<std::pair<int, uint32_t>> ready;
  while (!stopRequested.load()) {
    int waitMs = kPollWaitMs;
    bool tcpDrain = false, controlDrain = false;
    {
      std::lock_guard<std::mutex> guard(lock);
      // A timer period shorter than the wait shortens it; a period of 0 or less waits 1 ms.
      if (timerEveryMs < waitMs) waitMs = timerEveryMs > 0 ? timerEveryMs : 1;
      const int64_t passMs = MonotonicMs();
      const int64_t restLeft = acceptRestUntilMs_ - passMs;
      const bool resting = restLeft > 0;
      if (resting && restLeft < waitMs) waitMs = int(restLeft);
      // Control connections have a budget of their own, so that an operator
      // still reaches a hub whose public table is full.
      const size_t publicConns = conns.size() - controlConns_;
      const bool tcpFull = publicConns >= maxConns;
      const bool controlFull = controlConns_ >= maxControlConns;
      // Listeners stop taking connections while accepts are resting or while their table is full.
      syncListeners(!resting && !tcpFull, !resting && !controlFull);
      tcpDrain = !resting && drainDue(tcpFull, tcpDrainAtMs_, passMs, waitMs);
      controlDrain = !resting && drainDue(controlFull, controlDrainAtMs_, passMs, waitMs);
      // Other threads may have queued output since the last pass.
      syncInterest();
      // Room for every registered descriptor: all that are ready are handled
      // in this pass, in descriptor order.
      if (events.size() < conns.size() + 3) events.resize(conns.size() + 3);
    }
    int count = ::epoll_wait(epollFd_, events.data(), int(events.size()), waitMs);
    std::lock_guard<std::mutex> guard(lock);
    int64_t now = MonotonicMs();
    // Connections past a full table are answered, not left in the queue.
    if (tcpDrain) acceptAll(tcpFd, false);
    if (controlDrain) acceptAll(controlFd, true);
    if (count > 0) {
      bool wakeReady = false, tcpReady = false, controlReady = false;
      ready.clear();
      for (int i = 0; i < count; ++i) {
        const int fd = events[size_t(i)].data.fd;
        const uint32_t got = events[size_t(i)].events;
        if (fd == wakeRead) {
          wakeReady = (got & kIn) != 0;
        } else if (fd == tcpFd) {
          tcpReady = (got & kIn) != 0;
        } else if (fd == controlFd) {
          controlReady = (got & kIn) != 0;
        } else {
          ready.emplace_back(fd, got);
        }
      }
      if (wakeReady) {
        char sink[64];
        // Every pending wake byte is read, so the pipe stops reporting ready.
        while (::read(wakeRead, sink, sizeof(sink)) > 0) {
        }
      }
      if (tcpReady) acceptAll(tcpFd, false);
      if (controlReady) acceptAll(controlFd, true);
      // Sorted by descriptor, so connections are served in descriptor order.
      std::sort(ready.begin(), ready.end());
      for (const auto& [fd, got] : ready) {
        auto it = conns.find(fd);
        // A connection closed earlier in this pass, for example a replaced link, is skipped.
        if (it == conns.end() || it->second->closed) continue;
        Conn* conn = it->second.get();
        // Touched connections have their epoll interest recomputed at the next sync.
        touch(conn);
        // A crypto-library failure costs this connection, not the hub.
        try {
          if (got & kIn) {
            onReadable(conn);
            if (conn->closed) continue;
          }
          if (got & kOut) {
            flush(conn);
            if (conn->closed) continue;
          }
          if (got & EPOLLERR) {
            closeConn(conn, "socket error");
          } else if ((got & EPOLLHUP) && !(got & kIn)) {
            closeConn(conn, "hung up");
          }
        } catch (const kx::Error& e) {
          Log(LogLevel::Error, "connection from %s: %s", conn->peer.c_str(), e.what());
          closeConn(conn, "internal error");
        }
      }
    }
    if (now - lastTickMs >= timerEveryMs) {
      lastTickMs = now;
      onTimer(now);
    }
    // Runs every pass, so connections closed during it are released before the next wait.
    reap();
  }
  std::lock_guard<std::mutex> guard(lock);
  if (dirty) saveState();
}

// Read interest is dropped while the connection drains, or while an Https or Tunnel client's
// stream has kMaxWaitingClientBytes or more waiting, which pauses that client. Write interest is
// kept only while output is unsent.
uint32_t Hub::WantedEvents(const Conn* conn) {
  uint32_t events = 0;
  const bool paused = (conn->kind == ConnKind::Https || conn->kind == ConnKind::Tunnel) &&
                      conn->stream && conn->stream->waiting() >= kMaxWaitingClientBytes;
  if (!conn->draining && !paused) events |= kIn;
  if (conn->unsent() > 0) events |= kOut;
  return events;
}

// The flag keeps each connection in touched_ at most once between syncs.
void Hub::touch(Conn* conn) {
  if (conn->touched) return;
  conn->touched = true;
  touched_.push_back(conn);
}

// Skips the system call when nothing changed. registered is updated only when the change succeeds,
// so a failed change is retried on the next sync.
void Hub::setInterest(int fd, uint32_t& registered, uint32_t wanted) {
  if (registered == wanted) return;
  epoll_event event{};
  event.events = wanted;
  event.data.fd = fd;
  // Only a descriptor that is not in the set can fail here, and every one
  // is added at accept and removed only when reaped.
  if (::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &event) == 0) registered = wanted;
}

void Hub::syncListeners(bool acceptTcp, bool acceptControl) {
  setInterest(tcpFd, tcpInterest_, acceptTcp ? kIn : 0);
  setInterest(controlFd, controlInterest_, acceptControl ? kIn : 0);
}

void Hub::syncInterest() {
  // Closed ones are still owned here: reaping comes after this, never
  // between a touch and it.
  for (Conn* conn : touched_) {
    conn->touched = false;
    if (!conn->closed) setInterest(conn->fd, conn->interest, WantedEvents(conn));
  }
  touched_.clear();
}

// New, Handshaking and Claim connections are not yet routed and count against the per-address cap.
bool Hub::Unrouted(ConnKind kind) {
  return kind == ConnKind::New || kind == ConnKind::Handshaking || kind == ConnKind::Claim;
}

void Hub::setKind(Conn* conn, ConnKind kind) {
  // The cap slot is released only on the first move from an unrouted kind to a routed one.
  if (Unrouted(conn->kind) && !Unrouted(kind)) addressCap_.release(conn->ip);
  conn->kind = kind;
}

// Erasing from conns destroys the Conn, which is why syncInterest must empty touched_ first.
// Closed control connections give back their slot in the control budget. Tail entries whose link
// is null are removed.
void Hub::reap() {
  // The touched list must not outlive the Conns it points at.
  syncInterest();
  for (Conn* conn : closed_) {
    const int fd = conn->fd;
    if (conn->kind == ConnKind::Control) --controlConns_;
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns.erase(fd);
  }
  closed_.clear();
  for (auto it = tails.begin(); it != tails.end();) {
    if ((*it)->link == nullptr) {
      it = tails.erase(it);
    } else {
      ++it;
    }
  }
}

void Hub::stop() {
  // stop may be called from another thread. The wake makes a waiting epoll_wait return at once
  // instead of after up to kPollWaitMs.
  stopRequested.exchange(true);
  wake();
}

void Hub::wake() {
  if (wakeWrite >= 0) {
    const uint8_t byte = 0x01;
    // The result is ignored: if the pipe is full, a wake is already pending.
    [[maybe_unused]] ssize_t ignored = ::write(wakeWrite, &byte, 1);
  }
}

// Applies the per-address cap at accept. Only the RefuseAndLog verdict writes a log line, so
// repeated refusals from one address are not each logged.
bool Hub::admitFrom(const std::string& ip) {
  const int64_t now = MonotonicMs();
  switch (addressCap_.admit(ip, now)) {
    case AddressCap::Verdict::Admit:
      return true;
    case AddressCap::Verdict::RefuseAndLog:
      Log(LogLevel::Warn,
          "connection from %s refused: %zu connections from this address wait to be routed "
          "or linked",
          ip.c_str(), addressCap_.limit());
      return false;
    case AddressCap::Verdict::Refuse:
      return false;
  }
  return false;
}

// While the table is full, a drain comes due every fullWaitMs. With fullWaitMs 1000 and fullness
// first seen at 5000, the drain falls at 6000; the wait shrinks toward it, and at 6000 the next
// one is set for 7000 and the wait becomes 0. When the table is no longer full, the timer is
// reset.
bool Hub::drainDue(bool full, int64_t& drainAtMs, int64_t now, int& waitMs) {
  if (!full) {
    drainAtMs = 0;
    return false;
  }
  if (drainAtMs == 0) drainAtMs = now + fullWaitMs;
  const int64_t left = drainAtMs - now;
  if (left <= 0) {
    drainAtMs = now + fullWaitMs;
    waitMs = 0;  // the drain follows the wait
    return true;
  }
  if (left < waitMs) waitMs = int(left);
  return false;
}

void Hub::refuseFull(int fd, bool control, const sockaddr_storage& addr) {
  const int64_t now = MonotonicMs();
  int64_t& logged = control ? controlFullLoggedMs_ : tcpFullLoggedMs_;
  // A negative time means nothing was logged yet. After that, at most one line is written per
  // fullLogEveryMs for each listener.
  const bool logNow = logged < 0 || now - logged >= fullLogEveryMs;
  if (logNow) logged = now;
  // The line goes before the close it explains.
  if (logNow && control) {
    Log(LogLevel::Warn, "control connection refused: the control table is full (%zu)",
        maxControlConns);
  } else if (logNow) {
    std::string ip;
    uint16_t port = 0;
    PeerAddress(addr, ip, port);
    Log(LogLevel::Warn, "connection from %s refused: the connection table is full (%zu)",
        ip.c_str(), maxConns);
  }
  ::close(fd);
}

// Frees the spare descriptor so that accept can succeed, then accepts and closes up to
// kAcceptsPerCall queued connections. It reopens the spare afterwards so the next shortage can do
// the same.
void Hub::shedQueue(int listenFd) {
  if (spareFd_ >= 0) {
    ::close(spareFd_);
    // The one descriptor freed serves each accept in turn.
    for (int i = 0; i < kAcceptsPerCall; ++i) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      ::close(fd);
    }
  }
  // Another thread may have taken the slot meanwhile; then the next pass
  // that runs out tries again.
  spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Accepts up to kAcceptsPerCall connections from one listener and registers each with read
// interest. Control connections take the address "local" and their own budget. Public ones pass
// the per-address cap and get TCP_NODELAY. Descriptor exhaustion starts a rest of acceptBackoffMs.
void Hub::acceptAll(int listenFd, bool control) {
  // Both listeners may be readable in the pass that ran out: one line.
  if (MonotonicMs() < acceptRestUntilMs_) return;
  for (int i = 0; i < kAcceptsPerCall; ++i) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        // The pending connection stays readable: polling it again at once
        // would spin and log on every pass.
        acceptRestUntilMs_ = MonotonicMs() + acceptBackoffMs;
        Log(LogLevel::Warn, "accept: out of descriptors");
        shedQueue(listenFd);
      }
      return;
    }
    // Checked before each accept, since the counts grow inside this loop.
    if (control ? controlConns_ >= maxControlConns : conns.size() - controlConns_ >= maxConns) {
      refuseFull(fd, control, addr);
      // More may wait than one call takes: drain again next pass.
      if (i + 1 == kAcceptsPerCall) (control ? controlDrainAtMs_ : tcpDrainAtMs_) = MonotonicMs();
      continue;
    }
    epoll_event event{};
    event.events = kIn;
    event.data.fd = fd;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event) != 0) {
      Log(LogLevel::Warn, "accept: cannot watch a connection: %s", Errno().c_str());
      ::close(fd);
      continue;
    }
    auto conn = std::make_unique<Conn>();
    conn->interest = kIn;
    if (control) {
      conn->kind = ConnKind::Control;
      conn->ip = "local";
      conn->peer = "control";
      ++controlConns_;
    } else {
      PeerAddress(addr, conn->ip, conn->port);
      if (!admitFrom(conn->ip)) {
        ::close(fd);
        continue;
      }
      conn->kind = ConnKind::New;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      conn->peer = conn->ip + ":" + std::to_string(conn->port);
      ++counters.accepted;
    }
    conn->fd = fd;
    conn->acceptedMs = conn->lastReadMs = MonotonicMs();
    conns[fd] = std::move(conn);
  }
}

// With saveNow the store is written at once; otherwise it is written by a later save.
void Hub::markDirty(bool saveNow) {
  dirty = true;
  if (saveNow) saveState();
}

// On failure, dirty stays set and the error is kept in saveError_; success clears both and records
// the save time.
bool Hub::saveState() {
  if (!store) return false;
  std::string err;
  if (store->save(err)) {
    dirty = false;
    lastSaveMs = MonotonicMs();
    saveError_.clear();
    return true;
  }
  Log(LogLevel::Error, "state not saved: %s", err.c_str());
  saveError_ = std::move(err);
  return false;
}

// Takes the lock, so with a non-recursive std::mutex it must not be called while the lock is
// already held. Only links that are open and have a Link count toward links and streams.
HubStats Hub::snapshot() {
  std::lock_guard<std::mutex> guard(lock);
  HubStats stats;
  stats.counters = counters;
  stats.connections = conns.size();
  for (auto& [gateId, conn] : links) {
    if (conn->closed || !conn->link) continue;
    ++stats.links;
    stats.streams += conn->link->streams.size();
  }
  stats.tickets = tickets.size();
  return stats;
}

// Byte totals are shown in decimal megabytes (divided by 1e6). The call goes through snapshot, so
// the lock must not be held by the caller.
void Hub::logStats() {
  HubStats s = snapshot();
  const HubCounters& c = s.counters;
  Log(LogLevel::Info,
      "links %zu, streams %zu, tickets %zu, connections %zu | accepted %llu, https %llu (refused "
      "%llu), tunnels %llu (refused %llu), handshakes ok %llu / failed %llu / rate-limited %llu, "
      "claims %llu, junk %llu | %.1f MB to gates, %.1f MB from gates",
      s.links, s.streams, s.tickets, s.connections, (unsigned long long)c.accepted,
      (unsigned long long)c.tlsRouted, (unsigned long long)c.tlsRefused,
      (unsigned long long)c.tunnels, (unsigned long long)c.tunnelsRefused,
      (unsigned long long)c.handshakesOk, (unsigned long long)c.handshakesFailed,
      (unsigned long long)c.refusedRate, (unsigned long long)c.claims,
      (unsigned long long)c.junk, double(c.bytesToGates) / 1e6, double(c.bytesFromGates) / 1e6);
}

}  // namespace kx::cloud
