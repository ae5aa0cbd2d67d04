/*
 * Tests HttpFetch from the outside. ScriptedServer records the request bytes and sends a canned
 * reply; from these the tests check the exact request written for each method, header and body,
 * and how replies are parsed. They also check the error texts for malformed URLs, refused and
 * unanswered connects and silent peers, each within a time bound. A round trip runs against
 * HttpServer. TLS cases use certificates that openssl makes at SetUp and serves through s_server,
 * with SSL_CERT_FILE pointing the client at that test CA.
 */
#include "cloud/http/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cloud/http/server.h"
#include "cloud/http/test_support.h"

namespace kx {
namespace {

using testing::NowMs;
using testing::RawClient;
using testing::ScriptedServer;

constexpr int32_t kTimeoutMs = 3000;

// `rest` is appended as given, so it must start with "/" or be empty.
std::string Local(uint16_t port, const std::string& rest = "") {
  return "http://127.0.0.1:" + std::to_string(port) + rest;
}

// A socket that listens but never accepts: connections complete in the
// kernel and then hear nothing. Once backlog connections wait (one, for a
// backlog of 0), the kernel drops further SYNs, as a firewall would.
class SilentListener {
 public:
  // Port 0 lets the kernel choose a free loopback port, which getsockname then reports. The calls'
  // results are not checked.
  explicit SilentListener(int backlog = 4) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), len);
    listen(fd_, backlog);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~SilentListener() { close(fd_); }
  uint16_t port() const { return port_; }
  // True once a connection waits in the queue, within waitMs.
  bool queued(int waitMs) const {
    // A listening socket polls readable once a completed connection waits to be accepted. Nothing
    // here ever accepts it, so it stays queued.
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, waitMs) == 1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(HttpFetch, WritesTheRequestTheCallDescribes) {
  struct Case {
    const char* method;
    const char* path;  // appended to the URL's authority
    HttpHeaderList headers;
    std::string body;
    std::string expected;  // with PORT standing for the port
  };
  // The cases show these rules. An empty path becomes "/", and a query is sent unchanged. Host is
  // written with the port, then Connection: close, then the caller's headers in order. A body, or
  // an upper-case POST even without one, adds Content-Length and, unless the caller set any casing
  // of Content-Type, application/json. The method is sent as given, and lower-case "post" gets no
  // body headers.
  const Case cases[] = {
      {"GET", "", {}, "", "GET / HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nConnection: close\r\n\r\n"},
      {"GET", "/a/b?x=1&y=%20", {{"X-One", "1"}, {"X-Two", "2"}}, "",
       "GET /a/b?x=1&y=%20 HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nConnection: close\r\n"
       "X-One: 1\r\nX-Two: 2\r\n\r\n"},
      {"POST", "/p", {}, "",
       "POST /p HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nConnection: close\r\n"
       "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n"},
      {"PUT", "/p", {{"content-TYPE", "text/plain"}}, "abc",
       "PUT /p HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nConnection: close\r\n"
       "content-TYPE: text/plain\r\nContent-Length: 3\r\n\r\nabc"},
      {"GET", "/g", {}, "{}",
       "GET /g HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nConnection: close\r\n"
       "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
      {"post", "/lower", {}, "",
       "post /lower HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    ScriptedServer server("HTTP/1.1 204 No Content\r\n\r\n");
    ASSERT_TRUE(server.ok());
    HttpFetchResult result;
    EXPECT_TRUE(HttpFetch(Local(server.port(), c.path), c.method, c.headers, c.body, result,
                          kTimeoutMs))
        << result.error;
    std::string expected = c.expected;
    // Each expected text holds PORT exactly once, and the first match is replaced.
    expected.replace(expected.find("PORT"), 4, std::to_string(server.port()));
    EXPECT_EQ(server.request(), expected);
    EXPECT_EQ(result.status, 204);
  }
}

TEST(HttpFetch, BracketedIpv6LiteralWithPort) {
  // The server listens on IPv6 loopback; the test is skipped where that cannot be set up. The Host
  // header keeps the brackets around the address.
  ScriptedServer server("HTTP/1.1 200 OK\r\n\r\nv6", AF_INET6);
  if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  HttpFetchResult result;
  ASSERT_TRUE(HttpFetch("http://[::1]:" + std::to_string(server.port()) + "/six", "GET", {}, "",
                        result, kTimeoutMs))
      << result.error;
  EXPECT_EQ(result.body, "v6");
  EXPECT_EQ(server.request(), "GET /six HTTP/1.1\r\nHost: [::1]:" + std::to_string(server.port()) +
                                  "\r\nConnection: close\r\n\r\n");
}

TEST(HttpFetch, ReadsReplies) {
  struct Case {
    const char* what;
    std::string reply;
    int32_t status;
    std::string body;
  };
  // The cases show these rules. The body is read to the close, whatever Content-Length says, so 2
  // still yields "hello". Chunk extensions and trailers are dropped, and sizes are hex, with "A"
  // being 10. The header name is matched in any case, but only "chunked" after ": " switches
  // decoding on. A chunk cut short (ff is 255, only 3 bytes arrive) keeps what came. A status that
  // is not a number gives 0 and still succeeds.
  const Case cases[] = {
      {"plain body to the close", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", 200, "hello"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\n",
       200, "hello world"},
      {"chunked, header in upper case", "HTTP/1.1 201 Created\r\nTRANSFER-ENCODING: chunked\r\n\r\n"
                                        "A\r\n0123456789\r\n0\r\n\r\n",
       201, "0123456789"},
      {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nff\r\nabc", 200,
       "abc"},
      {"no blank after the colon is not chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200,
       "3\r\nabc\r\n0\r\n\r\n"},
      {"HTTP/1.0 status line", "HTTP/1.0 404 Not Found\r\n\r\nnope", 404, "nope"},
      {"status that is no number", "HTTP/1.1 abc\r\n\r\n", 0, ""},
  };
  for (const Case& c : cases) {
    ScriptedServer server(c.reply);
    ASSERT_TRUE(server.ok());
    HttpFetchResult result;
    EXPECT_TRUE(HttpFetch(Local(server.port()), "GET", {}, "", result, kTimeoutMs)) << c.what;
    EXPECT_EQ(result.status, c.status) << c.what;
    EXPECT_EQ(result.body, c.body) << c.what;
    EXPECT_EQ(result.error, "") << c.what;
  }
}

TEST(HttpFetch, RepliesThatAreNotHttpFail) {
  const char* replies[] = {"", "HTTP/1.1 200 OK\r\nno blank line", "SSH-2.0-x\r\n\r\n"};
  for (const char* reply : replies) {
    ScriptedServer server(reply);
    ASSERT_TRUE(server.ok());
    HttpFetchResult result;
    // Preset to a non-zero value so the check below shows that a failure resets the status to 0.
    result.status = 7;
    EXPECT_FALSE(HttpFetch(Local(server.port()), "GET", {}, "", result, kTimeoutMs)) << reply;
    EXPECT_EQ(result.error, "no HTTP response from 127.0.0.1") << reply;
    EXPECT_EQ(result.status, 0);
  }
}

TEST(HttpFetch, HugeReplyIsCutAfterFourMebibytes) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // The reply is 5 MiB of body. The head and body kept together must exceed 4 MiB (4194304 bytes)
  // by at most 8192 bytes, and the call still succeeds.
  ScriptedServer server(head + std::string(5 * 1024 * 1024, 'x'));
  ASSERT_TRUE(server.ok());
  HttpFetchResult result;
  ASSERT_TRUE(HttpFetch(Local(server.port()), "GET", {}, "", result, kTimeoutMs));
  EXPECT_GT(result.body.size() + head.size(), 4194304u);
  EXPECT_LE(result.body.size() + head.size(), 4194304u + 8192u);
}

TEST(HttpFetch, MalformedUrls) {
  // The URLs fail for these reasons: an empty port, an upper-case scheme, another scheme, an empty
  // host, an unclosed or empty bracket, port 0, a port over 65535, a port with a non-digit, text
  // after the bracket, or no scheme. Each error repeats the URL unchanged.
  const std::string urls[] = {
      "http://127.0.0.1:",  "HTTP://127.0.0.1/", "ftp://host/", "http://",
      "http:///path",       "http://[::1",       "http://[]:80/", "http://host:0/",
      "http://host:65536/", "http://host:12a/",  "http://[::1]x/", "127.0.0.1:80",
  };
  for (const std::string& url : urls) {
    HttpFetchResult result;
    EXPECT_FALSE(HttpFetch(url, "GET", {}, "", result, kTimeoutMs)) << url;
    EXPECT_EQ(result.error, "malformed URL " + url);
  }
}

TEST(HttpFetch, NothingListeningCannotConnect) {
  const uint16_t port = testing::FreePort();
  HttpFetchResult result;
  EXPECT_FALSE(HttpFetch(Local(port), "GET", {}, "", result, kTimeoutMs));
  EXPECT_EQ(result.error, "cannot connect to 127.0.0.1:" + std::to_string(port));
}

TEST(HttpFetch, SilentServerEndsAtTheTimeout) {
  SilentListener silent;
  const int64_t before = NowMs();
  HttpFetchResult result;
  // The connection completes but no byte ever comes. With a 200 ms limit, the bounds allow 50 ms
  // of early wake-up and generous lateness.
  EXPECT_FALSE(HttpFetch(Local(silent.port()), "GET", {}, "", result, 200));
  EXPECT_EQ(result.error, "no HTTP response from 127.0.0.1");
  const int64_t took = NowMs() - before;
  EXPECT_GE(took, 150);
  EXPECT_LT(took, 2000);
}

// A connect that is never answered ends at the request's time-out, not after
// the kernel's own connect time-out of minutes.
TEST(HttpFetch, UnansweredConnectEndsAtTheTimeout) {
  // With backlog 0 the queue holds one connection. The filler takes that slot, so the fetch's
  // connect is never answered.
  SilentListener full(/*backlog=*/0);
  // Fills the queue, and stays until the fetch has returned.
  RawClient filler(full.port());
  ASSERT_TRUE(filler.connected());
  // Timing only starts once the filler is known to sit in the queue; otherwise the fetch might
  // take the slot itself.
  ASSERT_TRUE(full.queued(3000));
  const int64_t before = NowMs();
  HttpFetchResult result;
  EXPECT_FALSE(HttpFetch(Local(full.port()), "GET", {}, "", result, 300));
  const int64_t took = NowMs() - before;
  EXPECT_EQ(result.error, "cannot connect to 127.0.0.1:" + std::to_string(full.port()));
  EXPECT_GE(took, 250);
  // Far below the kernel's own connect time-out (over two minutes), and far
  // above what a loaded machine adds to the 300 ms.
  EXPECT_LT(took, 60000);
}

TEST(HttpFetch, RoundTripWithTheServer) {
  // Set in this test process before the server starts, and never unset, so later tests in the
  // process inherit it.
  setenv("QUORLEDGER_BIND", "127.0.0.1", 1);
  HttpServer server;
  const uint16_t port = testing::StartOnFreePort(server, [](const HttpRequest& req,
                                                            HttpResponse& res) {
    res.status = 201;
    res.reason = "Created";
    // The handler echoes the Host and Content-Type headers, the x-k header and the body, joined by
    // "|". The result shows the default JSON type on a POST, and that "X-K" sent is found as
    // "x-k".
    res.body = req.header("host") + "|" + req.header("content-type") + "|" + req.header("x-k") +
               "|" + req.body;
  });
  ASSERT_NE(port, 0);
  HttpFetchResult result;
  ASSERT_TRUE(HttpFetch(Local(port, "/api/v1/x"), "POST", {{"X-K", "v"}}, R"({"a":1})", result,
                        kTimeoutMs))
      << result.error;
  EXPECT_EQ(result.status, 201);
  EXPECT_EQ(result.body, "127.0.0.1:" + std::to_string(port) + "|application/json|v|{\"a\":1}");
}

// A test CA, server certificates and an openssl s_server, all made in a
// temporary folder at test time; the client trusts the CA through
// SSL_CERT_FILE.
class HttpFetchTls : public ::testing::Test {
 protected:
  void SetUp() override {
    char dirTemplate[] = "/tmp/kx-http-tls-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    dir_ = dirTemplate;
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    ASSERT_TRUE(Run("openssl req -x509" + ec +
                    " -keyout ca.key -out ca.pem -days 2 -subj /CN=KxTestCA"
                    " -addext basicConstraints=critical,CA:TRUE"
                    " -addext keyUsage=critical,keyCertSign"));
    ASSERT_TRUE(Issue("good", "DNS:localhost,IP:127.0.0.1"));
    ASSERT_TRUE(Issue("other", "DNS:other.test,IP:127.0.0.9"));
    ASSERT_TRUE(Run("openssl req -x509" + ec +
                    " -keyout self.key -out self.pem -days 2 -subj /CN=localhost"
                    " -addext subjectAltName=DNS:localhost,IP:127.0.0.1"));
    std::ofstream(dir_ + "/hello.txt") << "hello over tls\n";
    setenv("SSL_CERT_FILE", (dir_ + "/ca.pem").c_str(), 1);
  }

  void TearDown() override {
    StopServer();
    unsetenv("SSL_CERT_FILE");
    // The directory was made from a fixed /tmp template, so the quoted path contains no quote.
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  bool Run(const std::string& command) {
    // Runs in the test directory through the shell with all output discarded; true only on exit
    // status 0.
    return std::system(("cd '" + dir_ + "' && " + command + " >/dev/null 2>&1").c_str()) == 0;
  }

  bool Issue(const std::string& name, const std::string& altNames) {
    std::ofstream(dir_ + "/" + name + ".ext") << "subjectAltName=" << altNames << "\n";
    // Makes a key and a signing request, then signs it with the CA, adding the names from the .ext
    // file. The serial is 1000 plus the name's length: 1004 for "good" and 1005 for "other".
    return Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name +
               ".key -out " + name + ".csr -subj /CN=" + name) &&
           Run("openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -set_serial " +
               std::to_string(1000 + name.size()) + " -days 2 -out " + name + ".pem -extfile " +
               name + ".ext");
  }

  // Starts s_server with the named certificate and any further options,
  // serving files of the folder; returns its port, 0 on failure.
  uint16_t StartServer(const std::string& name, const std::vector<std::string>& more = {}) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return 0;
    std::vector<std::string> args = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                     name + ".pem", "-key", name + ".key", "-WWW"};
    args.insert(args.end(), more.begin(), more.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The child changes into the test directory so the relative certificate paths and the -WWW
    // files resolve there. Only its stdout reaches the pipe.
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(127);
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(out[1], 1);
      dup2(devnull, 2);
      execvp("openssl", argv.data());
      _exit(127);
    }
    close(out[1]);
    // s_server prints "ACCEPT 127.0.0.1:<port>" once it listens.
    std::string text;
    const int64_t deadline = NowMs() + 5000;
    uint16_t port = 0;
    while (port == 0 && NowMs() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      char chunk[256];
      const ssize_t n = read(out[0], chunk, sizeof chunk);
      if (n <= 0) break;
      text.append(chunk, static_cast<size_t>(n));
      const size_t at = text.find("ACCEPT 127.0.0.1:");
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port = static_cast<uint16_t>(std::stoi(text.substr(at + 17)));
      }
    }
    close(out[0]);
    return port;
  }

  void StopServer() {
    if (pid_ > 0) {
      // Called from TearDown, so each test's s_server is stopped and reaped even when an assertion
      // ended the test early.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  std::string dir_;
  pid_t pid_ = -1;
};

TEST_F(HttpFetchTls, TrustedCertificateForTheHost) {
  const uint16_t port = StartServer("good");
  ASSERT_NE(port, 0);
  // The good certificate names both the address and localhost, so each host passes verification.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    HttpFetchResult result;
    EXPECT_TRUE(HttpFetch("https://" + std::string(host) + ":" + std::to_string(port) +
                              "/hello.txt",
                          "GET", {}, "", result, kTimeoutMs))
        << host << ": " << result.error;
    EXPECT_EQ(result.status, 200) << host;
    EXPECT_EQ(result.body, "hello over tls\n") << host;
  }
}

