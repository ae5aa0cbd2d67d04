#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "cloud/http/peers.h"
#include "cloud/http/server.h"
#include "cloud/http/test_support.h"

namespace kx {
namespace {

using testing::NowMs;
using testing::RawClient;

constexpr int kClients = 200;
constexpr int64_t kRunMs = 2000;

size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// Waits (bounded) until the count falls back to the baseline; detached
// threads take a moment to disappear after they have signalled their end.
size_t SettledCount(const char* dir, size_t baseline) {
  const int64_t deadline = NowMs() + 3000;
  size_t n = CountEntries(dir);
  while (n > baseline && NowMs() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = CountEntries(dir);
  }
  return n;
}

// 200 keep-alive clients hammer a trivial handler for a couple of seconds;
// every reply must be the one for its own request, and once the server has
// stopped no thread or descriptor may be left behind.
TEST(HttpServerLoad, ManyKeepAliveClientsGetTheirOwnReplies) {
  setenv("QUORLEDGER_BIND", "127.0.0.1", 1);
  const size_t threadsBefore = CountEntries("/proc/self/task");
  const size_t fdsBefore = CountEntries("/proc/self/fd");
  {
    HttpServer server;
    const uint16_t port = testing::StartOnFreePort(server, [](const HttpRequest& req,
                                                              HttpResponse& res) {
      res.contentType = "text/plain";
      res.body = "re:" + req.body;
    });
    ASSERT_NE(port, 0);

    std::atomic<long> good{0};
    std::atomic<long> bad{0};
    std::vector<std::thread> clients;
    const int64_t stopAt = NowMs() + kRunMs;
    for (int id = 0; id < kClients; ++id) {
      clients.emplace_back([&, id] {
        RawClient client(port);
        if (!client.connected()) {
          ++bad;
          return;
        }
        for (long seq = 0; NowMs() < stopAt; ++seq) {
          const std::string body = std::to_string(id) + "/" + std::to_string(seq);
          const std::string expected =
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
              std::to_string(body.size() + 3) + "\r\nConnection: keep-alive\r\n\r\nre:" + body;
          if (!client.send("POST /echo HTTP/1.1\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body) ||
              client.readReply() != expected) {
            ++bad;
            return;
          }
          ++good;
        }
      });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GE(good.load(), kClients);
    server.stop();
  }
  EXPECT_EQ(SettledCount("/proc/self/task", threadsBefore), threadsBefore);
  EXPECT_EQ(SettledCount("/proc/self/fd", fdsBefore), fdsBefore);
}


// Makes sure this process may hold at least want descriptors; false when the
// hard limit forbids it.
bool RaiseDescriptorLimit(rlim_t want) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= want) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) return false;
  limit.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// A burst of clients far larger than a small listen backlog connects at
// once, each sends one request, and every one must be answered. A server
// that takes one connection per wake-up behind a short queue makes the
// kernel drop the overflow, and those clients hang until TCP's first retry
// a second later (or lose their connection); without that, the whole burst
// is answered in a small fraction of a second even on a loaded machine, so
// the bound below leaves a wide margin while still below the retry.
TEST(HttpServerLoad, BurstOfConnectionsIsAnsweredWithoutWaitingForRetries) {
  constexpr int kBurst = 300;
  constexpr int64_t kRetryMs = 1000;       // TCP's initial retransmission time
  constexpr int64_t kGiveUpMs = 10000;     // a lost connection: stop waiting
  if (!RaiseDescriptorLimit(2 * kBurst + 256)) {
    GTEST_SKIP() << "cannot raise the descriptor limit to hold " << kBurst << " connections";
  }
  setenv("QUORLEDGER_BIND", "127.0.0.1", 1);
  HttpServer server;
  const uint16_t port = testing::StartOnFreePort(
      server, [](const HttpRequest& req, HttpResponse& res) { res.body = WideToUtf8(req.path); });
  ASSERT_NE(port, 0);

  struct Client {
    int fd = -1;
    std::string out;  // request bytes still to send
    std::string in;   // reply bytes so far
    int64_t answeredMs = -1;
  };
  std::vector<Client> clients(kBurst);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int64_t start = NowMs();
  for (int i = 0; i < kBurst; ++i) {
    Client& c = clients[i];
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(c.fd, 0) << "client " << i;
    const int r = connect(c.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << "client " << i << ": " << errno;
    c.out = "GET /c" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
  }

  // Sends each request once its socket is writable (connected) and reads
  // until each reply is complete.
  int answered = 0;
  std::vector<pollfd> fds(kBurst);
  while (answered < kBurst && NowMs() - start < kGiveUpMs) {
    for (int i = 0; i < kBurst; ++i) {
      const Client& c = clients[i];
      fds[i] = {c.answeredMs >= 0 ? -1 : c.fd,
                static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0};
    }
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (int i = 0; i < kBurst; ++i) {
      Client& c = clients[i];
      if (fds[i].revents == 0) continue;
      if (!c.out.empty()) {
        const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n > 0) c.out.erase(0, static_cast<size_t>(n));
        continue;
      }
      char chunk[1024];
      const ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
      if (n > 0) c.in.append(chunk, static_cast<size_t>(n));
      const std::string path = "/c" + std::to_string(i);
      const size_t end = c.in.find("\r\n\r\n");
      const bool failed = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
      if (failed || (end != std::string::npos && c.in.size() >= end + 4 + path.size())) {
        c.answeredMs = NowMs() - start;
        ++answered;
      }
    }
  }

  int64_t slowest = 0;
  for (int i = 0; i < kBurst; ++i) {
    const Client& c = clients[i];
    const std::string path = "/c" + std::to_string(i);
    EXPECT_TRUE(c.in.size() > path.size() && c.in.rfind(path) == c.in.size() - path.size() &&
                c.in.rfind("HTTP/1.1 200 OK\r\n", 0) == 0)
        << "client " << i << " got: " << c.in;
    slowest = std::max(slowest, c.answeredMs < 0 ? kGiveUpMs : c.answeredMs);
    close(c.fd);
  }
  EXPECT_EQ(answered, kBurst);
  EXPECT_LT(slowest, kRetryMs) << "some clients waited for a connection retry";
}


// At the default cap, one address opening a few thousand silent connections
// a second closes only its own: a client elsewhere that waits a second
// before it sends, and one that stops half-way through its body for as
// long, are both answered. Once the flood is over and the server stopped,
// no descriptor is left behind.
TEST(HttpServerLoad, AFloodAtTheDefaultCapClosesOnlyConnectionsOfTheFloodingAddress) {
  constexpr size_t kHeld = 1500;  // more than the cap, so the server is always full
  if (!RaiseDescriptorLimit(2 * kHeld + 1024 + 256)) {
    GTEST_SKIP() << "cannot raise the descriptor limit to hold the flood";
  }
  setenv("QUORLEDGER_BIND", "127.0.0.1", 1);
  const size_t fdsBefore = CountEntries("/proc/self/fd");
  {
    HttpServer server;
    const uint16_t port = testing::StartOnFreePort(server, [](const HttpRequest& req,
                                                              HttpResponse& res) {
      res.body = WideToUtf8(req.path) + " " + std::to_string(req.body.size());
    });
    ASSERT_NE(port, 0);
    const std::string head = "POST /up HTTP/1.1\r\nContent-Length: 2000\r\nConnection: close\r\n\r\n";
    testing::ClientFrom silent("127.0.0.3", port);
    testing::ClientFrom halfway("127.0.0.4", port);
    ASSERT_TRUE(silent.connected());
    ASSERT_TRUE(halfway.send(head + std::string(1000, 'b')));
    testing::Flood flood("127.0.0.2", port, kHeld, /*pauseUs=*/200);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // Past the cap twice over, so that every slot has been taken from the
    // flood at least once while the clients wait.
    ASSERT_TRUE(flood.waitOpened(2 * server.maxConnections + 100));
    ASSERT_TRUE(silent.send(head + std::string(2000, 'a')));
    ASSERT_TRUE(halfway.send(std::string(1000, 'b')));
    const std::optional<std::string> silentReply = silent.readToClose();
    const std::optional<std::string> halfwayReply = halfway.readToClose();
    flood.stop();
    EXPECT_GT(flood.closedByServer(), server.maxConnections) << "the flood never passed the cap";
    ASSERT_TRUE(silentReply.has_value());
    ASSERT_TRUE(halfwayReply.has_value());
    EXPECT_EQ(silentReply->substr(silentReply->find("\r\n\r\n") + 4), "/up 2000");
    EXPECT_EQ(halfwayReply->substr(halfwayReply->find("\r\n\r\n") + 4), "/up 2000");
    server.stop();
  }
  EXPECT_EQ(SettledCount("/proc/self/fd", fdsBefore), fdsBefore);
}


// The cores this process may run on, as the server counts them.
size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::max(1u, std::thread::hardware_concurrency());
}

// Runs the calling thread on one of its cores while alive. A server
// started meanwhile counts one usable core and so keeps one unblocked
// worker, and its threads stay on that core after the guard is gone: a
// test of the pool's bound then needs only a client or two beyond it,
// whatever the runner's cores. Where the affinity cannot be set the thread
// keeps its cores, and UsableCores() says how many.
class OnOneCore {
 public:
  OnOneCore() {
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    int cpu = 0;
    while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &saved_)) ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OnOneCore() {
    if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  OnOneCore(const OnOneCore&) = delete;
  OnOneCore& operator=(const OnOneCore&) = delete;

 private:
  cpu_set_t saved_;
  bool pinned_ = false;
};

// Waits (bounded) until the thread count is at most limit; returns the last
// count seen.
size_t ThreadsWithin(size_t limit, int64_t waitMs) {
  const int64_t deadline = NowMs() + waitMs;
  size_t n = CountEntries("/proc/self/task");
  while (n > limit && NowMs() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = CountEntries("/proc/self/task");
  }
  return n;
}

// Clients that send one byte of a request and then nothing hold a
// descriptor each but no thread: with a thousand of them open the server
// has no more threads than its pool's bound (one per core), a normal
// request is still answered, none of them reaches the handler early, and
// each is answered once the rest of its request comes.
TEST(HttpServerLoad, SlowClientsHoldNoWorkers) {
  constexpr int kSlow = 1000;
  if (!RaiseDescriptorLimit(2 * kSlow + 256)) {
    GTEST_SKIP() << "cannot raise the descriptor limit to hold " << kSlow << " connections";
  }
  setenv("QUORLEDGER_BIND", "127.0.0.1", 1);
  const size_t threadsWithout = CountEntries("/proc/self/task");
  std::atomic<int> calls{0};
  HttpServer server;
  server.maxConnections = kSlow + 16;
  const uint16_t port = testing::StartOnFreePort(server, [&](const HttpRequest& req, HttpResponse& res) {
    ++calls;
    res.body = WideToUtf8(req.path);
  });
  ASSERT_NE(port, 0);
  {
    RawClient warm(port);
    ASSERT_TRUE(warm.send("GET /warm HTTP/1.1\r\n\r\n"));
    ASSERT_FALSE(warm.readReply().empty());
  }
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(slow.back()->connected()) << "client " << i;
    ASSERT_TRUE(slow.back()->send("G")) << "client " << i;
  }
  RawClient normal(port);
  ASSERT_TRUE(normal.send("GET /normal HTTP/1.1\r\n\r\n"));
  const std::string reply = normal.readReply();
  EXPECT_EQ(reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4)), "/normal");
  // Time for any thread a one-byte client might cost to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t threadsDuring = CountEntries("/proc/self/task");
  // The accept thread and at most a worker per core.
  EXPECT_LE(threadsDuring, threadsWithout + 1 + UsableCores())
      << "without the server " << threadsWithout << ", with " << kSlow << " slow clients "
      << threadsDuring;
  EXPECT_EQ(calls.load(), 2);

  for (int i = 0; i < kSlow; ++i) {
    ASSERT_TRUE(slow[i]->send("ET /s" + std::to_string(i) + " HTTP/1.1\r\n\r\n")) << "client " << i;
  }
  int answered = 0;
  for (int i = 0; i < kSlow; ++i) {
    const std::string r = slow[i]->readReply();
    answered += r.size() > 4 && r.substr(r.find("\r\n\r\n") + 4) == "/s" + std::to_string(i);
  }
  EXPECT_EQ(answered, kSlow);
}

