#include "cloud/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "cloud/http/request_parser.h"

namespace kx {
namespace {

constexpr uint64_t kDefaultMaxBody = 262144;
// Room for a burst as large as the connection cap: a client that finds the
// queue full waits for TCP's retry, a second or more, and a thousand
// clients connecting at once outrun even an accept thread that drains the
// queue on every wake-up. The kernel caps it at somaxconn.
constexpr int kListenBacklog = 1024;
// The accept thread re-checks the stop flag and closes parked connections
// past their time limit this often.
constexpr int kSweepMs = 100;
// An idle worker re-checks the stop flag this often; one idle this long
// ends while another worker is idle too.
constexpr int kWorkerWaitMs = 200;
constexpr int64_t kWorkerIdleMs = 10000;
// The epoll tag of the wake-up descriptor; connection ids start at 1.
constexpr uint64_t kWakeId = 0;
// Connection tables, each with its own lock; more than the cores that
// workers run on, so that they seldom meet on one.
constexpr size_t kShards = 16;
// After a failed accept that a readable socket would repeat at once (out of
// descriptors or memory), the accept thread pauses this long instead of
// spinning.
constexpr int kAcceptRetryMs = 50;
constexpr size_t kReadChunk = 4096;
// One poll wait is cut to this; the deadline is checked again after it.
constexpr int64_t kMaxPollMs = 1000000;
// How long stop waits for workers still inside the handler.
constexpr auto kStopWait = std::chrono::milliseconds(10000);
// After a reply that closes the connection, the server sends its FIN and
// reads (and drops) what the client still sends for at most this long and
// this many bytes: closing with unread bytes would reset the connection and
// could destroy the reply before the client has read it.
constexpr int64_t kLingerMs = 1000;
constexpr size_t kLingerBytes = 65536;
constexpr std::string_view kServerErrorBody = R"({"ok":false,"error":"server-error"})";
constexpr const char* kDefaultBind = "0.0.0.0";

std::string ErrnoText(int error) { return std::system_category().message(error); }

// The reason phrase the server uses when the handler left it empty.
const char* ReasonFor(uint16_t status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    default: return "OK";
  }
}

bool IsPrivateV4(const uint8_t a[4]) {
  return a[0] == 10 || a[0] == 127 || a[0] == 0 || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
         (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254) ||
         (a[0] == 100 && (a[1] & 0xC0) == 64);
}

bool IsPrivateAddress(const std::string& text) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return IsPrivateV4(reinterpret_cast<const uint8_t*>(&v4.s_addr));
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    const uint8_t* b = v6.s6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return IsPrivateV4(b + 12);
  }
  return false;
}

std::string DottedV4(const uint8_t* b) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, b, text, sizeof text);
  return text;
}

// The client a request stands for. A forwarded-for list is believed only
// when the TCP peer is a private address (a proxy of ours); the rightmost
// public entry is the first one no proxy of ours could have written.
std::string ClientAddress(const std::string& peer, const std::string& forwardedFor) {
  if (!IsPrivateAddress(peer)) return peer;
  std::vector<std::string> entries;
  size_t start = 0;
  while (start <= forwardedFor.size()) {
    size_t comma = forwardedFor.find(',', start);
    if (comma == std::string::npos) comma = forwardedFor.size();
    std::string piece = Trim(std::string_view(forwardedFor).substr(start, comma - start));
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, piece.c_str(), &v4) == 1) {
      entries.push_back(std::move(piece));
    } else if (inet_pton(AF_INET6, piece.c_str(), &v6) == 1) {
      entries.push_back(IN6_IS_ADDR_V4MAPPED(&v6) ? DottedV4(v6.s6_addr + 12) : std::move(piece));
    }
    start = comma + 1;
  }
  if (entries.empty()) return peer;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!IsPrivateAddress(*it)) return *it;
  }
  return entries.front();
}

struct Peer {
  std::string addr;
  bool loopback = false;
  bool ipv6 = false;
  uint16_t port = 0;
};

Peer ReadPeer(int fd) {
  Peer peer;
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return peer;
  if (storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr.s_addr);
    peer.addr = DottedV4(b);
    peer.loopback = b[0] == 127;
    peer.port = ntohs(in->sin_port);
  } else if (storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    const uint8_t* b = in6->sin6_addr.s6_addr;
    peer.port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      peer.addr = DottedV4(b + 12);
      peer.loopback = b[12] == 127;
    } else {
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(AF_INET6, b, text, sizeof text);
      peer.addr = text;
      peer.loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
      peer.ipv6 = true;
    }
  }
  return peer;
}

