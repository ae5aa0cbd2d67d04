#include "cloud/http/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "base/text.h"
#include "cloud/http/peers.h"
#include "cloud/http/test_support.h"

namespace kx {
namespace {

using testing::ClientFrom;
using testing::Flood;
using testing::NowMs;
using testing::RawClient;
using testing::StartOnFreePort;

// Answers with the method, path and body it saw, and counts its calls.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QUORLEDGER_BIND", "127.0.0.1", 1); }

  uint16_t startEcho(uint64_t maxBody = 262144) {
    return StartOnFreePort(
        server,
        [this](const HttpRequest& req, HttpResponse& res) {
          ++calls;
          {
            std::lock_guard<std::mutex> lock(mutex);
            last = req;
          }
          res.contentType = "text/plain";
          res.body = WideToUtf8(req.method) + " " + WideToUtf8(req.path) + " " + req.body;
        },
        maxBody);
  }

  HttpRequest lastRequest() {
    std::lock_guard<std::mutex> lock(mutex);
    return last;
  }

  std::atomic<int> calls{0};
  std::mutex mutex;
  HttpRequest last;
  // Last, so it is stopped before what its handlers use goes away.
  HttpServer server;
};

std::string BodyOf(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  const uint16_t port = startEcho();
  ASSERT_NE(port, 0);
  RawClient client(port);
  ASSERT_TRUE(client.send(
      "POST /one HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
      "GET /two HTTP/1.1\r\n\r\n"
      "GET /three HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(client.readReply(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n"
            "Connection: keep-alive\r\n\r\nPOST /one abc");
  EXPECT_EQ(BodyOf(client.readReply()), "GET /two ");
  EXPECT_EQ(BodyOf(client.readReply()), "GET /three ");
}

TEST_F(HttpServerTest, RequestSentByteByByteIsAssembled) {
  const uint16_t port = startEcho();
  ASSERT_NE(port, 0);
  RawClient client(port);
  const std::string request = "PUT /slow HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody";
  for (char c : request) {
    ASSERT_TRUE(client.send(std::string(1, c)));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(BodyOf(client.readReply()), "PUT /slow body");
}

TEST_F(HttpServerTest, RequestFieldsReachTheHandler) {
  const uint16_t port = startEcho();
  ASSERT_NE(port, 0);
  RawClient client(port);
  ASSERT_TRUE(client.send(
      "DELETE /a%2Fb/\xC3\xA9?q=1&r HTTP/1.1\r\nX-Name:  v  \r\nContent-Length: 2\r\n\r\nhi"));
  ASSERT_FALSE(client.readReply().empty());
  const HttpRequest req = lastRequest();
  EXPECT_EQ(req.method, L"DELETE");
  EXPECT_EQ(req.path, L"/a%2Fb/\u00e9");
  EXPECT_EQ(req.body, "hi");
  EXPECT_EQ(req.header("x-name"), "v");
  EXPECT_EQ(req.header("X-Name"), "");
  EXPECT_EQ(req.peerAddr, "127.0.0.1");
  EXPECT_EQ(req.clientAddr, "127.0.0.1");
  EXPECT_EQ(req.port, client.localPort());
  EXPECT_TRUE(req.loopback);
  EXPECT_FALSE(req.ipv6);
}

TEST_F(HttpServerTest, MalformedOrOversizedRequestsCloseWithoutReply) {
  const uint16_t port = startEcho(/*maxBody=*/10);
  ASSERT_NE(port, 0);
  const std::string cases[] = {
      "GET\r\n\r\n",
      "GET /x\r\n\r\n",
      "GET \r\n\r\n",
      "\r\n\r\n",
      "PUT / HTTP/1.1\r\nContent-Length: 11\r\n\r\n01234567890",
      "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a'),
      "PUT / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab",  // the client then closes its side
  };
  for (const std::string& bytes : cases) {
    RawClient client(port);
    client.send(bytes);  // the server may cut the long head off while it arrives
    if (bytes.find("\r\n\r\nab") != std::string::npos) shutdown(client.fd(), SHUT_WR);
    std::string rest;
    EXPECT_TRUE(client.closedByPeer(&rest)) << bytes.substr(0, 40);
    EXPECT_EQ(rest, "") << bytes.substr(0, 40);
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(HttpServerTest, BodyOfExactlyMaxBodyIsRead) {
  const uint16_t port = startEcho(/*maxBody=*/10);
  ASSERT_NE(port, 0);
  RawClient client(port);
  ASSERT_TRUE(client.send("PUT /m HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789"));
  EXPECT_EQ(BodyOf(client.readReply()), "PUT /m 0123456789");
}

TEST_F(HttpServerTest, AmbiguousBodyFramingIsRefusedWith400) {
  const uint16_t port = startEcho();
  ASSERT_NE(port, 0);
  const char* cases[] = {
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
      "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\nabc",
      "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
  };
  for (const char* bytes : cases) {
    RawClient client(port);
    ASSERT_TRUE(client.send(bytes));
    std::string rest;
    EXPECT_TRUE(client.closedByPeer(&rest)) << bytes;
    EXPECT_EQ(rest,
              "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json; charset=utf-8\r\n"
              "Content-Length: 0\r\nConnection: close\r\n\r\n")
        << bytes;
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(HttpServerTest, ConnectionHeaderDecidesWhetherTheConnectionStays) {
  const uint16_t port = startEcho();
  ASSERT_NE(port, 0);
  struct Case {
    const char* request;
    const char* connection;
    bool staysOpen;
  };
  const Case cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", "close", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", true},
      {"GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", "close", false},
      {"GET / HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n", "keep-alive", true},
  };
  for (const Case& c : cases) {
    RawClient client(port);
    ASSERT_TRUE(client.send(c.request));
    const std::string reply = client.readReply();
    EXPECT_NE(reply.find(std::string("\r\nConnection: ") + c.connection + "\r\n"),
              std::string::npos)
        << c.request << reply;
    if (c.staysOpen) {
      ASSERT_TRUE(client.send("GET /again HTTP/1.1\r\n\r\n"));
      EXPECT_EQ(BodyOf(client.readReply()), "GET /again ") << c.request;
    } else {
      EXPECT_TRUE(client.closedByPeer()) << c.request;
    }
  }
}

// A client may send more while a closing reply is still on its way (a
// request pipelined after one with "Connection: close"). Closing with those
// bytes unread would answer them with a reset, which throws away the reply's
// unsent tail; the server reads them and drops them instead, so the reply
// arrives whole and ends in an orderly close.
TEST_F(HttpServerTest, ClosingReplyArrivesWholeThoughTheClientSendsMore) {
  std::string body(256 * 1024, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  const uint16_t port = StartOnFreePort(server, [&](const HttpRequest&, HttpResponse& res) {
    ++calls;
    res.contentType = "text/plain";
    res.body = body;
  });
  ASSERT_NE(port, 0);
  // A small window keeps most of the reply queued at the server.
  RawClient client(port, "127.0.0.1", /*receiveBuffer=*/4096);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\nConnection: close\r\n\r\n"));
  pollfd p{client.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, RawClient::kWaitMs), 1) << "no reply began";
  // By now the server has written what it could and, when the reply fits its
  // buffers, closed its side; the next bytes reach it while the rest queues.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(client.send("GET /next HTTP/1.1\r\n\r\n"));

  // recv itself, not RawClient: it must tell a reset from an orderly close.
  std::string reply;
  int error = 0;
  bool ended = false;
  const int64_t deadline = NowMs() + 10000;
  while (!ended && error == 0 && NowMs() < deadline) {
    if (poll(&p, 1, static_cast<int>(std::max<int64_t>(deadline - NowMs(), 1))) != 1) continue;
    char chunk[65536];
    const ssize_t n = recv(client.fd(), chunk, sizeof chunk, 0);
    if (n > 0) {
      reply.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      ended = true;
    } else if (errno != EINTR) {
      error = errno;
    }
  }
  EXPECT_EQ(error, 0) << std::strerror(error) << " after " << reply.size() << " bytes";
  EXPECT_TRUE(ended) << "no end of stream within the wait";
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply.substr(0, 200);
  EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply.substr(0, 200);
  EXPECT_EQ(BodyOf(reply).size(), body.size());
  EXPECT_TRUE(BodyOf(reply) == body) << "the body arrived altered";
  EXPECT_EQ(calls.load(), 1) << "the request after the close was answered";
}

TEST_F(HttpServerTest, ReasonPhrases) {
  struct Case {
    uint16_t status;
    const char* reason;  // nullptr: keep the preset
    const char* statusLine;
  };
  const Case cases[] = {
      {404, "", "HTTP/1.1 404 Not Found\r\n"},
      {429, "", "HTTP/1.1 429 Too Many Requests\r\n"},
      {401, "", "HTTP/1.1 401 OK\r\n"},
      {409, nullptr, "HTTP/1.1 409 OK\r\n"},
      {418, "Teapot", "HTTP/1.1 418 Teapot\r\n"},
  };
  size_t next = 0;
  const uint16_t port = StartOnFreePort(server, [&](const HttpRequest&, HttpResponse& res) {
    const Case& c = cases[next++];  // one connection, so calls never overlap
    res.status = c.status;
    if (c.reason != nullptr) res.reason = c.reason;
  });
  ASSERT_NE(port, 0);
  RawClient client(port);
  for (const Case& c : cases) {
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(client.readReply().rfind(c.statusLine, 0), 0u) << c.statusLine;
  }
}

TEST_F(HttpServerTest, ThrowingHandlerGives500AndTheConnectionGoesOn) {
  const uint16_t port = StartOnFreePort(server, [](const HttpRequest& req, HttpResponse& res) {
    if (req.path == L"/throw") throw std::runtime_error("boom");
    res.body = "fine";
  });
  ASSERT_NE(port, 0);
  RawClient client(port);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(client.send("GET /throw HTTP/1.1\r\n\r\n"));
  const std::string reply = client.readReply();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply,
            "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json; charset=utf-8\r\n"
            "Content-Length: 35\r\nConnection: keep-alive\r\n\r\n"
            R"({"ok":false,"error":"server-error"})");
  EXPECT_NE(log.find("[ERROR] handler threw: boom\n"), std::string::npos) << log;
  ASSERT_TRUE(client.send("GET /next HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(BodyOf(client.readReply()), "fine");
}

TEST_F(HttpServerTest, HeadGetsTheHeadersOfGetWithoutBody) {
  const uint16_t port = StartOnFreePort(server, [](const HttpRequest& req, HttpResponse& res) {
    res.body = req.path == L"/doc" ? "document" : "other";
  });
  ASSERT_NE(port, 0);
  RawClient client(port);
  ASSERT_TRUE(client.send("GET /doc HTTP/1.1\r\n\r\n"));
  const std::string get = client.readReply();
  ASSERT_EQ(BodyOf(get), "document");
  const std::string head = get.substr(0, get.size() - 8);
  // The reply after HEAD's must follow its head directly, with no body
  // between them.
  ASSERT_TRUE(client.send("HEAD /doc HTTP/1.1\r\n\r\nGET /x HTTP/1.1\r\nConnection: close\r\n\r\n"));
  std::string rest;
  ASSERT_TRUE(client.closedByPeer(&rest));
  EXPECT_EQ(rest.substr(0, head.size()), head);
  EXPECT_EQ(rest.substr(head.size()),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
            "Content-Length: 5\r\nConnection: close\r\n\r\nother");
}

TEST_F(HttpServerTest, ForwardedForFromALoopbackPeer) {
  struct Case {
    const char* forwardedFor;
    const char* clientAddr;
    bool loopback;
    bool ipv6;
  };
  const Case cases[] = {
      {"203.0.113.5, 10.0.0.1", "203.0.113.5", false, false},
      {"198.51.100.1, 203.0.113.5, 192.168.1.1", "203.0.113.5", false, false},
      {"10.0.0.2, 192.168.1.1, 172.16.0.1", "10.0.0.2", false, false},
      {"not-an-address, ", "127.0.0.1", true, false},
      {"::ffff:198.51.100.7", "198.51.100.7", false, false},
      {"2001:db8::1", "2001:db8::1", false, true},
      {"fe80::1, ::1", "fe80::1", false, true},
      {"127.0.0.1", "127.0.0.1", true, false},
  };
  const uint16_t port = startEcho();
  ASSERT_NE(port, 0);
  RawClient client(port);
  for (const Case& c : cases) {
    ASSERT_TRUE(client.send(std::string("GET / HTTP/1.1\r\nX-Forwarded-For: ") + c.forwardedFor +
                            "\r\n\r\n"));
    ASSERT_FALSE(client.readReply().empty());
    const HttpRequest req = lastRequest();
    EXPECT_EQ(req.clientAddr, c.clientAddr) << c.forwardedFor;
    EXPECT_EQ(req.loopback, c.loopback) << c.forwardedFor;
    EXPECT_EQ(req.ipv6, c.ipv6) << c.forwardedFor;
    EXPECT_EQ(req.peerAddr, "127.0.0.1");
  }
}

TEST_F(HttpServerTest, BindAddressComesFromTheEnvironment) {
  setenv("QUORLEDGER_BIND", "127.0.0.2", 1);
  uint16_t port = startEcho();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(RawClient(port, "127.0.0.2").connected());
  EXPECT_FALSE(RawClient(port, "127.0.0.1").connected());
  server.stop();

  // A host name is no dotted address: all interfaces.
  setenv("QUORLEDGER_BIND", "localhost", 1);
  for (int attempt = 0; attempt < 20; ++attempt) {
    port = testing::FreePort("0.0.0.0");
    std::string error;
    if (server.start(port, [](const HttpRequest&, HttpResponse&) {}, error, 10)) break;
    port = 0;
  }
  ASSERT_NE(port, 0);
  EXPECT_TRUE(RawClient(port, "127.0.0.1").connected());
  EXPECT_TRUE(RawClient(port, "127.0.0.2").connected());
}

TEST_F(HttpServerTest, PortInUseFailsWithTheAddressAndPort) {
  const uint16_t port = startEcho();
  ASSERT_NE(port, 0);
  HttpServer second;
  std::string error;
  EXPECT_FALSE(second.start(port, [](const HttpRequest&, HttpResponse&) {}, error, 10));
  EXPECT_EQ(error.rfind("bind 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << error;
  second.stop();  // never started: nothing to do
}

TEST_F(HttpServerTest, StalledClientDoesNotHoldUpOthers) {
  const uint16_t port = startEcho();
  ASSERT_NE(port, 0);
  RawClient stalled(port);
  ASSERT_TRUE(stalled.send("POST /half HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly a part"));
  RawClient other(port);
  ASSERT_TRUE(other.send("GET /other HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(BodyOf(other.readReply()), "GET /other ");
}

// A client that never completes its request, or idles on a kept-alive
// connection, loses it at the time limit; the server writes nothing.
TEST_F(HttpServerTest, SlowAndIdleClientsAreClosedAtTheTimeLimits) {
  constexpr int64_t kRequestMs = 300, kIdleMs = 1200;
  server.requestLimitMs = kRequestMs;
  server.idleLimitMs = kIdleMs;
  const uint16_t port = startEcho();
  ASSERT_NE(port, 0);
  struct Case {
    const char* fault;
    std::string bytes;
  } cases[] = {
      {"connects and sends nothing", ""},
      {"head never ends", "GET / HTTP/1.1\r\nHost: x\r\n"},
      {"lines end in a bare LF", "GET / HTTP/1.1\nHost: x\n\n"},
      {"body shorter than announced", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const int64_t start = NowMs();
    RawClient client(port);
    ASSERT_TRUE(c.bytes.empty() || client.send(c.bytes));
    std::string rest;
    EXPECT_TRUE(client.closedByPeer(&rest));
    EXPECT_EQ(rest, "");
    EXPECT_GE(NowMs() - start, kRequestMs);
  }

  // A request dribbled in a byte at a time keeps making progress but is not
  // complete in time: the limit covers the whole request.
  {
    const std::string request = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
    const int64_t start = NowMs();
    RawClient client(port);
    bool closed = false;
    for (size_t i = 0; i < request.size() && !closed; ++i) {
      closed = !client.send(request.substr(i, 1));
      pollfd p{client.fd(), POLLIN, 0};
      closed = closed || poll(&p, 1, 40) == 1;
    }
    std::string rest;
    EXPECT_TRUE(client.closedByPeer(&rest)) << "dribbled request";
    EXPECT_EQ(rest, "");
    EXPECT_GE(NowMs() - start, kRequestMs);
  }
  EXPECT_EQ(calls.load(), 0);

  // Kept alive after a reply, a connection may idle up to the idle limit,
  // which is longer than the request limit.
  RawClient kept(port);
  ASSERT_TRUE(kept.send("GET /a HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(BodyOf(kept.readReply()), "GET /a ");
  const int64_t replied = NowMs();
  std::string rest;
  EXPECT_TRUE(kept.closedByPeer(&rest));
  EXPECT_EQ(rest, "");
  EXPECT_GE(NowMs() - replied, kIdleMs - 100);
}

// Past the connection cap a newcomer is closed at once; once a slot is free
// again, requests are served.
TEST_F(HttpServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  server.maxConnections = 3;
  const uint16_t port = startEcho();
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(held.back()->send("GET /held HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(BodyOf(held.back()->readReply()), "GET /held ");
  }
  RawClient extra(port);
  extra.send("GET /extra HTTP/1.1\r\n\r\n");
  std::string rest;
  EXPECT_TRUE(extra.closedByPeer(&rest));
  EXPECT_EQ(rest, "");
  // The held ones are still served.
  ASSERT_TRUE(held[0]->send("GET /again HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(BodyOf(held[0]->readReply()), "GET /again ");

  held.pop_back();
  bool served = false;
  for (int attempt = 0; attempt < 100 && !served; ++attempt) {
    RawClient next(port);
    next.send("GET /next HTTP/1.1\r\n\r\n");
    served = BodyOf(next.readReply()) == "GET /next ";
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
}

// True once the server has closed fd's connection: an end of stream, or a
// reset where the server closed it with bytes still unread.
bool ClosedOrReset(int fd, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, waitMs) != 1) return false;
  char byte;
  const ssize_t n = recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Connections whose first request never comes whole (silent, or a byte and
// then nothing) cannot lock the others out: at the cap, the one of their
// address accepted earliest makes room for a newcomer from elsewhere.
TEST_F(HttpServerTest, AtTheCapTheOldestUnansweredConnectionMakesRoom) {
  server.maxConnections = 3;
  for (const std::string sent : {"", "G"}) {
    SCOPED_TRACE("waiting ones sent '" + sent + "'");
    const uint16_t port = startEcho();
    ASSERT_NE(port, 0);
    std::vector<std::unique_ptr<ClientFrom>> waiting;
    for (int i = 0; i < 3; ++i) {
      waiting.push_back(std::make_unique<ClientFrom>("127.0.0.2", port));
      if (!sent.empty()) {
        ASSERT_TRUE(waiting.back()->send(sent));
      }
    }
    // Each served one stays open too: it has been answered, so it is not
    // evicted.
    std::vector<std::unique_ptr<RawClient>> served;
    std::vector<bool> closed(waiting.size(), false);
    for (size_t round = 0; round < 2; ++round) {
      served.push_back(std::make_unique<RawClient>(port));
      RawClient& next = *served.back();
      ASSERT_TRUE(next.send("GET /next HTTP/1.1\r\n\r\n"));
      EXPECT_EQ(BodyOf(next.readReply()), "GET /next ") << "round " << round;
      // One waiting connection makes room per newcomer. A silent one is
      // never taken by a worker, so it is exactly the oldest; one whose byte
      // a worker is reading at that moment is passed over for the next.
      const int64_t deadline = NowMs() + 3000;
      size_t count = 0;
      while (count < round + 1 && NowMs() < deadline) {
        count = 0;
        for (size_t i = 0; i < waiting.size(); ++i) {
          if (!closed[i]) closed[i] = ClosedOrReset(waiting[i]->fd(), 10);
          count += closed[i];
        }
      }
      EXPECT_EQ(count, round + 1) << "round " << round;
      if (sent.empty()) {
        EXPECT_TRUE(closed[round]) << "the oldest silent one, round " << round;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    size_t stayed = 0;
    for (size_t i = 0; i < waiting.size(); ++i) stayed += !ClosedOrReset(waiting[i]->fd(), 0) && !closed[i];
    EXPECT_EQ(stayed, 1u) << "one waiting connection stays";
    server.stop();  // a fresh table for the next row
  }
}

// At the cap, the address holding the most connections whose first request
// is not in gives one up, silent before part-way, the one quiet longest
// first; the newcomer counts for its address.
TEST_F(HttpServerTest, AtTheCapTheAddressHoldingTheMostGivesOneUp) {
  const std::string head = "POST /p HTTP/1.1\r\nContent-Length: 4\r\nConnection: close\r\n\r\n";
  struct Waiter {
    const char* source;
    bool partial;  // sent the head and half the body, else nothing
  };
  struct Case {
    const char* fault;  // what a wrong choice would close instead
    std::vector<Waiter> waiting;  // connected in this order, each quiet a while before the next
    const char* newcomer;
    int closed;  // index into waiting; -1: the newcomer
  };
  const Case cases[] = {
      {"the earliest, part-way, though another address holds more",
       {{"127.0.0.3", true}, {"127.0.0.2", false}, {"127.0.0.2", false}}, "127.0.0.4", 1},
      {"the earliest or the newcomer, though the newcomer's address holds the most and an "
       "older silent one",
       {{"127.0.0.3", false}, {"127.0.0.2", false}, {"127.0.0.2", false}}, "127.0.0.2", 1},
      {"the address's earliest, part-way, though a silent one of it is there",
       {{"127.0.0.2", true}, {"127.0.0.2", false}, {"127.0.0.3", false}}, "127.0.0.4", 1},
      {"one part-way or another address's, though the newcomer is the only silent one of the "
       "address holding the most",
       {{"127.0.0.2", true}, {"127.0.0.2", true}, {"127.0.0.3", false}}, "127.0.0.2", -1},
      {"any but the one quiet longest, between addresses holding one each",
       {{"127.0.0.2", true}, {"127.0.0.3", false}}, "127.0.0.4", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    server.maxConnections = c.waiting.size();
    const uint16_t port = startEcho();
    ASSERT_NE(port, 0);
    std::vector<std::unique_ptr<ClientFrom>> waiting;
    for (const Waiter& w : c.waiting) {
      waiting.push_back(std::make_unique<ClientFrom>(w.source, port));
      ASSERT_TRUE(waiting.back()->connected());
      if (w.partial) {
        ASSERT_TRUE(waiting.back()->send(head + "ab"));
      }
      // Generous: accepted, and its bytes read, before the next comes.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ClientFrom newcomer(c.newcomer, port);
    ASSERT_TRUE(newcomer.send("GET /new HTTP/1.1\r\nConnection: close\r\n\r\n"));
    const std::optional<std::string> reply = newcomer.readToClose();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(BodyOf(*reply), c.closed < 0 ? "" : "GET /new ");
    // The choice is made before the newcomer is read, so the closed one
    // has its end of stream by now; every other is still served.
    for (size_t i = 0; i < waiting.size(); ++i) {
      SCOPED_TRACE("waiting " + std::to_string(i));
      if (static_cast<int>(i) == c.closed) {
        EXPECT_EQ(waiting[i]->readToClose(), std::optional<std::string>(""));
        continue;
      }
      ASSERT_TRUE(waiting[i]->send(c.waiting[i].partial ? "cd" : head + "abcd"));
      const std::optional<std::string> rest = waiting[i]->readToClose();
      ASSERT_TRUE(rest.has_value());
      EXPECT_EQ(BodyOf(*rest), "POST /p abcd");
    }
    server.stop();  // a fresh table for the next row
  }
}

// One address opening connections by the hundred past the cap closes only
// its own waiting ones: a client elsewhere, or one of its own part-way
// through a request or kept alive, is served when it goes on.
TEST_F(HttpServerTest, AFloodClosesOnlyWaitingConnectionsOfTheFloodingAddress) {
  constexpr size_t kCap = 13;
  server.maxConnections = kCap;
  const uint16_t port = startEcho();
  ASSERT_NE(port, 0);
  const std::string body(2000, 'b');
  const std::string head = "POST /upload HTTP/1.1\r\nContent-Length: 2000\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* client;
    const char* source;
    const char* floodSource;
    std::string first;  // sent before the flood
    std::string rest;   // sent 500 ms into it
    std::string body;   // of the last reply
  };
  const Case cases[] = {
      {"part-way through its body", "127.0.0.3", "127.0.0.2", head + body.substr(0, 1000),
       body.substr(1000), "POST /upload " + body},
      {"silent for 500 ms", "127.0.0.3", "127.0.0.2", "", head + body, "POST /upload " + body},
      {"part-way through its body, flood from its own address", "127.0.0.2", "127.0.0.2",
       head + body.substr(0, 1000), body.substr(1000), "POST /upload " + body},
      {"kept alive after a reply, flood from its own address", "127.0.0.2", "127.0.0.2",
       "GET /a HTTP/1.1\r\n\r\n", "GET /b HTTP/1.1\r\nConnection: close\r\n\r\n", "GET /b "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    ClientFrom client(c.source, port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(c.first.empty() || client.send(c.first));
    Flood flood(c.floodSource, port, /*held=*/64, /*pauseUs=*/2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(flood.waitOpened(4 * kCap));
    ASSERT_TRUE(client.send(c.rest));
    const std::optional<std::string> reply = client.readToClose();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->substr(reply->size() - std::min(reply->size(), c.body.size())), c.body)
        << reply->substr(0, 200);
    flood.stop();
    EXPECT_GT(flood.closedByServer(), kCap) << "the flood never passed the cap";
  }

  // Every close was counted: once the floods are gone, the whole cap serves
  // kept-alive clients again.
  bool allServed = false;
  for (const int64_t deadline = NowMs() + 5000; !allServed && NowMs() < deadline;) {
    std::vector<std::unique_ptr<RawClient>> held;
    allServed = true;
    for (size_t i = 0; i < kCap && allServed; ++i) {
      held.push_back(std::make_unique<RawClient>(port));
      allServed = held.back()->send("GET /held HTTP/1.1\r\n\r\n") &&
                  BodyOf(held.back()->readReply()) == "GET /held ";
    }
    if (!allServed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(allServed);
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A full server says so once, naming the address closed and the cap, not
// once per connection; the limit starts afresh with every start.
TEST_F(HttpServerTest, ClosesAtTheCapAreLoggedOnceAMinutePerStart) {
  server.maxConnections = 5;
  const std::string line =
      "[WARN ] http server: connection from 127.0.0.2 closed: the connection cap is reached (5)\n";
  ::testing::internal::CaptureStderr();
  size_t closed = 0;
  for (int run = 0; run < 2; ++run) {
    const uint16_t port = startEcho();
    ASSERT_NE(port, 0);
    Flood flood("127.0.0.2", port, /*held=*/32, /*pauseUs=*/2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(flood.waitOpened(40));
    flood.stop();
    closed += flood.closedByServer();
    server.stop();
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_GT(closed, 10u);
  EXPECT_EQ(Occurrences(log, line), 2u) << log;
  EXPECT_EQ(Occurrences(log, "connection cap"), 2u) << log;
}

TEST_F(HttpServerTest, StopClosesIdleConnectionsPromptlyAndIsIdempotent) {
  const uint16_t port = startEcho();
  ASSERT_NE(port, 0);
  RawClient idle(port);
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\n\r\n"));
  ASSERT_FALSE(idle.readReply().empty());
  RawClient halfway(port);
  ASSERT_TRUE(halfway.send("GET / HTTP/1.1\r\nHost"));

  const int64_t before = NowMs();
  server.stop();
  EXPECT_LT(NowMs() - before, 1000);
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_TRUE(halfway.closedByPeer());
  EXPECT_FALSE(RawClient(port).connected());
  server.stop();
}

TEST_F(HttpServerTest, StopWaitsForARunningHandler) {
  // After stop returns, the state the handler uses may be destroyed at once;
  // under the address sanitizer a handler still running would be caught.
  auto state = std::make_unique<std::atomic<int>>(0);
  std::atomic<bool> entered{false};
  const uint16_t port = StartOnFreePort(server, [&entered, s = state.get()](const HttpRequest&,
                                                                           HttpResponse&) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    s->store(1);
  });
  ASSERT_NE(port, 0);
  RawClient client(port);
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
  const int64_t deadline = NowMs() + 3000;
  while (!entered && NowMs() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(entered);
  server.stop();
  EXPECT_EQ(state->load(), 1);
  state.reset();
}

TEST_F(HttpServerTest, StartsAgainAfterStop) {
  const uint16_t port = startEcho();
  ASSERT_NE(port, 0);
  server.stop();
  std::string error;
  ASSERT_TRUE(server.start(port, [](const HttpRequest&, HttpResponse& res) { res.body = "2nd"; },
                           error, 10))
      << error;
  RawClient client(port);
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(BodyOf(client.readReply()), "2nd");
}

}  // namespace
}  // namespace kx