// Handlers that sleep (here on a condition variable, as on a held lock or a
// slow disk) do not take the server's workers from the others: with more of
// them blocked than there are cores, another request is still answered
// while they wait, and once they return the pool falls back to its bound.
TEST(HttpServerLoad, BlockedHandlersTakeNoWorkersFromOthers) {
  const int kBlocked = static_cast<int>(UsableCores()) + 2;
  constexpr int64_t kWaitMs = 10000;
  setenv("QUORLEDGER_BIND", "127.0.0.1", 1);
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  bool release = false;
  const size_t threadsWithout = CountEntries("/proc/self/task");
  HttpServer server;
  const uint16_t port = testing::StartOnFreePort(server, [&](const HttpRequest& req, HttpResponse& res) {
    if (req.path != L"/block") {
      res.body = "fast";
      return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    ++inside;
    changed.notify_all();
    res.body = changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return release; })
                   ? "released"
                   : "timed out";
  });
  ASSERT_NE(port, 0);
  {
    RawClient warm(port);
    ASSERT_TRUE(warm.send("GET /warm HTTP/1.1\r\n\r\n"));
    ASSERT_FALSE(warm.readReply().empty());
  }

  std::vector<std::string> bodies(kBlocked);
  std::vector<std::thread> clients;
  for (int i = 0; i < kBlocked; ++i) {
    clients.emplace_back([&, i] {
      RawClient client(port);
      if (client.connected() && client.send("GET /block HTTP/1.1\r\n\r\n")) {
        const std::string reply = client.readReply(kWaitMs + 2000);
        bodies[i] = reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4));
      }
    });
  }
  bool allInside = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    allInside = changed.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                 [&] { return inside == kBlocked; });
  }
  EXPECT_TRUE(allInside) << inside << " of " << kBlocked << " handlers entered";

  RawClient other(port);
  ASSERT_TRUE(other.send("GET /fast HTTP/1.1\r\n\r\n"));
  const std::string reply = other.readReply();
  EXPECT_EQ(reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4)), "fast");
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_FALSE(release);
    release = true;
  }
  changed.notify_all();
  for (std::thread& t : clients) t.join();
  for (int i = 0; i < kBlocked; ++i) EXPECT_EQ(bodies[i], "released") << "client " << i;

  const size_t limit = threadsWithout + 1 + UsableCores();
  EXPECT_LE(ThreadsWithin(limit, 3000), limit) << "the pool kept its blocked-time workers";
}