// Appends up to kReadChunk bytes, waiting no later than deadline
// (monotonic ms). False when the peer closed, the read failed or the
// deadline passed.
bool ReceiveMore(int fd, std::string& buffer, int64_t deadline) {
  char chunk[kReadChunk];
  for (;;) {
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) return false;
    // A worker is mostly woken because bytes are there: read before waiting.
    const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      buffer.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kMaxPollMs)));
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The whole reply in one buffer, so a small reply leaves in one segment.
// A reply to HEAD announces the body's length but carries no body.
std::string BuildReply(const HttpResponse& res, bool keepAlive, bool withBody) {
  std::string out;
  out.reserve(res.body.size() + 200);
  out += "HTTP/1.1 ";
  out += std::to_string(res.status);
  out += ' ';
  out += res.reason.empty() ? ReasonFor(res.status) : res.reason;
  out += "\r\nContent-Type: ";
  out += res.contentType;
  out += "\r\nContent-Length: ";
  out += std::to_string(res.body.size());
  out += "\r\nConnection: ";
  out += keepAlive ? "keep-alive" : "close";
  out += "\r\n\r\n";
  if (withBody) out += res.body;
  return out;
}

void LingerBeforeClose(int fd) {
  shutdown(fd, SHUT_WR);
  const int64_t deadline = MonotonicMs() + kLingerMs;
  size_t dropped = 0;
  char chunk[kReadChunk];
  while (dropped < kLingerBytes) {
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
}

void CallHandler(const HttpServer::Handler& handler, const HttpRequest& req, HttpResponse& res) {
  auto fail = [&res](const char* what) {
    res.status = 500;
    res.reason.clear();
    res.contentType = "application/json; charset=utf-8";
    res.body = std::string(kServerErrorBody);
    Log(LogLevel::Error, "handler threw: %s", LogSafe(what).c_str());
  };
  try {
    handler(req, res);
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    // No handler of this program throws anything else; a reply still beats
    // ending the process.
    fail("unknown exception");
  }
}

}  // namespace

std::string HttpRequest::header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// One accepted connection and what outlives a single request on it.
struct HttpServer::Conn {
  int fd = -1;
  uint64_t id = 0;  // never reused, so a late event for a closed one is ignored
  Peer peer;
  // Bytes read and not yet consumed; what follows one request in a read is
  // the start of the next.
  std::string buffer;
  bool first = true;  // no request served yet
  // While parked: when it is closed (the first request's limit runs from
  // the accept; later ones wait at most the idle limit for their start).
  int64_t deadline = 0;
};

struct HttpServer::Shared {
  // Connections are spread over shards by id, each with its own lock, so
  // that workers picking up and parking connections rarely wait for each
  // other.
  struct Shard {
    std::mutex mutex;
    // Both guarded by mutex.
    // Sockets of connections a worker is serving.
    std::set<int> connections;
    // Connections waiting for their next request, by id.
    std::map<uint64_t, std::unique_ptr<Conn>> parked;
  };

  ~Shared() {
    if (epollFd >= 0) close(epollFd);
    if (wakeFd >= 0) close(wakeFd);
  }

  Shard& shardOf(uint64_t id) { return shards[id % kShards]; }

  std::atomic<bool> stopping{false};
  Handler handler;
  uint64_t maxBody = kDefaultMaxBody;
  int64_t requestLimitMs = 0;
  int64_t idleLimitMs = 0;
  size_t maxConnections = 0;
  // Parked connections are armed one-shot, so one worker at a time owns a
  // connection; the wake-up descriptor (level-triggered) ends idle waits.
  int epollFd = -1;
  int wakeFd = -1;

  Shard shards[kShards];
  std::atomic<size_t> open{0};  // connections accepted and not yet closed
  uint64_t nextId = 1;          // accept thread only
  std::atomic<size_t> idleWorkers{0};
  std::mutex mutex;
  std::condition_variable idle;  // signalled when a worker ends
  size_t workers = 0;            // guarded by mutex

