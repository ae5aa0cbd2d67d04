// The tunnel client's life: start, the accepting run thread, reaping ended
// pipes, the final shutdown and stop. The pipes themselves are in pipe.cpp.
#include "cloud/tunnel/client.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/tunnel/ticket.h"

namespace kx::cloud {
namespace {

// Only the loopback interface is bound, so only programs on this machine can connect.
constexpr char kLocalAddress[] = "127.0.0.1";
// 60 and 600 seconds.
constexpr int64_t kMinLifetimeS = kTunnelMinLifetimeMs / 1000;
constexpr int64_t kMaxLifetimeS = kTunnelMaxLifetimeMs / 1000;
// Longest single wait, so `stopping_` and the deadline are seen promptly.
constexpr int kSliceMs = 250;

}  // namespace

// A joinable std::thread must not be destroyed, or std::terminate runs; stop() joins or detaches
// it first.
TunnelClient::~TunnelClient() { stop(); }

TunnelClient::Options TunnelClient::OptionsFor(int64_t expiresAt) {
  // Clamped in seconds before the multiplication, so no expiry can overflow.
  const int64_t now = kx::NowUnix();
  // A past expiry leaves 0, which the clamp raises to 60 s.
  const int64_t left = expiresAt > now ? expiresAt - now : 0;
  Options options;
  // An expiry 90 s ahead gives 90000 ms; one an hour ahead gives 600000. Either fits int32.
  options.lifetimeMs = static_cast<int32_t>(std::clamp(left, kMinLifetimeS, kMaxLifetimeS) * 1000);
  options.connectTimeoutMs = kTunnelConnectTimeoutMs;
  return options;
}

bool TunnelClient::startDefault(const std::string& host, uint16_t port,
                                const std::vector<uint8_t>& id,
                                const std::vector<uint8_t>& secret, std::string& error) {
  return start(host, port, id, secret, Options{}, error);
}

bool TunnelClient::start(const std::string& host, uint16_t port, const std::vector<uint8_t>& id,
                         const std::vector<uint8_t>& secret, const Options& options,
                         std::string& error) {
  if (started_) {
    error = "already started";
    return false;
  }
  if (id.size() != kTunnelTicketIdBytes || secret.size() != kTunnelTicketSecretBytes) {
    error = "malformed tunnel ticket";
    return false;
  }
  if (host.empty() || port == 0) {
    error = "no hub address";
    return false;
  }
  // Port 0 lets the system pick a free port, which is then read back.
  if (!kx::net::Listen(listener_, kLocalAddress, 0, error)) return false;
  localPort = listener_.localPort();
  if (localPort == 0) {
    error = "cannot read the listener's port";
    listener_.close();
    return false;
  }
  // Stored before the thread is created, so run() sees every field.
  options_ = options;
  hubHost_ = host;
  hubPort_ = port;
  ticketId_ = id;
  ticketSecret_ = secret;
  started_ = true;
  Log(LogLevel::Info, "cloud tunnel: listening on 127.0.0.1:%u for %s:%u (%d s, up to %d connections)",
      unsigned(localPort), hubHost_.c_str(), unsigned(hubPort_), options_.lifetimeMs / 1000,
      kTunnelMaxConnections);
  // Held while the handle is stored: a run that ends at once and calls
  // stop() from onFinished must find it.
  std::lock_guard<std::mutex> joinLock(joinMutex_);
  try {
    runThread_ = std::thread([this] { run(); });
  } catch (const std::exception& e) {
    listener_.close();
    kx::SecureClear(ticketSecret_);
    error = std::string("cannot start the tunnel thread: ") + e.what();
    return false;
  }
  return true;
}

void TunnelClient::stop() {
  if (!started_) return;
  // Set before the shutdowns, so each woken wait sees it and leaves without recording an error.
  stopping_ = true;
  {
    // Shutting down wakes every blocked wait, accept and read.
    std::lock_guard<std::mutex> lock(mutex_);
    listener_.shutdown();
    for (const auto& pipe : pipes_) {
      pipe->local.shutdown();
      pipe->hub.shutdown();
    }
  }
  std::thread run;
  {
    std::lock_guard<std::mutex> joinLock(joinMutex_);
    // Moving the handle out under the lock gives a joinable thread to only one caller.
    run = std::move(runThread_);
  }
  if (!run.joinable()) return;
  // Joining the current thread throws std::system_error, so run() calling stop() through
  // onFinished detaches instead.
  if (run.get_id() == std::this_thread::get_id()) {
    run.detach();
  } else {
    run.join();
  }
}

size_t TunnelClient::activeConnections() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Finished pipes not yet reaped are not counted.
  return static_cast<size_t>(std::count_if(pipes_.begin(), pipes_.end(),
                                           [](const auto& pipe) { return !pipe->done; }));
}