// Handlers that compute keep their cores: however many run at once, the
// pool never holds more workers than cores, and every request is answered.
TEST(HttpServerLoad, BusyHandlersAddNoWorkers) {
  const int kBusy = static_cast<int>(UsableCores()) + 3;
  constexpr int64_t kSpinMs = 300;
  setenv("QUORLEDGER_BIND", "127.0.0.1", 1);
  const size_t threadsWithout = CountEntries("/proc/self/task");
  HttpServer server;
  const uint16_t port = testing::StartOnFreePort(server, [](const HttpRequest& req, HttpResponse& res) {
    if (req.path == L"/spin") {
      const int64_t until = NowMs() + kSpinMs;
      while (NowMs() < until) {
      }
    }
    res.body = "done";
  });
  ASSERT_NE(port, 0);
  {
    RawClient warm(port);
    ASSERT_TRUE(warm.send("GET /warm HTTP/1.1\r\n\r\n"));
    ASSERT_FALSE(warm.readReply().empty());
  }

  std::atomic<int> done{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kBusy; ++i) {
    clients.emplace_back([&] {
      RawClient client(port);
      if (client.connected() && client.send("GET /spin HTTP/1.1\r\n\r\n")) {
        const std::string reply = client.readReply(10000);
        done += reply.size() > 4 && reply.substr(reply.find("\r\n\r\n") + 4) == "done";
      }
    });
  }
  // Besides the kBusy client threads: the accept thread and at most a
  // worker per core.
  size_t most = 0;
  for (int64_t until = NowMs() + kSpinMs; NowMs() < until;) {
    most = std::max(most, CountEntries("/proc/self/task"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(done.load(), kBusy);
  EXPECT_LE(most, threadsWithout + kBusy + 1 + UsableCores());
}

// Handlers that block hold only their own connections: as many run at once
// as there are connections waiting on them. A fixed pool smaller than the
// group would never let the last ones in, and every handler would give up.
TEST(HttpServerLoad, BlockedHandlersDoNotHoldUpOtherConnections) {
  constexpr int kGroup = 40;
  constexpr int64_t kWaitMs = 10000;
  setenv("QUORLEDGER_BIND", "127.0.0.1", 1);
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  HttpServer server;
  const uint16_t port = testing::StartOnFreePort(server, [&](const HttpRequest&, HttpResponse& res) {
    std::unique_lock<std::mutex> lock(mutex);
    ++inside;
    changed.notify_all();
    res.body = changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return inside >= kGroup; }) ? "all" : "alone";
  });
  ASSERT_NE(port, 0);

  std::vector<std::string> bodies(kGroup);
  std::vector<std::thread> clients;
  for (int i = 0; i < kGroup; ++i) {
    clients.emplace_back([&, i] {
      RawClient client(port);
      if (client.connected() && client.send("GET / HTTP/1.1\r\n\r\n")) {
        const std::string reply = client.readReply(kWaitMs + 2000);
        bodies[i] = reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4));
      }
    });
  }
  for (std::thread& t : clients) t.join();
  for (int i = 0; i < kGroup; ++i) EXPECT_EQ(bodies[i], "all") << "client " << i << " inside " << inside;
}