  // Starts one more worker; false when the thread cannot be made.
  bool addWorker(const std::shared_ptr<Shared>& self);
  // Arms conn for its next request; closes it instead when stopping.
  // Caller holds the lock of conn's shard.
  void park(std::unique_ptr<Conn> conn);
  // Closes a connection's socket; caller holds the lock of its shard (so
  // stop never shuts down a number that has meanwhile been reused).
  void closeConn(int fd);
  // Closes parked connections whose deadline has passed.
  void sweep(int64_t now);
  // Closes the parked connection that has waited longest for its first
  // byte; false when every parked one has been served before.
  bool evictSilent();
  // The body of one worker thread.
  static void workerLoop(std::shared_ptr<Shared> self);
  // Serves requests on conn until it closes or waits for its next request
  // with nothing buffered; true for the latter.
  bool serve(Conn& conn);
};

bool HttpServer::Shared::addWorker(const std::shared_ptr<Shared>& self) {
  std::lock_guard<std::mutex> lock(mutex);
  // Counted idle before it exists: it may take a connection (and count
  // itself busy) before this returns.
  ++idleWorkers;
  try {
    std::thread(&Shared::workerLoop, self).detach();
  } catch (const std::system_error&) {
    --idleWorkers;
    return false;
  }
  ++workers;
  return true;
}

void HttpServer::Shared::park(std::unique_ptr<Conn> conn) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = conn->id;
  const int op = conn->first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (stopping.load() || epoll_ctl(epollFd, op, conn->fd, &ev) != 0) {
    closeConn(conn->fd);
    return;
  }
  const uint64_t id = conn->id;
  shardOf(id).parked.emplace(id, std::move(conn));
}

void HttpServer::Shared::closeConn(int fd) {
  epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  --open;
}

void HttpServer::Shared::sweep(int64_t now) {
  for (Shard& shard : shards) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    for (auto it = shard.parked.begin(); it != shard.parked.end();) {
      if (it->second->deadline > now) {
        ++it;
        continue;
      }
      closeConn(it->second->fd);
      it = shard.parked.erase(it);
    }
  }
}

bool HttpServer::Shared::evictSilent() {
  // Ids grow with every accept, so the oldest has the smallest.
  uint64_t oldest = 0;
  for (Shard& shard : shards) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    for (const auto& [id, conn] : shard.parked) {
      if (!conn->first) continue;
      if (oldest == 0 || id < oldest) oldest = id;
      break;
    }
  }
  if (oldest == 0) return false;
  Shard& shard = shardOf(oldest);
  std::lock_guard<std::mutex> lock(shard.mutex);
  const auto it = shard.parked.find(oldest);
  if (it == shard.parked.end()) return false;  // its first bytes came meanwhile
  closeConn(it->second->fd);
  shard.parked.erase(it);
  return true;
}

void HttpServer::Shared::workerLoop(std::shared_ptr<Shared> self) {
  int64_t lastWork = MonotonicMs();
  for (;;) {
    epoll_event ev{};
    const int n = epoll_wait(self->epollFd, &ev, 1, kWorkerWaitMs);
    bool leave = self->stopping.load();
    if (!leave && n == 0 && MonotonicMs() - lastWork >= kWorkerIdleMs) {
      // A surplus worker leaves, but never the last idle one: taken in one
      // step, so two leaving at once cannot both see the other.
      size_t idleNow = self->idleWorkers.load();
      while (idleNow > 1 && !self->idleWorkers.compare_exchange_weak(idleNow, idleNow - 1)) {
      }
      if (idleNow > 1) {
        std::lock_guard<std::mutex> lock(self->mutex);
        --self->workers;
        self->idle.notify_all();
        return;
      }
    }
    if (leave) {
      std::lock_guard<std::mutex> lock(self->mutex);
      --self->workers;
      --self->idleWorkers;
      self->idle.notify_all();
      return;
    }
    // Copied out: the kernel's event struct is packed, its field unaligned.
    const uint64_t id = ev.data.u64;
    if (n != 1 || id == kWakeId) continue;
    Shard& shard = self->shardOf(id);
    std::unique_ptr<Conn> conn;
    {
      std::lock_guard<std::mutex> lock(shard.mutex);
      const auto it = shard.parked.find(id);
      if (it == shard.parked.end()) continue;  // swept meanwhile
      conn = std::move(it->second);
      shard.parked.erase(it);
      shard.connections.insert(conn->fd);
    }
    // Keep one worker waiting, so a slow handler or client never holds up
    // the other connections. Every other worker then serves a connection of
    // its own, so there are never more than maxConnections + 1.
    if (--self->idleWorkers == 0) self->addWorker(self);
    const bool keep = self->serve(*conn);
    lastWork = MonotonicMs();
    ++self->idleWorkers;
    std::lock_guard<std::mutex> lock(shard.mutex);
    shard.connections.erase(conn->fd);
    if (keep) {
      conn->deadline = lastWork + self->idleLimitMs;
      conn->first = false;
      self->park(std::move(conn));
    } else {
      self->closeConn(conn->fd);
    }
  }
}

