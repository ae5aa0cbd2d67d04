#include "cloud/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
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
// The accept thread closes parked connections past their time limit this
// often, so a connection closes at most this long after its limit.
constexpr int64_t kSweepMs = 100;
// While handlers are being called, the accept thread looks this often for
// workers asleep in one; a worker counts as blocked once it has been in the
// handler for kBlockedAfterNs and the kernel has it sleeping, not running
// or waiting for a core. A few milliseconds: far above a plain request's
// time in the handler, far below what a blocked one costs the others.
constexpr int kWatchMs = 2;
constexpr int64_t kBlockedAfterNs = 2000000;
// After this long without a handler call the watch rests (the accept thread
// then wakes only to sweep) until the next call wakes it.
constexpr int64_t kWatchRestAfterMs = 1000;
// An idle worker re-checks the stop flag and whether it is surplus this
// often; one idle this long ends while another worker is idle too.
constexpr int kWorkerWaitMs = 200;
constexpr int64_t kWorkerIdleMs = 10000;
// The epoll tag of the wake-up descriptor; connection ids start at 1.
constexpr uint64_t kWakeId = 0;
// Parked connections are spread over this many tables, each with its own
// lock, so that workers parking and taking connections seldom meet.
constexpr size_t kShards = 16;
// After a failed accept that a readable socket would repeat at once (out of
// descriptors or memory), the accept thread pauses this long instead of
// spinning.
constexpr int kAcceptRetryMs = 50;
constexpr size_t kReadChunk = 4096;
// Reads one worker makes for one connection before it lets the others
// have a turn (a large body or a client that pipelines without pause).
constexpr int kReadsPerTurn = 16;
// After a reply that closes the connection, the server sends its FIN and
// reads (and drops) what the client still sends for at most this long and
// this many bytes: closing with unread bytes would reset the connection and
// could destroy the reply before the client has read it.
constexpr int64_t kLingerMs = 1000;
constexpr size_t kLingerBytes = 65536;
// A full server says so in the log at most this often: a flood would
// otherwise write a line per connection.
constexpr int64_t kCapLogEveryMs = 60000;
// At the cap, how often the choice is made again when a worker took the
// chosen connection meanwhile, before the newcomer goes instead; bounded so
// the accept thread never spins against busy workers.
constexpr int kEvictTries = 8;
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