// A server name is a host name, never an address: this server answers a
// hello naming anything but localhost with a fatal alert, and serves one
// that names nothing.
TEST_F(HttpFetchTls, AddressIsSentWithoutAServerName) {
  const uint16_t port = StartServer("good", {"-cert2", "good.pem", "-key2", "good.key",
                                             "-servername", "localhost", "-servername_fatal"});
  ASSERT_NE(port, 0);
  HttpFetchResult result;
  EXPECT_TRUE(HttpFetch("https://127.0.0.1:" + std::to_string(port) + "/hello.txt", "GET", {}, "",
                        result, kTimeoutMs))
      << result.error;
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "hello over tls\n");
}

TEST_F(HttpFetchTls, CertificateForAnotherNameIsRefused) {
  const uint16_t port = StartServer("other");
  ASSERT_NE(port, 0);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    HttpFetchResult result;
    // The error starts with "TLS to <host>: ", carries the verification reason, and leaves the
    // status at 0.
    EXPECT_FALSE(HttpFetch("https://" + host + ":" + std::to_string(port) + "/hello.txt", "GET",
                           {}, "", result, kTimeoutMs));
    EXPECT_EQ(result.error.rfind("TLS to " + host + ": ", 0), 0u) << result.error;
    EXPECT_NE(result.error.find("certificate verify failed"), std::string::npos) << result.error;
    EXPECT_EQ(result.status, 0);
  }
}