// The most the kernel lets a TCP socket's send buffer grow to, or a
// generous guess when it cannot be read.
size_t MaxSendBuffer() {
  std::ifstream limits("/proc/sys/net/ipv4/tcp_wmem");
  size_t least = 0;
  size_t initial = 0;
  size_t most = 0;
  if (limits >> least >> initial >> most && most > 0) return most;
  return size_t{16} << 20;
}

// Clients that read none of their replies hold no worker: with more of them
// than the pool's unblocked workers, each reply larger than the server's
// send buffer and the client's small receive buffer together, another
// client's request is still answered at once. A worker that waited in its
// send for the client to read would be held up to the request limit, and
// with every worker so held the server would answer no one.
TEST(HttpServerLoad, UnreadRepliesHoldNoWorkers) {
  constexpr int64_t kAnswerMs = 10000;        // a free worker answers in a few ms
  constexpr int64_t kRequestLimitMs = 60000;  // a held worker stays held past kAnswerMs
  constexpr int kSmallReceiveBuffer = 4096;
  setenv("QUORLEDGER_BIND", "127.0.0.1", 1);
  // The megabyte is far more than the small receive buffer and its window.
  const size_t replyBytes = MaxSendBuffer() + (size_t{1} << 20);
  // Made beforehand and moved out, so that the handler returns at once: one
  // slow enough to be counted blocked would earn the pool another worker.
  std::vector<std::string> bodies;
  std::atomic<size_t> bigCalls{0};
  HttpServer server;
  server.requestLimitMs = kRequestLimitMs;
  size_t workers = 0;
  uint16_t port = 0;
  {
    OnOneCore pin;
    workers = UsableCores();
    bodies.assign(workers + 2, std::string(replyBytes, 'x'));
    port = testing::StartOnFreePort(server, [&](const HttpRequest& req, HttpResponse& res) {
      if (req.path != L"/big") {
        res.body = WideToUtf8(req.path);
        return;
      }
      const size_t i = bigCalls++;
      if (i < bodies.size()) res.body = std::move(bodies[i]);
    });
  }
  ASSERT_NE(port, 0);

  // Declared after the server, so they close before it stops even when an
  // assertion ends the test: a worker held in a send to one would hold up
  // stop.
  std::vector<std::unique_ptr<RawClient>> nonReaders;
  for (size_t i = 0; i < bodies.size(); ++i) {
    nonReaders.push_back(std::make_unique<RawClient>(port, "127.0.0.1", kSmallReceiveBuffer));
    ASSERT_TRUE(nonReaders.back()->send("GET /big HTTP/1.1\r\n\r\n")) << "client " << i;
  }
  // The probe comes once the server has taken every large request (bounded:
  // a server whose workers wait in their sends never takes them all).
  for (const int64_t until = NowMs() + kAnswerMs;
       bigCalls.load() < nonReaders.size() && NowMs() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  RawClient probe(port);
  const int64_t sent = NowMs();
  ASSERT_TRUE(probe.send("GET /probe HTTP/1.1\r\n\r\n"));
  const std::string reply = probe.readReply(kAnswerMs);
  const int64_t waited = NowMs() - sent;
  const size_t made = bigCalls.load();  // before the close lets a held worker go
  nonReaders.clear();
  EXPECT_EQ(reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4)), "/probe")
      << "waited " << waited << " ms; " << made << " of " << bodies.size()
      << " unread replies of " << replyBytes << " bytes made; workers: " << workers;
}