// The peer as accept reported it; an address of no known family leaves
// addr empty.
Peer PeerOf(const sockaddr_storage& storage) {
  Peer peer;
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

// The connections a server at its cap may close to make room: the parked
// ones whose first request is not yet whole, grouped by peer address. The
// address holding the most gives one up; between addresses holding equally
// many, the one whose pick has gone longest without a byte. Within an
// address a silent connection goes before one part-way through its
// request, then the one quiet longest. An address that floods thus only
// ever loses its own connections, and a client part-way through a request
// goes only after every silent one of its address. Each change and choice
// costs O(log n), so a flood at a large cap stays cheap.
class CapChoice {
 public:
  // Files connection id from addr; sinceMs is when its last byte came, or
  // its accept when silent. Remove takes the same values.
  void add(const std::string& addr, bool silent, int64_t sinceMs, uint64_t id) {
    Group& group = groups_[addr];
    if (!group.empty()) ranking_.erase(rankOf(group));
    (silent ? group.silent : group.partial).emplace(sinceMs, id);
    ranking_.insert(rankOf(group));
  }

  void remove(const std::string& addr, bool silent, int64_t sinceMs, uint64_t id) {
    const auto it = groups_.find(addr);
    if (it == groups_.end()) return;
    Group& group = it->second;
    ranking_.erase(rankOf(group));
    (silent ? group.silent : group.partial).erase({sinceMs, id});
    if (group.empty()) {
      groups_.erase(it);
    } else {
      ranking_.insert(rankOf(group));
    }
  }

  // The connection to close when newId, silent, arrives from addr at nowMs:
  // one of those filed, or newId itself. The newcomer counts for its
  // address; being the latest, it goes before its address's partial ones
  // but after its silent ones.
  uint64_t choose(const std::string& addr, uint64_t newId, int64_t nowMs) {
    add(addr, true, nowMs, newId);
    const uint64_t id = ranking_.begin()->pick.second;
    remove(addr, true, nowMs, newId);
    return id;
  }

 private:
  using Entry = std::pair<int64_t, uint64_t>;  // (quiet since, id): the quiet longest first

  struct Group {
    std::set<Entry> silent;
    std::set<Entry> partial;
    bool empty() const { return silent.empty() && partial.empty(); }
  };

  // A group's place in the choice. Ids are unique, so no two ranks are
  // equal and each group has exactly one.
  struct Rank {
    size_t count;
    Entry pick;
    bool operator<(const Rank& other) const {
      return count != other.count ? count > other.count : pick < other.pick;
    }
  };

  static Rank rankOf(const Group& group) {
    return {group.silent.size() + group.partial.size(),
            group.silent.empty() ? *group.partial.begin() : *group.silent.begin()};
  }

  std::unordered_map<std::string, Group> groups_;
  std::set<Rank> ranking_;  // the next to close first
};

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The cores this process may run on (its affinity mask), at least 1.
int64_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// Whether the kernel has thread tid of this process running or waiting for
// a core (state R), rather than asleep. When the state cannot be read the
// answer is false, so a pool without /proc still grows past a blocked
// handler.
bool ThreadRunnable(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // "tid (name) S ...": the name may hold blanks and parentheses itself.
  const char* end = std::strrchr(text, ')');
  return end != nullptr && end[1] == ' ' && end[2] == 'R';
}

enum class ReadResult { Read, Again, Closed };

// Appends what one receive gives, up to kReadChunk bytes, without waiting.
ReadResult ReadSome(int fd, std::string& buffer) {
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer.append(chunk, static_cast<size_t>(n));
      return ReadResult::Read;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadResult::Again;
    return ReadResult::Closed;  // the peer closed, or the connection failed
  }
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

// One accepted connection and what outlives a single request on it. One
// thread owns it at a time: the accept thread until it is first parked,
// then the worker that takes its readiness event; while parked, its shard
// holds it and only the sweep, the cap's eviction or stop may close it.
struct HttpServer::Conn {
  enum class Phase {
    Reading,    // gathering a request; parked for readable
    Writing,    // a reply the socket has not taken yet; parked for writable
    Lingering,  // FIN sent after a closing reply; dropping what still comes
  };

  int fd = -1;
  uint64_t id = 0;          // never reused, so a late event for a closed one is ignored
  bool registered = false;  // in the epoll set
  bool setUp = false;       // socket options set (on its first event)
  bool first = true;        // no request answered yet
  Phase phase = Phase::Reading;
  Peer peer;  // from accept
  // When its last byte came (its accept until one has), and whether one
  // has: the cap's choice reads them while it is filed.
  int64_t lastByteMs = 0;
  bool anyByte = false;
  // Filed in Shared::waiting: parked, first request not whole. Changed
  // under its shard's mutex.
  bool waiting = false;
  // Bytes read and not yet consumed; what follows one request in a read is
  // the start of the next.
  std::string buffer;
  size_t searched = 0;  // buffer bytes already known to hold no blank line
  std::string out;      // reply bytes the socket has not taken yet
  size_t outSent = 0;
  bool closeAfterReply = false;
  size_t dropped = 0;  // bytes dropped while lingering
  // When it is closed, checked whenever it is parked or taken: the first
  // request's limit runs from the accept, a later one's from its first
  // byte; between requests the idle limit; while a reply is going out, the
  // request limit from the last progress; while lingering, kLingerMs.
  int64_t deadline = 0;
};

// One worker thread's entry in the pool.
struct HttpServer::Worker {
  std::atomic<pid_t> tid{0};  // 0 until the thread has started
  // 0 outside the handler; inside, SteadyNs() at entry, negated once the
  // watch has counted this worker blocked.
  std::atomic<int64_t> since{0};
  std::atomic<uint64_t> calls{0};  // handler calls; written by the worker only
};

struct HttpServer::Shared {
  struct Shard {
    std::mutex mutex;
    // Connections waiting for their next event, by id; guarded by mutex.
    std::map<uint64_t, std::unique_ptr<Conn>> parked;
  };

  ~Shared() {
    for (int fd : {epollFd, wakeFd, watchFd}) {
      if (fd >= 0) close(fd);
    }
  }

  Shard& shardOf(uint64_t id) { return shards[id % kShards]; }

  // Starts one more worker; false when the thread cannot be made. Caller
  // holds mutex.
  bool addWorkerLocked(const std::shared_ptr<Shared>& self);
  // Called by a worker that has just taken the last idle place: adds a
  // worker while fewer than `cores` are unblocked.
  void grow(const std::shared_ptr<Shared>& self);
  // Takes an idle worker out of the pool when there is cause (stopping,
  // surplus to the cores, or long idle and not the last idle one); true
  // when it has been taken out and must end.
  bool retire(Worker* worker, bool longIdle);
  // Arms conn for its next event and files it in its shard; closes it
  // instead when stopping.
  void park(std::unique_ptr<Conn> conn);
  // Files conn among the cap's candidates when its first request is still
  // being read, and takes it out again. Caller holds its shard's mutex.
  void fileWaitingLocked(Conn& conn);
  void unfileWaitingLocked(Conn& conn);
  // Closing the descriptor also takes it out of the epoll set: it is never
  // duplicated.
  void closeConn(int fd);
  // Closes parked connections whose deadline has passed.
  void sweep(int64_t now);
  // At the cap, closes the connection CapChoice picks to make room for
  // newcomer (accepted, not yet parked); false when the pick is the newcomer
  // itself, which the caller then closes. Either way one WARN line, at most
  // once per kCapLogEveryMs. Accept thread only.
  bool evictUnanswered(const Conn& newcomer, int64_t now);
  // Logs the cap's close of a connection from addr, rate-limited.
  void noteCapClose(const std::string& addr, int64_t now);
  // Counts workers blocked in the handler, adds one when none is left
  // idle and fewer than `cores` are unblocked, and lets the watch rest
  // when handlers are no longer called. Accept thread only.
  void watch(const std::shared_ptr<Shared>& self, int64_t now);
  // The body of one worker thread.
  static void workerLoop(std::shared_ptr<Shared> self, Worker* worker);
  // Moves conn on as far as its socket allows without waiting: reads what
  // has come, serves every request that is complete, writes what the
  // socket takes. False when the connection is to be closed, true when it
  // is to be parked (its phase says for which event).
  bool advance(Conn& conn, Worker& worker);
  // Sends what the socket takes of conn's reply; false when the
  // connection failed.
  bool flush(Conn& conn, int64_t now);
  // Half-closes conn after a closing reply and drops what it still sends.
  bool linger(Conn& conn, int64_t now);
  // Reads what arrived while lingering; false once the connection is done.
  bool drain(Conn& conn);
  // Builds the request, calls the handler and queues its reply.
  void answer(Conn& conn, HttpRequestHead& head, Worker& worker);

  std::atomic<bool> stopping{false};
  Handler handler;
  uint64_t maxBody = kDefaultMaxBody;
  int64_t requestLimitMs = 0;
  int64_t idleLimitMs = 0;
  size_t maxConnections = 0;
  // Parked connections are armed one-shot, so one worker at a time owns a
  // connection; the wake-up descriptor (level-triggered) ends idle waits at
  // stop. The watch descriptor wakes the resting watch.
  int epollFd = -1;
  int wakeFd = -1;
  int watchFd = -1;

  Shard shards[kShards];
  std::atomic<size_t> open{0};  // connections accepted and not yet closed
  uint64_t nextId = 1;          // accept thread only
  // The cap's candidates. waitingMutex is taken inside a shard's mutex,
  // never around one.
  std::mutex waitingMutex;
  CapChoice waiting;           // guarded by waitingMutex
  int64_t capLoggedMs = -1;    // accept thread only

  // The pool. Unblocked workers are kept at `cores` at most (one more for
  // a moment after a blocked handler returns): `workers - blocked`.
  int64_t cores = 1;
  std::mutex mutex;
  std::condition_variable ended;  // signalled when a worker leaves
  std::list<Worker> pool;         // guarded by mutex
  std::atomic<int64_t> workers{0};  // pool's size; changed under mutex
  std::atomic<int64_t> idleWorkers{0};
  std::atomic<int64_t> blocked{0};  // workers counted blocked in the handler
  std::atomic<bool> watchResting{false};
  uint64_t lastCalls = 0;    // accept thread only
  int64_t lastActiveMs = 0;  // accept thread only
};

bool HttpServer::Shared::addWorkerLocked(const std::shared_ptr<Shared>& self) {
  Worker* worker = &pool.emplace_back();
  // Counted idle before it exists: it may take a connection (and count
  // itself busy) before this returns.
  ++idleWorkers;
  ++workers;
  try {
    std::thread(&Shared::workerLoop, self, worker).detach();
  } catch (const std::system_error&) {
    --idleWorkers;
    --workers;
    pool.pop_back();
    return false;
  }
  return true;
}

void HttpServer::Shared::grow(const std::shared_ptr<Shared>& self) {
  if (workers.load() - blocked.load() >= cores) return;
  std::lock_guard<std::mutex> lock(mutex);
  if (workers.load() - blocked.load() < cores) addWorkerLocked(self);
}

bool HttpServer::Shared::retire(Worker* worker, bool longIdle) {
  const bool stop = stopping.load();
  const bool surplus = workers.load() - blocked.load() > cores;
  if (!stop && !surplus && !longIdle) return false;
  std::lock_guard<std::mutex> lock(mutex);
  if (!stopping.load() && workers.load() - blocked.load() <= cores) {
    // Long idle: leave only while another worker is idle, so a quiet server
    // keeps one waiting.
    if (!longIdle || idleWorkers.load() < 2) return false;
  }
  --idleWorkers;
  --workers;
  pool.remove_if([worker](const Worker& w) { return &w == worker; });
  ended.notify_all();
  return true;
}

void HttpServer::Shared::park(std::unique_ptr<Conn> conn) {
  Shard& shard = shardOf(conn->id);
  // Held across the re-arm: the event may fire at once, and the worker
  // that takes it must find the connection filed.
  std::lock_guard<std::mutex> lock(shard.mutex);
  epoll_event ev{};
  ev.events = (conn->phase == Conn::Phase::Writing ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
  ev.data.u64 = conn->id;
  const int op = conn->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (stopping.load() || epoll_ctl(epollFd, op, conn->fd, &ev) != 0) {
    closeConn(conn->fd);
    return;
  }
  conn->registered = true;
  fileWaitingLocked(*conn);
  const uint64_t id = conn->id;
  shard.parked.emplace(id, std::move(conn));
}

void HttpServer::Shared::fileWaitingLocked(Conn& conn) {
  if (!conn.first || conn.phase != Conn::Phase::Reading) return;
  std::lock_guard<std::mutex> lock(waitingMutex);
  waiting.add(conn.peer.addr, !conn.anyByte, conn.lastByteMs, conn.id);
  conn.waiting = true;
}

void HttpServer::Shared::unfileWaitingLocked(Conn& conn) {
  if (!conn.waiting) return;
  std::lock_guard<std::mutex> lock(waitingMutex);
  waiting.remove(conn.peer.addr, !conn.anyByte, conn.lastByteMs, conn.id);
  conn.waiting = false;
}

void HttpServer::Shared::closeConn(int fd) {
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
      unfileWaitingLocked(*it->second);
      closeConn(it->second->fd);
      it = shard.parked.erase(it);
    }
  }
}

