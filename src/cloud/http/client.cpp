#include "cloud/http/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>

#include "base/codec.h"
#include "base/text.h"

namespace kx {
namespace {

constexpr std::string_view kHttpScheme = "http://";
constexpr std::string_view kHttpsScheme = "https://";
constexpr uint16_t kHttpPort = 80;
constexpr uint16_t kHttpsPort = 443;
constexpr size_t kReadChunk = 8192;
// Replies are gathered up to a little over this size; the rest is cut.
constexpr size_t kMaxReply = 4194304;
constexpr size_t kTlsErrorTextMax = 256;  // 255 characters and the terminator

struct Url {
  bool tls = false;
  std::string host;  // without brackets
  uint16_t port = 0;
  std::string path;
};

// A port is 1 to 65535 written in decimal digits only.
bool ParsePort(std::string_view text, uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

bool ParseUrl(std::string_view url, Url& out) {
  std::string_view rest;
  if (url.substr(0, kHttpsScheme.size()) == kHttpsScheme) {
    out.tls = true;
    out.port = kHttpsPort;
    rest = url.substr(kHttpsScheme.size());
  } else if (url.substr(0, kHttpScheme.size()) == kHttpScheme) {
    out.port = kHttpPort;
    rest = url.substr(kHttpScheme.size());
  } else {
    return false;
  }
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));

  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    out.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':' || !ParsePort(after.substr(1), out.port)) return false;
    }
  } else {
    const size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos && !ParsePort(authority.substr(colon + 1), out.port)) {
      return false;
    }
  }
  return !out.host.empty();
}

bool IsIpLiteral(const std::string& host) {
  in6_addr scratch{};
  return inet_pton(AF_INET, host.c_str(), &scratch) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &scratch) == 1;
}