std::string TunnelClient::lastError() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

void TunnelClient::setError(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first error is kept; later ones are dropped.
  if (lastError_.empty()) lastError_ = text;
}

void TunnelClient::run() {
  // A monotonic clock, so changes to the wall clock do not move the deadline.
  const int64_t deadline = kx::MonotonicMs() + options_.lifetimeMs;
  while (!stopping_) {
    const int64_t remaining = deadline - kx::MonotonicMs();
    if (remaining <= 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      listener_.close();
      Log(LogLevel::Info,
          "cloud tunnel: the ticket's lifetime is over; the local port %u takes no new connections",
          unsigned(localPort));
      break;
    }
    kx::net::Socket socket;
    std::string error;
    // Waits at most one slice: 100 ms left waits 100 ms. An empty error means the wait timed out,
    // so the loop goes round again.
    if (!kx::net::AcceptWait(listener_, socket, static_cast<int>(std::min<int64_t>(remaining, kSliceMs)),
                             error)) {
      if (error.empty()) continue;
      if (!stopping_) setError("local listener: " + error);
      break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) break;  // `socket` closes on leaving
    reapFinished();
    const std::string peer = socket.peerText();
    // `connections` counts every connection ever accepted, so reaping frees no slot. After four,
    // each later socket is closed by the continue.
    if (connections >= kTunnelMaxConnections) {
      Log(LogLevel::Warn, "cloud tunnel: connection from %s refused - the ticket allows %d and all were used",
          peer.c_str(), kTunnelMaxConnections);
      continue;
    }
    auto pipe = std::make_unique<Pipe>();
    // Ids run from 1 to kTunnelMaxConnections.
    pipe->id = static_cast<int32_t>(++connections);
    pipe->local.moveFrom(socket);
    Log(LogLevel::Info, "cloud tunnel: connection %d from %s", pipe->id, peer.c_str());
    try {
      Pipe& started = *pipe;
      // The Pipe lives in its own allocation, so the reference stays valid when `pipes_` grows.
      pipe->thread = std::thread([this, &started] { servePipe(started); });
    } catch (const std::exception& e) {
      // `mutex_` is already held, and setError would lock it again on a non-recursive mutex.
      if (lastError_.empty()) lastError_ = std::string("cannot start a pipe thread: ") + e.what();
      continue;
    }
    pipes_.push_back(std::move(pipe));
  }

  // Only when the lifetime ran out with nothing accepted, not on stop().
  if (connections == 0 && !stopping_) setError("nothing connected to the local port in time");
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reapFinished();
      if (pipes_.empty()) break;
    }
    // When stopping, shutdownAll joins whatever is left.
    if (stopping_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
  }

  const std::string error = lastError();
  if (!error.empty()) {
    Log(LogLevel::Warn, "cloud tunnel: %s (%zu connection(s), %llu bytes up, %llu down)", error.c_str(),
        size_t(connections), (unsigned long long)bytesUp, (unsigned long long)bytesDown);
  } else {
    Log(LogLevel::Info, "cloud tunnel: closed after %zu connection(s) (%llu bytes up, %llu down)",
        size_t(connections), (unsigned long long)bytesUp, (unsigned long long)bytesDown);
  }
  shutdownAll();
}

void TunnelClient::reapFinished() {
  // A done pipe's thread has only its return left, so the join is short.
  for (auto it = pipes_.begin(); it != pipes_.end();) {
    Pipe& pipe = **it;
    if (!pipe.done) {
      ++it;
      continue;
    }
    // Done pipes are joined and closed before erasing, since destroying a joinable thread
    // terminates.
    if (pipe.thread.joinable()) pipe.thread.join();
    pipe.local.close();
    pipe.hub.close();
    it = pipes_.erase(it);
  }
}

void TunnelClient::shutdownAll() {
  // Pipes are joined outside the lock, because each pipe thread takes `mutex_` while closing its
  // sockets.
  std::vector<std::unique_ptr<Pipe>> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_.close();
    taken.swap(pipes_);
    for (const auto& pipe : taken) {
      pipe->local.shutdown();
      pipe->hub.shutdown();
    }
  }
  for (const auto& pipe : taken) {
    if (pipe->thread.joinable()) pipe->thread.join();
  }
  taken.clear();
  kx::SecureClear(ticketSecret_);
  // Copied first: once `finished` is visible the owner may delete this
  // object, and the callback may delete it too.
  const std::function<void()> callback = onFinished;
  // Set only after every pipe thread is joined and the secret is wiped.
  finished = true;
  if (callback) callback();
}

}  // namespace kx::cloud
