// The holder's side of a tunnel ticket: a listener on 127.0.0.1 whose every
// connection is carried to the hub over a link-protocol connection of its
// own (a handshake of the tunnel kind presenting the ticket, then raw bytes
// in sealed records, no frames). The listener takes connections only while
// the ticket's lifetime lasts and at most kTunnelMaxConnections in all.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/link/record_channel.h"
#include "stream/net/tcp_socket.h"

namespace kx::cloud {

inline constexpr int kTunnelMaxConnections = 4;
inline constexpr int32_t kTunnelMinLifetimeMs = 60000;
inline constexpr int32_t kTunnelMaxLifetimeMs = 600000;
inline constexpr int32_t kTunnelConnectTimeoutMs = 10000;

// Threads: the owner (start, stop, the readers), the run thread (accepts
// local connections), and per local connection one pipe thread carrying hub
// to local bytes plus one carrying local to hub bytes. `mutex` guards
// `pipes`, the last error, the listener and the pipes' sockets whenever they
// are shut down or closed; it is never held while waiting on the network.
// The atomics below are read without it.
//
// Lifetime: the destructor stops and joins the run thread; when it runs on
// the run thread itself (an owner deleting the client from onFinished) it
// detaches instead. Nothing touches the object after onFinished returns.
class TunnelClient {
 public:
  struct Options {
    int32_t lifetimeMs = kTunnelMinLifetimeMs;
    int32_t connectTimeoutMs = kTunnelConnectTimeoutMs;
  };

  TunnelClient() = default;
  ~TunnelClient();
  TunnelClient(const TunnelClient&) = delete;
  TunnelClient& operator=(const TunnelClient&) = delete;

  // The options for a ticket expiring at `expiresAt` (Unix seconds): the
  // time left, limited to 60..600 s (a past or missing expiry gives 60 s).
  static Options OptionsFor(int64_t expiresAt);

  // Opens the local listener and starts the run thread. False, with `error`
  // replaced, for "already started" (also after finishing), "malformed
  // tunnel ticket", "no hub address", the listener's own text or "cannot
  // read the listener's port".
  bool start(const std::string& host, uint16_t port, const std::vector<uint8_t>& id,
             const std::vector<uint8_t>& secret, const Options& options, std::string& error);
  bool startDefault(const std::string& host, uint16_t port, const std::vector<uint8_t>& id,
                    const std::vector<uint8_t>& secret, std::string& error);

  // Ends listening and cuts every pipe short; joins the run thread (detaches
  // it when called on the run thread, e.g. from onFinished). Nothing before
  // a successful start. Of concurrent calls only one joins; the others
  // return without waiting.
  void stop();

  // Pipes not yet done. Takes `mutex`.
  size_t activeConnections();
  // The first error recorded after start, or "". Takes `mutex`.
  std::string lastError();

  // Set before start; called once on the run thread when all work ended.
  std::function<void()> onFinished;
  uint16_t localPort = 0;
  std::atomic<uint64_t> connections{0};  // local connections accepted
  std::atomic<uint64_t> bytesUp{0};      // local to hub, added as each pipe ends
  std::atomic<uint64_t> bytesDown{0};    // hub to local, added as each pipe ends
  std::atomic<bool> anyConnected{false};
  std::atomic<bool> finished{false};

 private:
  // One local connection and its hub connection.
  struct Pipe {
    int32_t id = 0;
    kx::net::Socket local;
    kx::net::Socket hub;
    RecordChannel channel;
    std::mutex channelMutex;  // serialises sealing and opening on `channel`
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> ending{false};  // one direction ended; the other follows
    std::atomic<uint64_t> bytesUp{0};
    std::atomic<uint64_t> bytesDown{0};
  };

  void run();
  void servePipe(Pipe& pipe);
  bool connectHub(Pipe& pipe);
  bool handshake(Pipe& pipe, std::vector<uint8_t>& leftover);
  void pump(Pipe& pipe, const std::vector<uint8_t>& leftover);
  void pumpUp(Pipe& pipe);
  void pumpDown(Pipe& pipe, const std::vector<uint8_t>& leftover);
  // Marks the pipe ending and shuts both of its sockets down, so the other
  // direction wakes. True for the first direction to end.
  bool endPipe(Pipe& pipe);
  // An error of a pipe direction: recorded unless the pipe was already
  // ending or the client stopping (the other side's end causes it).
  void pipeError(Pipe& pipe, const std::string& text);
  void reapFinished();  // mutex held
  void shutdownAll();
  void setError(const std::string& text);

  Options options_;
  std::string hubHost_;
  uint16_t hubPort_ = 0;
  std::vector<uint8_t> ticketId_;
  std::vector<uint8_t> ticketSecret_;  // wiped when the client finishes
  kx::net::Socket listener_;
  std::vector<std::unique_ptr<Pipe>> pipes_;
  std::thread runThread_;
  std::mutex joinMutex_;  // hands the run thread to exactly one stop()
  std::mutex mutex_;
  std::string lastError_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace kx::cloud