bool HttpServer::Shared::serve(Conn& conn) {
  const int fd = conn.fd;
  std::string& buffer = conn.buffer;
  // The first request must be complete within the limit from the accept;
  // a later one within the limit from its first byte, which has just come.
  int64_t deadline = conn.first ? conn.deadline : MonotonicMs() + requestLimitMs;
  if (conn.first) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A client that stops reading must not hold a blocked send for ever.
    timeval sendLimit{};
    sendLimit.tv_sec = static_cast<time_t>(requestLimitMs / 1000);
    sendLimit.tv_usec = static_cast<suseconds_t>(requestLimitMs % 1000 * 1000);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    conn.peer = ReadPeer(fd);
  }
  const Peer& peer = conn.peer;

  size_t searched = 0;  // buffer bytes already known to hold no blank line
  while (!stopping.load()) {
    HttpRequestHead head;
    HttpHeadStatus status;
    for (;;) {
      status = ParseHttpRequestHead(buffer, maxBody, head, searched > 3 ? searched - 3 : 0);
      if (status != HttpHeadStatus::NeedMore) break;
      searched = buffer.size();
      if (!ReceiveMore(fd, buffer, deadline)) break;
    }
    if (status == HttpHeadStatus::BadRequest) {
      HttpResponse res;
      res.status = 400;
      res.reason.clear();
      if (SendAll(fd, BuildReply(res, false, true))) LingerBeforeClose(fd);
      return false;
    }
    if (status != HttpHeadStatus::Parsed) return false;
    while (buffer.size() - head.headBytes < head.contentLength) {
      if (!ReceiveMore(fd, buffer, deadline)) return false;
    }

    HttpRequest req;
    req.method = Utf8ToWide(head.method);
    req.path = Utf8ToWide(std::string_view(head.target).substr(0, head.target.find('?')));
    req.body = buffer.substr(head.headBytes, head.contentLength);
    buffer.erase(0, head.headBytes + head.contentLength);
    searched = 0;
    req.headers = std::move(head.headers);
    req.port = peer.port;
    req.peerAddr = peer.addr;
    const std::string forwardedFor = req.header("x-forwarded-for");
    if (forwardedFor.empty()) {
      req.clientAddr = peer.addr;
      req.loopback = peer.loopback;
      req.ipv6 = peer.ipv6;
    } else {
      req.clientAddr = ClientAddress(peer.addr, forwardedFor);
      req.loopback = req.clientAddr == "127.0.0.1" || req.clientAddr == "::1";
      req.ipv6 = req.clientAddr.find(':') != std::string::npos;
    }

    HttpResponse res;
    CallHandler(handler, req, res);
    if (!SendAll(fd, BuildReply(res, head.keepAlive, head.method != "HEAD"))) return false;
    if (!head.keepAlive) {
      LingerBeforeClose(fd);
      return false;
    }
    // Nothing more buffered: the next request may be long in coming, so
    // the connection waits parked rather than holding this worker.
    if (buffer.empty()) return true;
    deadline = MonotonicMs() + requestLimitMs;
  }
  return false;
}