// A connection closed after its reply lingers (the server drops what the
// client still sends, for up to kLingerMs) without a worker: with as many
// clients lingering at once as the pool has unblocked workers, each having
// read its reply and keeping its socket open, another client's request is
// answered at once, not when a linger ends. A held worker costs every
// round the whole linger, a parked one a few ms; the fastest of several
// rounds counts, so rounds slowed by a loaded machine do not decide.
TEST(HttpServerLoad, LingeringConnectionsHoldNoWorkers) {
  constexpr int64_t kLingerMs = 1000;  // the server's linger (server.cpp)
  constexpr int kRounds = 5;
  setenv("QUORLEDGER_BIND", "127.0.0.1", 1);
  HttpServer server;
  size_t workers = 0;
  uint16_t port = 0;
  {
    OnOneCore pin;
    workers = UsableCores();
    port = testing::StartOnFreePort(
        server, [](const HttpRequest& req, HttpResponse& res) { res.body = WideToUtf8(req.path); });
  }
  ASSERT_NE(port, 0);

  int64_t fastest = -1;
  for (int round = 0; round < kRounds; ++round) {
    // Every request goes out before any reply is read, so that all linger
    // at once: clients served one after another would each wait out the
    // linger before theirs, and leave the probe a worker about to be free.
    std::vector<std::unique_ptr<RawClient>> lingering;
    for (size_t i = 0; i < workers; ++i) {
      lingering.push_back(std::make_unique<RawClient>(port));
      ASSERT_TRUE(lingering.back()->send("GET /bye HTTP/1.1\r\nConnection: close\r\n\r\n"));
    }
    for (size_t i = 0; i < workers; ++i) {
      ASSERT_NE(lingering[i]->readReply(), "") << "round " << round << ", client " << i;
    }
    const int64_t lastReply = NowMs();
    RawClient probe(port);
    ASSERT_TRUE(probe.send("GET /probe HTTP/1.1\r\n\r\n"));
    const std::string reply = probe.readReply();
    ASSERT_EQ(reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4)), "/probe")
        << "round " << round;
    const int64_t waited = NowMs() - lastReply;
    fastest = fastest < 0 ? waited : std::min(fastest, waited);
  }
  EXPECT_LT(fastest, kLingerMs / 2) << "the fastest of " << kRounds
                                    << " rounds; connections lingering: " << workers;
}

}  // namespace
}  // namespace kx