bool HttpServer::Shared::evictUnanswered(const Conn& newcomer, int64_t now) {
  for (int attempt = 0; attempt < kEvictTries; ++attempt) {
    uint64_t id = 0;
    {
      std::lock_guard<std::mutex> lock(waitingMutex);
      id = waiting.choose(newcomer.peer.addr, newcomer.id, now);
    }
    if (id == newcomer.id) break;
    std::unique_ptr<Conn> victim;
    {
      Shard& shard = shardOf(id);
      std::lock_guard<std::mutex> lock(shard.mutex);
      const auto it = shard.parked.find(id);
      // A worker took it meanwhile (bytes came): choose again.
      if (it == shard.parked.end() || !it->second->waiting) continue;
      victim = std::move(it->second);
      shard.parked.erase(it);
      unfileWaitingLocked(*victim);
    }
    // Out of the shard, it is this thread's alone; the line goes before the
    // close it explains.
    noteCapClose(victim->peer.addr, now);
    closeConn(victim->fd);
    return true;
  }
  noteCapClose(newcomer.peer.addr, now);
  return false;
}

void HttpServer::Shared::noteCapClose(const std::string& addr, int64_t now) {
  if (capLoggedMs >= 0 && now - capLoggedMs < kCapLogEveryMs) return;
  capLoggedMs = now;
  Log(LogLevel::Warn, "http server: connection from %s closed: the connection cap is reached (%zu)",
      addr.c_str(), maxConnections);
}