HttpServer::HttpServer() : shared(std::make_shared<Shared>()) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(uint16_t port, Handler handler, std::string& errorText, uint64_t maxBody) {
  if (running.load()) {
    errorText = "already running";
    return false;
  }
  // Threads of an earlier run that outlived stop keep the old state.
  shared = std::make_shared<Shared>();
  shared->handler = std::move(handler);
  shared->maxBody = maxBody;
  shared->requestLimitMs = requestLimitMs;
  shared->idleLimitMs = idleLimitMs;
  shared->maxConnections = maxConnections;

  // Non-blocking, so the accept thread's drain of the queue ends at EAGAIN;
  // accepted sockets do not inherit it and stay blocking.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    errorText = "socket: " + ErrnoText(errno);
    return false;
  }
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

  const char* env = std::getenv("QUORLEDGER_BIND");
  const std::string bindText = env != nullptr && *env != '\0' ? env : kDefaultBind;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, bindText.c_str(), &addr.sin_addr) != 1) addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    errorText = "bind " + bindText + ":" + std::to_string(port) + ": " + ErrnoText(errno);
    close(fd);
    return false;
  }
  if (listen(fd, kListenBacklog) != 0) {
    errorText = "listen: " + ErrnoText(errno);
    close(fd);
    return false;
  }
  shared->epollFd = epoll_create1(EPOLL_CLOEXEC);
  shared->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeId;
  // No worker runs yet, so nothing else uses these descriptors.
  auto fail = [this, fd, &errorText](std::string text) {
    errorText = std::move(text);
    close(fd);
    for (int* own : {&shared->epollFd, &shared->wakeFd}) {
      if (*own >= 0) close(*own);
      *own = -1;
    }
    return false;
  };
  if (shared->epollFd < 0 || shared->wakeFd < 0 ||
      epoll_ctl(shared->epollFd, EPOLL_CTL_ADD, shared->wakeFd, &wake) != 0) {
    return fail("epoll: " + ErrnoText(errno));
  }
  if (!shared->addWorker(shared)) return fail("thread: " + ErrnoText(errno));
  listenFd = fd;
  shared->stopping = false;
  running = true;
  try {
    acceptThread = std::thread(&HttpServer::acceptLoop, this);
  } catch (const std::system_error& e) {
    running = false;
    shared->stopping = true;
    eventfd_write(shared->wakeFd, 1);
    close(listenFd);
    listenFd = -1;
    errorText = std::string("thread: ") + e.what();
    return false;
  }
  return true;
}

void HttpServer::stop() {
  if (!running.exchange(false)) return;
  shared->stopping = true;
  // Shutting the listening socket down wakes the accept thread's poll at
  // once; it is closed only after that thread has ended, so its number
  // cannot be reused under it.
  if (listenFd >= 0) shutdown(listenFd, SHUT_RDWR);
  if (acceptThread.joinable()) acceptThread.join();
  if (listenFd >= 0) {
    close(listenFd);
    listenFd = -1;
  }

  // A worker blocked in a receive or a send returns at once; one inside the
  // handler ends after the handler's reply fails to go out. Idle workers
  // wake on the wake-up descriptor.
  size_t busy = 0;
  for (Shared::Shard& shard : shared->shards) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    for (auto& [id, conn] : shard.parked) shared->closeConn(conn->fd);
    shard.parked.clear();
    for (int fd : shard.connections) shutdown(fd, SHUT_RDWR);
    busy += shard.connections.size();
  }
  eventfd_write(shared->wakeFd, 1);
  std::unique_lock<std::mutex> lock(shared->mutex);
  if (!shared->idle.wait_for(lock, kStopWait, [this] { return shared->workers == 0; })) {
    Log(LogLevel::Warn, "http server: %zu connection threads still busy at stop", busy);
  }
}

void HttpServer::acceptLoop() {
  int64_t nextSweep = MonotonicMs() + kSweepMs;
  while (!shared->stopping.load()) {
    pollfd p{listenFd, POLLIN, 0};
    const int ready = poll(&p, 1, kSweepMs);
    const int64_t now = MonotonicMs();
    if (now >= nextSweep) {
      shared->sweep(now);
      nextSweep = now + kSweepMs;
    }
    if (ready <= 0) continue;
    // Take every connection already queued: a burst of clients larger than
    // the backlog would otherwise overflow the kernel's queue and wait for
    // TCP's retry, seconds later.
    while (!shared->stopping.load()) {
      const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // A client that gave up while queued, or a signal: the rest of the
        // queue is still there.
        if (errno == ECONNABORTED || errno == EPROTO || errno == EINTR) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          poll(nullptr, 0, kAcceptRetryMs);
        }
        break;  // the queue is empty (EAGAIN), or wait for the next wake-up
      }
      if (!adopt(fd)) return;
    }
  }
}

bool HttpServer::adopt(int fd) {
  if (shared->stopping.load()) {
    close(fd);
    return false;
  }
  // Each connection costs a descriptor and, while served, a thread: past
  // the cap a connection that never said anything makes room, else the
  // newcomer goes, so idle clients can neither take the cabinet down nor
  // lock its operators out.
  if (shared->open.load() >= shared->maxConnections && !shared->evictSilent()) {
    close(fd);
    return true;
  }
  ++shared->open;
  auto conn = std::make_unique<Conn>();
  conn->fd = fd;
  conn->id = shared->nextId++;
  conn->deadline = MonotonicMs() + shared->requestLimitMs;
  // Parked until its first bytes come; a worker then reads the request.
  Shared::Shard& shard = shared->shardOf(conn->id);
  std::lock_guard<std::mutex> lock(shard.mutex);
  shared->park(std::move(conn));
  return true;
}

}  // namespace kx