// Connects one address within timeoutMs; returns the blocking socket or -1.
int ConnectOne(const addrinfo& ai, int timeoutMs) {
  const int fd = socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  bool connected = connect(fd, ai.ai_addr, ai.ai_addrlen) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = poll(&p, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    connected = ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                error == 0;
  }
  if (!connected) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{};
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = (timeoutMs % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// TLS writes through the socket with write(), which raises SIGPIPE when the
// server has gone; the signal is held back on this thread for the call and a
// SIGPIPE it caused is taken off again, so the process is never killed by it.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &saved_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec zero{};
        sigtimedwait(&pipe, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t saved_;
  bool wasPending_ = false;
};

// One connection: the socket and, for https, the TLS objects. Everything is
// released by the destructor.
class Connection {
 public:
  ~Connection() {
    if (ssl_ != nullptr) {
      if (established_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
    ERR_clear_error();
  }

  bool connectTcp(const Url& url, int timeoutMs, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string port = std::to_string(url.port);
    if (getaddrinfo(url.host.c_str(), port.c_str(), &hints, &list) != 0 || list == nullptr) {
      error = "cannot resolve " + url.host;
      return false;
    }
    for (const addrinfo* ai = list; ai != nullptr && fd_ < 0; ai = ai->ai_next) {
      fd_ = ConnectOne(*ai, timeoutMs);
    }
    freeaddrinfo(list);
    if (fd_ < 0) {
      error = "cannot connect to " + url.host + ":" + port;
      return false;
    }
    return true;
  }

  bool startTls(const std::string& host, std::string& error) {
    ERR_clear_error();
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (ctx_ == nullptr || SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_default_verify_paths(ctx_) != 1) {
      error = "SSL_CTX_new";
      return false;
    }
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr) {
      error = "SSL_new";
      return false;
    }
    bool named;
    if (IsIpLiteral(host)) {
      // Server names are host names only; an address is checked against the
      // certificate's IP entries.
      named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) == 1;
    } else {
      named = SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1 &&
              SSL_set1_host(ssl_, host.c_str()) == 1;
    }
    if (!named || SSL_set_fd(ssl_, fd_) != 1 || SSL_connect(ssl_) != 1) {
      error = "TLS to " + host + ": " + TlsErrorText();
      return false;
    }
    established_ = true;
    return true;
  }

  bool sendAll(std::string_view data) {
    while (!data.empty()) {
      int n;
      if (ssl_ != nullptr) {
        n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      } else {
        const ssize_t sent = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        n = static_cast<int>(sent);
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads until the peer closes, a read fails or times out, or more than
  // kMaxReply bytes are in.
  std::string receiveAll() {
    std::string reply;
    char chunk[kReadChunk];
    while (reply.size() <= kMaxReply) {
      ssize_t n;
      if (ssl_ != nullptr) {
        n = SSL_read(ssl_, chunk, sizeof chunk);
      } else {
        n = recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) break;
      reply.append(chunk, static_cast<size_t>(n));
    }
    if (ssl_ != nullptr) {
      // A reply cut by a close without close_notify still counts as read.
      ERR_clear_error();
    }
    return reply;
  }

 private:
  static std::string TlsErrorText() {
    const unsigned long code = ERR_get_error();
    std::string text;
    if (code != 0) {
      char buffer[kTlsErrorTextMax] = {};
      ERR_error_string_n(code, buffer, sizeof buffer);
      text = buffer;
    } else {
      // Nothing queued: the handshake ended on a closed connection or a
      // time-out of the socket.
      text = "handshake failed";
    }
    ERR_clear_error();
    return text;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool established_ = false;
};

// The chunked body after the header block: each chunk is a line whose
// leading hex number is its size (extensions ignored), the bytes, "\r\n";
// size 0 ends it and trailers are ignored. A chunk cut by the end of the
// data gives what is there.
std::string Dechunk(std::string_view data) {
  std::string out;
  size_t pos = 0;
  while (pos + 1 < data.size()) {
    const size_t lineEnd = data.find("\r\n", pos);
    if (lineEnd == std::string_view::npos) break;
    size_t size = 0;
    bool digits = false;
    for (size_t i = pos; i < lineEnd; ++i) {
      const int nibble = HexDigitValue(data[i]);
      if (nibble < 0) break;
      digits = true;
      size = size > (std::numeric_limits<size_t>::max() >> 4) ? std::numeric_limits<size_t>::max()
                                                              : (size << 4) | static_cast<size_t>(nibble);
    }
    if (!digits || size == 0) break;
    pos = lineEnd + 2;
    const size_t take = std::min(size, data.size() - pos);
    out.append(data.substr(pos, take));
    if (take < size) break;
    pos += take + 2;
  }
  return out;
}

// The decimal number 9 bytes into the reply ("HTTP/1.1 200 ..."); 0 when
// there is none or it does not fit.
int32_t StatusOf(std::string_view reply) {
  int64_t value = 0;
  size_t digits = 0;
  for (size_t i = 9; i < reply.size() && reply[i] >= '0' && reply[i] <= '9'; ++i) {
    if (++digits > 10) return 0;
    value = value * 10 + (reply[i] - '0');
  }
  return value > std::numeric_limits<int32_t>::max() ? 0 : static_cast<int32_t>(value);
}

}  // namespace

bool HttpFetch(std::string_view url, std::string_view method, const HttpHeaderList& headers,
               std::string_view body, HttpFetchResult& result, int32_t timeoutMs) {
  result = HttpFetchResult{};
  const int timeout = timeoutMs < 1 ? 1 : timeoutMs;
  Url target;
  if (!ParseUrl(url, target)) {
    result.error = "malformed URL " + std::string(url);
    return false;
  }

  SigpipeGuard sigpipe;
  Connection conn;
  if (!conn.connectTcp(target, timeout, result.error)) return false;
  if (target.tls && !conn.startTls(target.host, result.error)) return false;

  std::string request;
  request.reserve(body.size() + 256);
  request.append(method).append(" ").append(target.path).append(" HTTP/1.1\r\nHost: ");
  // An IPv6 literal is bracketed and a port other than the scheme's own is
  // named, or a server with several sites or ports could not tell them apart.
  const bool literal6 = target.host.find(':') != std::string::npos;
  if (literal6) request += '[';
  request += target.host;
  if (literal6) request += ']';
  if (target.port != (target.tls ? kHttpsPort : kHttpPort)) {
    request.append(":").append(std::to_string(target.port));
  }
  request += "\r\nConnection: close\r\n";
  bool haveContentType = false;
  for (const auto& [name, value] : headers) {
    request.append(name).append(": ").append(value).append("\r\n");
    if (ToLower(name) == "content-type") haveContentType = true;
  }
  if (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT") {
    if (!haveContentType) request += "Content-Type: application/json\r\n";
    request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  request += "\r\n";
  request.append(body);
  if (!conn.sendAll(request)) {
    result.error = "send to " + target.host + " failed";
    return false;
  }

  const std::string reply = conn.receiveAll();
  const size_t headEnd = reply.find("\r\n\r\n");
  if (reply.empty() || headEnd == std::string::npos || reply.compare(0, 5, "HTTP/") != 0) {
    result.error = "no HTTP response from " + target.host;
    return false;
  }
  result.status = StatusOf(reply);
  const std::string head = ToLower(reply.substr(0, headEnd));
  const std::string_view rest = std::string_view(reply).substr(headEnd + 4);
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    result.body = Dechunk(rest);
  } else {
    result.body = std::string(rest);
  }
  return true;
}

}  // namespace kx