void HttpServer::Shared::watch(const std::shared_ptr<Shared>& self, int64_t now) {
  const int64_t nowNs = SteadyNs();
  std::lock_guard<std::mutex> lock(mutex);
  uint64_t calls = 0;
  bool inside = false;
  for (Worker& w : pool) {
    calls += w.calls.load(std::memory_order_relaxed);
    int64_t since = w.since.load();
    if (since == 0) continue;
    inside = true;
    if (since < 0 || nowNs - since < kBlockedAfterNs) continue;
    const pid_t tid = w.tid.load();
    if (tid == 0 || ThreadRunnable(tid)) continue;
    // Counted before the mark, so that a worker leaving the handler
    // meanwhile never takes the count below the truth.
    ++blocked;
    if (!w.since.compare_exchange_strong(since, -since)) --blocked;
  }
  if (calls != lastCalls || inside) {
    lastCalls = calls;
    lastActiveMs = now;
  } else if (!watchResting.load() && now - lastActiveMs >= kWatchRestAfterMs) {
    // A worker entering the handler stores its `since`, then reads
    // watchResting; here the order is the reverse, so one of the two sees
    // the other and no handler call goes unwatched.
    watchResting.store(true);
    for (Worker& w : pool) {
      if (w.since.load() != 0) {
        watchResting.store(false);
        break;
      }
    }
  }
  if (blocked.load() > 0 && idleWorkers.load() == 0 && workers.load() - blocked.load() < cores) {
    addWorkerLocked(self);
  }
}

