#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace kx
