// A small threaded HTTP/1.1 server over IPv4 TCP: one accept thread and a
// small pool of worker threads over one epoll set. Workers read each
// connection's bytes as they arrive and call the one handler only once a
// request's head and body are in, so a slow or silent client holds a
// descriptor and a buffer but never a thread. Keep-alive and pipelined
// requests are answered in order; replies are written as the socket takes
// them. No TLS and no chunked request bodies: a request that announces a
// Transfer-Encoding is answered 400 and its connection closed.
//
// The pool keeps about as many workers able to run as the process has
// cores: a worker that sleeps inside the handler (a disk write, a held
// lock, a remote call) is noticed within a few milliseconds and another
// worker takes its place, so a blocked handler holds up only its own
// connection; workers beyond the cores end once the handlers that blocked
// return. A handler that computes keeps its core and adds no thread.
//
// A hostile or idle client cannot hold the server: a request must arrive
// whole (headers and body) within requestLimitMs, a kept-alive connection
// may wait at most idleLimitMs for its next request, a reply that makes no
// progress for requestLimitMs ends the connection, and at most
// maxConnections connections are open at once. Past that, one connection
// whose first request is not yet whole is closed to make room: one of the
// peer address holding the most such connections (the newcomer counted),
// a silent one before one part-way through its request, the one quiet
// longest first; the newcomer itself when it is the pick or there is none.
// A flood from one address so only ever closes its own connections. A
// connection over a time limit is closed without a reply, as a malformed
// request is.
//
// The address bound is read from the environment variable QUORLEDGER_BIND
// at every start (unset or empty: "0.0.0.0"; text that is not a dotted IPv4
// address binds all interfaces), so all servers of a process bind the same
// address.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

struct sockaddr_storage;

namespace kx {

// What a handler receives.
struct HttpRequest {
  std::wstring method;  // as sent, UTF-8 decoded, no case change
  std::wstring path;    // the target before the first "?", UTF-8 decoded, not percent-decoded
  std::string body;     // exactly Content-Length bytes
  std::string clientAddr;  // the client's address (X-Forwarded-For honoured from private peers)
  bool loopback = false;   // the client is on the loopback interface
  bool ipv6 = false;       // the client address is an IPv6 address
  uint16_t port = 0;       // the TCP peer's port, 0 when unknown
  std::string peerAddr;    // the TCP peer's address
  // Names lower-cased, values trimmed; a repeated name keeps its last value.
  std::map<std::string, std::string> headers;

  // The value stored under the lower-case name, or "" when there is none.
  std::string header(const std::string& name) const;
};

// What a handler fills; the server presets these values before the call.
struct HttpResponse {
  uint16_t status = 200;
  std::string reason = "OK";  // empty: the server's phrase for the status
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
};

class HttpServer {
 public:
  // Runs on worker threads, concurrently with itself: it must be safe for
  // that. It may block (see the pool above). A std::exception (or anything
  // else) escaping it becomes a 500 reply with the body
  // {"ok":false,"error":"server-error"} and one ERROR log line; the
  // connection goes on.
  using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

  HttpServer();
  // Stops the server (see stop), then releases the handler.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the address of QUORLEDGER_BIND and port (0 picks a free port),
  // listens and starts the accept thread. maxBody is the largest request
  // body accepted, in bytes; a larger one closes the connection without a
  // reply. Returns false with errorText set ("socket: ...", "bind ADDR:PORT:
  // ...", "listen: ...", "epoll: ...", "thread: ..." or "already running")
  // and nothing left open. Call from one thread, never concurrently with
  // stop.
  bool start(uint16_t port, Handler handler, std::string& errorText, uint64_t maxBody);

  // Limits, read by start: change them only while the server is stopped.
  // Tests lower them.
  int64_t requestLimitMs = 30000;  // one request, from its first byte (the first: from accept)
  int64_t idleLimitMs = 60000;     // between requests on a kept-alive connection
  size_t maxConnections = 1024;    // connections open at once
  // How long stop waits for a handler still running. Read by stop: set it
  // from the thread that calls stop. Tests lower it.
  int64_t stopWaitMs = 10000;

  // Stops accepting, closes every open connection (one whose handler is
  // running, once the handler returns) and waits for the worker threads to
  // end, so that once it returns no server thread touches the server or
  // calls the handler again. A handler still running is waited for up to
  // stopWaitMs; past that, stop logs a warning and returns, and such a
  // thread then touches only state it shares with the server by reference,
  // never the server itself. Safe to call when not started or already
  // stopped; never call it from the handler (it would wait for its own
  // thread).
  void stop();

 private:
  struct Conn;
  struct Worker;
  struct Shared;

  // Accepts connections, closes parked ones past their limits and watches
  // the pool for workers blocked in the handler.
  void acceptLoop();
  // Parks one accepted socket, from the peer address accept gave, until its
  // first bytes come; at the cap, first makes room or closes it (see
  // Shared::evictUnanswered). False when the server is stopping (the socket
  // is closed).
  bool adopt(int fd, const sockaddr_storage& from);

  std::atomic<bool> running{false};
  // State the worker threads share with the server: the stop flag, the
  // handler, the limits, the open connections and the pool. A new one is
  // made by every start.
  std::shared_ptr<Shared> shared;
  int listenFd = -1;
  std::thread acceptThread;
};

}  // namespace kx