void HttpServer::Shared::workerLoop(std::shared_ptr<Shared> self, Worker* worker) {
  worker->tid = static_cast<pid_t>(syscall(SYS_gettid));
  int64_t lastWork = MonotonicMs();
  for (;;) {
    epoll_event ev{};
    const int n = epoll_wait(self->epollFd, &ev, 1, kWorkerWaitMs);
    // Copied out: the kernel's event struct is packed, its field unaligned.
    const uint64_t id = ev.data.u64;
    if (n != 1 || id == kWakeId) {
      if (self->retire(worker, n == 0 && MonotonicMs() - lastWork >= kWorkerIdleMs)) return;
      continue;
    }
    Shard& shard = self->shardOf(id);
    std::unique_ptr<Conn> conn;
    {
      std::lock_guard<std::mutex> lock(shard.mutex);
      const auto it = shard.parked.find(id);
      if (it == shard.parked.end()) continue;  // swept meanwhile
      conn = std::move(it->second);
      shard.parked.erase(it);
      self->unfileWaitingLocked(*conn);
    }
    // Keep one worker waiting while there are cores for it, so that a
    // connection that turns ready finds a worker at once.
    if (--self->idleWorkers == 0) self->grow(self);
    const bool keep = self->advance(*conn, *worker);
    ++self->idleWorkers;
    lastWork = MonotonicMs();
    if (keep) {
      self->park(std::move(conn));
    } else {
      self->closeConn(conn->fd);
    }
    if (self->retire(worker, false)) return;
  }
}