TEST_F(HttpFetchTls, UntrustedCertificateIsRefused) {
  const uint16_t port = StartServer("self");
  ASSERT_NE(port, 0);
  HttpFetchResult result;
  // The self-signed certificate names the right host but was not issued by the trusted CA.
  EXPECT_FALSE(HttpFetch("https://127.0.0.1:" + std::to_string(port) + "/hello.txt", "GET", {},
                         "", result, kTimeoutMs));
  EXPECT_EQ(result.error.rfind("TLS to 127.0.0.1: ", 0), 0u) << result.error;
  EXPECT_NE(result.error.find("certificate verify failed"), std::string::npos) << result.error;
}

TEST(HttpFetch, SilentServerEndsTheHandshakeAtTheTimeout) {
  // An empty trust store: loading the system's takes long under sanitizers
  // and is not what is measured here.
  setenv("SSL_CERT_FILE", "/dev/null", 1);
  SilentListener silent;
  const int64_t before = NowMs();
  HttpFetchResult result;
  // TCP connects, but the handshake gets no reply. The error prefix shows the failure came from
  // TLS, within the 200 ms bound plus slack.
  EXPECT_FALSE(HttpFetch("https://127.0.0.1:" + std::to_string(silent.port()) + "/", "GET", {},
                         "", result, 200));
  EXPECT_EQ(result.error.rfind("TLS to 127.0.0.1: ", 0), 0u) << result.error;
  EXPECT_LT(NowMs() - before, 2000);
  unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace kx