bool HttpServer::Shared::flush(Conn& conn, int64_t now) {
  bool progress = false;
  while (conn.outSent < conn.out.size()) {
    const ssize_t n = send(conn.fd, conn.out.data() + conn.outSent, conn.out.size() - conn.outSent,
                           MSG_NOSIGNAL);
    if (n > 0) {
      conn.outSent += static_cast<size_t>(n);
      progress = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;
  }
  if (conn.outSent == conn.out.size()) {
    conn.out.clear();
    conn.outSent = 0;
    conn.phase = Conn::Phase::Reading;
  } else {
    conn.phase = Conn::Phase::Writing;
    if (progress) conn.deadline = now + requestLimitMs;
  }
  return true;
}

bool HttpServer::Shared::linger(Conn& conn, int64_t now) {
  shutdown(conn.fd, SHUT_WR);
  conn.phase = Conn::Phase::Lingering;
  conn.deadline = now + kLingerMs;
  conn.buffer.clear();
  return drain(conn);
}

bool HttpServer::Shared::drain(Conn& conn) {
  char chunk[kReadChunk];
  while (conn.dropped < kLingerBytes) {
    const ssize_t n = recv(conn.fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      conn.dropped += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return false;
}

void HttpServer::Shared::answer(Conn& conn, HttpRequestHead& head, Worker& worker) {
  const Peer& peer = conn.peer;
  HttpRequest req;
  req.method = Utf8ToWide(head.method);
  req.path = Utf8ToWide(std::string_view(head.target).substr(0, head.target.find('?')));
  req.body = conn.buffer.substr(head.headBytes, head.contentLength);
  conn.buffer.erase(0, head.headBytes + head.contentLength);
  conn.searched = 0;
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
  worker.calls.store(worker.calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  worker.since.store(SteadyNs());
  if (watchResting.load() && watchResting.exchange(false)) eventfd_write(watchFd, 1);
  CallHandler(handler, req, res);
  if (worker.since.exchange(0) < 0) --blocked;

  conn.first = false;
  conn.closeAfterReply = !head.keepAlive;
  conn.out = BuildReply(res, head.keepAlive, head.method != "HEAD");
  conn.outSent = 0;
}

bool HttpServer::Shared::advance(Conn& conn, Worker& worker) {
  int64_t now = MonotonicMs();
  // An event that comes after the limit does not save the connection.
  if (now >= conn.deadline) return false;
  if (!conn.setUp) {
    conn.setUp = true;
    const int one = 1;
    setsockopt(conn.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (conn.phase == Conn::Phase::Lingering) return drain(conn);
  if (conn.phase == Conn::Phase::Writing) {
    if (!flush(conn, now)) return false;
    if (conn.phase == Conn::Phase::Writing) return true;
    if (conn.closeAfterReply) return linger(conn, now);
    conn.deadline = now + (conn.buffer.empty() ? idleLimitMs : requestLimitMs);
  }

  int reads = 0;
  while (!stopping.load()) {
    HttpRequestHead head;
    const HttpHeadStatus status = ParseHttpRequestHead(
        conn.buffer, maxBody, head, conn.searched > 3 ? conn.searched - 3 : 0);
    if (status == HttpHeadStatus::Refused) return false;
    if (status == HttpHeadStatus::BadRequest) {
      HttpResponse res;
      res.status = 400;
      res.reason.clear();
      conn.out = BuildReply(res, false, true);
      conn.outSent = 0;
      conn.closeAfterReply = true;
    } else if (status == HttpHeadStatus::Parsed &&
               conn.buffer.size() - head.headBytes >= head.contentLength) {
      answer(conn, head, worker);
      if (stopping.load()) return false;
    } else {
      // The head or the body is still incomplete: read what has come.
      if (status == HttpHeadStatus::NeedMore) conn.searched = conn.buffer.size();
      if (++reads > kReadsPerTurn) return true;
      const bool wasIdle = conn.buffer.empty() && !conn.first;
      const ReadResult read = ReadSome(conn.fd, conn.buffer);
      if (read == ReadResult::Again) return true;
      if (read == ReadResult::Closed) return false;
      conn.lastByteMs = MonotonicMs();
      conn.anyByte = true;
      // A later request's limit runs from its first byte.
      if (wasIdle) conn.deadline = conn.lastByteMs + requestLimitMs;
      continue;
    }

    now = MonotonicMs();
    if (!flush(conn, now)) return false;
    if (conn.phase == Conn::Phase::Writing) {
      conn.deadline = now + requestLimitMs;
      return true;
    }
    if (conn.closeAfterReply) return linger(conn, now);
    // Nothing more buffered: the connection waits parked for its next
    // request; bytes already buffered start the next one now.
    conn.deadline = now + (conn.buffer.empty() ? idleLimitMs : requestLimitMs);
    if (conn.buffer.empty()) return true;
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
  shared->cores = UsableCores();

  // Non-blocking, so the accept thread's drain of the queue ends at EAGAIN.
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
  shared->watchFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeId;
  // No worker runs yet, so nothing else uses these descriptors.
  auto fail = [this, fd, &errorText](std::string text) {
    errorText = std::move(text);
    close(fd);
    for (int* own : {&shared->epollFd, &shared->wakeFd, &shared->watchFd}) {
      if (*own >= 0) close(*own);
      *own = -1;
    }
    return false;
  };
  if (shared->epollFd < 0 || shared->wakeFd < 0 || shared->watchFd < 0 ||
      epoll_ctl(shared->epollFd, EPOLL_CTL_ADD, shared->wakeFd, &wake) != 0) {
    return fail("epoll: " + ErrnoText(errno));
  }
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (!shared->addWorkerLocked(shared)) return fail("thread: " + ErrnoText(errno));
  }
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

  // Parked connections close here; a worker closes the one it holds when
  // it is done with it (inside the handler: once the handler returns).
  // Idle workers wake on the wake-up descriptor.
  for (Shared::Shard& shard : shared->shards) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    for (auto& [id, conn] : shard.parked) {
      shared->unfileWaitingLocked(*conn);
      shared->closeConn(conn->fd);
    }
    shard.parked.clear();
  }
  eventfd_write(shared->wakeFd, 1);
  std::unique_lock<std::mutex> lock(shared->mutex);
  const auto wait = std::chrono::milliseconds(stopWaitMs);
  if (!shared->ended.wait_for(lock, wait, [this] { return shared->workers.load() == 0; })) {
    size_t busy = 0;
    for (const Worker& w : shared->pool) busy += w.since.load() != 0 ? 1 : 0;
    Log(LogLevel::Warn, "http server: %zu connection threads still busy at stop", busy);
  }
}

void HttpServer::acceptLoop() {
  Shared& s = *shared;
  int64_t nextSweep = MonotonicMs() + kSweepMs;
  s.lastActiveMs = MonotonicMs();
  while (!s.stopping.load()) {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {s.watchFd, POLLIN, 0}};
    const int64_t wait = s.watchResting.load() ? std::max<int64_t>(0, nextSweep - MonotonicMs())
                                               : kWatchMs;
    const int ready = poll(p, 2, static_cast<int>(wait));
    if (ready > 0 && (p[1].revents & POLLIN) != 0) {
      eventfd_t count = 0;
      eventfd_read(s.watchFd, &count);
    }
    const int64_t now = MonotonicMs();
    s.watch(shared, now);
    if (now >= nextSweep) {
      s.sweep(now);
      nextSweep = now + kSweepMs;
    }
    if (ready <= 0 || p[0].revents == 0) continue;
    // Take every connection already queued: a burst of clients larger than
    // the backlog would otherwise overflow the kernel's queue and wait for
    // TCP's retry, seconds later.
    while (!s.stopping.load()) {
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&from), &fromLength,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // A client that gave up while queued, or a signal: the rest of the
        // queue is still there.
        if (errno == ECONNABORTED || errno == EPROTO || errno == EINTR) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          poll(nullptr, 0, kAcceptRetryMs);
        }
        break;  // the queue is empty (EAGAIN), or wait for the next wake-up
      }
      if (!adopt(fd, from)) return;
    }
  }
}

bool HttpServer::adopt(int fd, const sockaddr_storage& from) {
  if (shared->stopping.load()) {
    close(fd);
    return false;
  }
  const int64_t now = MonotonicMs();
  auto conn = std::make_unique<Conn>();
  conn->fd = fd;
  conn->id = shared->nextId++;
  conn->peer = PeerOf(from);
  conn->deadline = now + shared->requestLimitMs;
  conn->lastByteMs = now;
  // Each connection costs a descriptor and a buffer, so at the cap one whose
  // first request is not in makes room, chosen by peer address (see
  // evictUnanswered): one address opening connections by the thousand only
  // ever closes its own, so clients and operators elsewhere, even one
  // part-way through a request, are still served.
  if (shared->open.load() >= shared->maxConnections && !shared->evictUnanswered(*conn, now)) {
    close(fd);
    return true;
  }
  ++shared->open;
  // Parked until its first bytes come.
  shared->park(std::move(conn));
  return true;
}

}  // namespace kx
