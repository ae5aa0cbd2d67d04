// Bytes per second through one tunnelled connection: a local program writes
// into the tunnel client's port, the bytes travel to an in-process hub, over
// the gate link to a gate stand-in, which echoes them back the same way.
// Rounds of the same amount echoed over one direct loopback connection
// alternate with the tunnel's in the same run, and each hop's threads are
// timed on the CPU, so the hop that limits shows with its figure.
//
// Two gate stand-ins: the self test's fake gate (a record and a write per
// frame it answers) and the bench's own echo gate, which answers a whole read
// with one write, so the stand-in does not hold the tunnel back.
//
// Not part of CI: build with the plain build and run
//   build/bench/bench_tunnel_bench

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/selftest/fake_gate.h"
#include "cloud/tunnel/client.h"
#include "hub_rig.h"
#include "stream/net/tcp_socket.h"

namespace {

using kx::cloud::bench::Bytes;
using kx::cloud::bench::Fail;
using kx::net::Socket;
using Clock = std::chrono::steady_clock;

constexpr size_t kTransferBytes = size_t(64) << 20;
constexpr size_t kChunk = 65536;
constexpr int kWaitMs = 10000;
// Pairs of rounds (one direct, one tunnelled) whose medians are reported.
constexpr int kRounds = 7;
// The echo gate reads this much at a time and keeps reading while reads fill it.
constexpr size_t kGateReadBytes = 262144;
constexpr int kGateReadsPerPass = 16;
// The echo gate grants the hub's bytes back at once while it holds less
// than this unechoed, so its memory stays bounded by the tunnel's pace.
constexpr size_t kGateBacklogLimit = size_t(1) << 20;
constexpr int kGateWaitMs = 200;

// Nanoseconds a thread spent on a CPU and waiting for one, from
// /proc/self/task/TID/schedstat; zeros once the thread is gone.
struct TaskTimes {
  uint64_t run = 0;
  uint64_t wait = 0;
};

TaskTimes ReadTask(pid_t tid) {
  TaskTimes t;
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  in >> t.run >> t.wait;
  return t;
}

TaskTimes ReadSelf() {
  TaskTimes t;
  std::ifstream in("/proc/thread-self/schedstat");
  in >> t.run >> t.wait;
  return t;
}

std::set<pid_t> Tasks() {
  std::set<pid_t> tids;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) Fail("cannot list /proc/self/task");
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') tids.insert(pid_t(std::atoi(e->d_name)));
  }
  ::closedir(dir);
  return tids;
}

// The CPU time of a group of threads (one hop).
TaskTimes ReadGroup(const std::vector<pid_t>& tids) {
  TaskTimes sum;
  for (pid_t tid : tids) {
    const TaskTimes t = ReadTask(tid);
    sum.run += t.run;
    sum.wait += t.wait;
  }
  return sum;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Writes kTransferBytes on one thread while this one reads them back.
// Returns the seconds it took; `writer` gets the writing thread's CPU time.
double EchoRound(Socket& s, TaskTimes& writer) {
  const auto start = Clock::now();
  std::thread sending([&] {
    const TaskTimes before = ReadSelf();
    const Bytes chunk(kChunk, 0x5a);
    for (size_t sent = 0; sent < kTransferBytes; sent += kChunk) {
      if (!s.sendAll(chunk.data(), chunk.size())) Fail("send");
    }
    const TaskTimes after = ReadSelf();
    writer = {after.run - before.run, after.wait - before.wait};
  });
  Bytes buffer(4 * kChunk);
  for (size_t got = 0; got < kTransferBytes;) {
    if (s.waitReadable(kWaitMs) != 1) Fail("echo stalled");
    const int n = s.recv(buffer.data(), buffer.size());
    if (n <= 0) Fail("echo closed");
    got += size_t(n);
  }
  sending.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A plain echo over one loopback connection: the yardstick.
struct DirectEcho {
  Socket listener, client, server;
  std::thread echo;

  DirectEcho() {
    std::string error;
    if (!kx::net::Listen(listener, "127.0.0.1", 0, error) ||
        !kx::net::ConnectHost(client, "127.0.0.1", listener.localPort(), kWaitMs, error) ||
        !kx::net::AcceptWait(listener, server, kWaitMs, error)) {
      Fail(error);
    }
    echo = std::thread([this] {
      Bytes buffer(4 * kChunk);
      for (;;) {
        const int n = server.recv(buffer.data(), buffer.size());
        if (n <= 0 || !server.sendAll(buffer.data(), size_t(n))) return;
      }
    });
  }
  ~DirectEcho() {
    client.shutdown();
    echo.join();
  }
};

// The bench's gate: links as gate 0 of a hub's state, announces a ticket and
// echoes every stream the hub opens, within the stream's credit, on one
// thread. Each pass reads what is there, then writes the grants and the
// echo of all of it at once.
class EchoGate {
 public:
  EchoGate(uint16_t hubPort, const Bytes& ticketId, const Bytes& ticketSecret) {
    peer_.linkAndAwaitWelcome(hubPort, 0);
    kx::json::Value ticket = kx::cloud::JsonObject({{"t", "ticket"},
                                                    {"id", kx::HexEncode(ticketId, false)},
                                                    {"secret", kx::HexEncode(ticketSecret, false)},
                                                    {"expiresAt", kx::NowUnix() + 600}});
    Bytes record;
    kx::cloud::SealControl(peer_.channel, ticket, record);
    if (!kx::cloud::SendAll(peer_.fd, record.data(), record.size())) Fail("send the ticket");
    const int flags = ::fcntl(peer_.fd, F_GETFL, 0);
    ::fcntl(peer_.fd, F_SETFL, flags | O_NONBLOCK);
    thread_ = std::thread([this] { run(); });
    while (tid_ == 0) std::this_thread::yield();
  }
  ~EchoGate() {
    stopping_ = true;
    ::shutdown(peer_.fd, SHUT_RDWR);
    thread_.join();
  }
  pid_t tid() const { return tid_.load(); }

 private:
  struct Stream {
    uint32_t credit = kx::cloud::kInitialStreamWindow;
    Bytes pending;  // received, echoed from `echoed` on
    size_t echoed = 0;
    uint32_t owed = 0;  // received and not yet granted back
  };

  void onRecord(const uint8_t* plaintext, size_t length) {
    if (!kx::cloud::ParseFrames(plaintext, length, frames_)) Fail("echo gate: bad frames");
    for (const kx::cloud::Frame& f : frames_) {
      switch (f.type) {
        case kx::cloud::FrameType::Open:
          // Beyond the initial window, the room of the gate's own buffer:
          // the hub need not wait for each grant to come round.
          streams_[f.streamId] = Stream{};
          streams_[f.streamId].owed = uint32_t(kGateBacklogLimit);
          break;
        case kx::cloud::FrameType::Data: {
          auto it = streams_.find(f.streamId);
          if (it == streams_.end()) break;
          it->second.pending.insert(it->second.pending.end(), f.payload, f.payload + f.length);
          it->second.owed += uint32_t(f.length);
          break;
        }
        case kx::cloud::FrameType::Window: {
          uint32_t increment = 0;
          auto it = streams_.find(f.streamId);
          if (it != streams_.end() && kx::cloud::ReadWindowCredit(f.payload, f.length, increment)) {
            it->second.credit += increment;
          }
          break;
        }
        case kx::cloud::FrameType::Close:
          streams_.erase(f.streamId);
          break;
        case kx::cloud::FrameType::Control:
          break;
      }
    }
  }

  // Grants and echo for every stream, sealed into out_.
  void answer() {
    uint8_t header[kx::cloud::kFrameHeaderSize];
    for (auto& [id, s] : streams_) {
      if (s.owed > 0 && s.pending.size() - s.echoed < kGateBacklogLimit) {
        const Bytes credit = kx::cloud::U32Payload(s.owed);
        kx::cloud::WriteFrameHeader(header, id, kx::cloud::FrameType::Window);
        if (!peer_.channel.sendJoined(header, sizeof header, credit.data(), credit.size(), out_)) {
          Fail("echo gate: seal");
        }
        s.owed = 0;
      }
      while (s.echoed < s.pending.size() && s.credit > 0) {
        const size_t n = std::min({s.pending.size() - s.echoed, size_t(s.credit),
                                   kx::cloud::kMaxDataPayload});
        kx::cloud::WriteFrameHeader(header, id, kx::cloud::FrameType::Data);
        if (!peer_.channel.sendJoined(header, sizeof header, s.pending.data() + s.echoed, n, out_)) {
          Fail("echo gate: seal");
        }
        s.echoed += n;
        s.credit -= uint32_t(n);
      }
      if (s.echoed == s.pending.size()) {
        s.pending.clear();
        s.echoed = 0;
      } else if (s.echoed > kGateBacklogLimit) {
        s.pending.erase(s.pending.begin(), s.pending.begin() + ptrdiff_t(s.echoed));
        s.echoed = 0;
      }
    }
  }

  void run() {
    tid_ = ::gettid();
    Bytes buffer(kGateReadBytes);
    const auto onRecord = [this](const uint8_t* p, size_t n) { this->onRecord(p, n); };
    while (!stopping_) {
      bool readAll = false;  // the last read found nothing more
      for (int i = 0; i < kGateReadsPerPass; ++i) {
        const ssize_t n = ::recv(peer_.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n == 0) return;
        if (n < 0) {
          if (errno != EAGAIN && errno != EINTR) return;
          readAll = true;
          break;
        }
        std::string error;
        if (!peer_.channel.feed(buffer.data(), size_t(n), onRecord, error)) {
          Fail("echo gate: " + error);
        }
        if (size_t(n) < buffer.size()) {
          readAll = true;
          break;
        }
      }
      answer();
      while (outOff_ < out_.size()) {
        const ssize_t n = ::send(peer_.fd, out_.data() + outOff_, out_.size() - outOff_,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          outOff_ += size_t(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else if (n < 0 && errno == EAGAIN) {
          break;
        } else {
          return;
        }
      }
      if (outOff_ == out_.size()) {
        out_.clear();
        outOff_ = 0;
      }
      if (!readAll) continue;
      pollfd p{peer_.fd, short(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
      ::poll(&p, 1, kGateWaitMs);
    }
  }

  kx::cloud::bench::GatePeer peer_;
  std::map<uint32_t, Stream> streams_;
  std::vector<kx::cloud::Frame> frames_;
  Bytes out_;
  size_t outOff_ = 0;
  std::thread thread_;
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> stopping_{false};
};

// The self test's fake gate as the stand-in: claims a code, links and
// announces the ticket. Its reader thread is found as the one that appears.
struct FakeGateStandIn {
  kx::cloud::FakeGate gate;
  pid_t readerTid = 0;

  FakeGateStandIn(kx::cloud::Hub& hub, const Bytes& ticketId, const Bytes& ticketSecret)
      : gate(hub.boundPort) {
    std::string error;
    kx::json::Value reply;
    const std::string code =
        hub.command(kx::cloud::JsonObject({{"cmd", "code"}, {"label", "bench"}})).get("code").asString();
    const std::set<pid_t> before = Tasks();
    if (!gate.claim(code, reply, error) || !gate.connectAndLink(error)) Fail(error);
    for (pid_t tid : Tasks()) {
      if (!before.count(tid)) readerTid = tid;
    }
    gate.send(kx::cloud::JsonObject({{"t", "ticket"},
                                     {"id", kx::HexEncode(ticketId, false)},
                                     {"secret", kx::HexEncode(ticketSecret, false)},
                                     {"expiresAt", kx::NowUnix() + 600}}));
  }
};

enum class GateKind { SelfTest, Echo };

// Alternates direct and tunnelled rounds; reports the medians of each, their
// ratio, and every hop's busy share (CPU time over the round's wall time)
// in the tunnelled rounds.
void BM_TunnelEcho(benchmark::State& state) {
  kx::logMinLevel = int(kx::LogLevel::Warn);
  const auto kind = GateKind(state.range(0));
  DirectEcho direct;
  kx::cloud::bench::RunningHub hub(1);
  pid_t hubTid = 0;
  const Bytes id = kx::RandomBytes(16), secret = kx::RandomBytes(32);
  std::unique_ptr<EchoGate> echoGate;
  std::unique_ptr<FakeGateStandIn> fakeGate;
  std::vector<pid_t> gateTids;
  if (kind == GateKind::Echo) {
    echoGate = std::make_unique<EchoGate>(hub.hub.boundPort, id, secret);
  } else {
    fakeGate = std::make_unique<FakeGateStandIn>(hub.hub, id, secret);
  }
  if (!kx::cloud::WaitUntil(
          [&] {
            return hub.hub.command(kx::cloud::JsonObject({{"cmd", "status"}})).get("tickets").size() == 1;
          },
          kWaitMs)) {
    Fail("the ticket never reached the hub");
  }
  gateTids.push_back(echoGate ? echoGate->tid() : fakeGate->readerTid);

  // The hub's loop thread is the one named by the rig.
  for (pid_t tid : Tasks()) {
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    comm >> name;
    if (name == "kx-hub") hubTid = tid;
  }
  if (hubTid == 0) Fail("no hub thread");

  const std::set<pid_t> beforeTunnel = Tasks();
  kx::cloud::TunnelClient tunnel;
  std::string error;
  if (!tunnel.startDefault("127.0.0.1", hub.hub.boundPort, id, secret, error)) Fail(error);
  Socket local;
  if (!kx::net::ConnectHost(local, "127.0.0.1", tunnel.localPort, kWaitMs, error)) Fail(error);
  TaskTimes ignored;
  EchoRound(local, ignored);  // warm-up; the pipe's threads are all up after it
  std::vector<pid_t> clientTids;
  for (pid_t tid : Tasks()) {
    if (!beforeTunnel.count(tid)) clientTids.push_back(tid);
  }
  const std::vector<pid_t> hubTids{hubTid};
  const pid_t mainTid = ::gettid();

  std::vector<double> directRate, tunnelRate, ratio, clientBusy, hubBusy, gateBusy, localBusy,
      hubWait;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const double d = EchoRound(direct.client, ignored);
      const TaskTimes c0 = ReadGroup(clientTids), h0 = ReadGroup(hubTids), g0 = ReadGroup(gateTids),
                      m0 = ReadTask(mainTid);
      TaskTimes writer;
      const double t = EchoRound(local, writer);
      const TaskTimes c1 = ReadGroup(clientTids), h1 = ReadGroup(hubTids), g1 = ReadGroup(gateTids),
                      m1 = ReadTask(mainTid);
      const double ns = t * 1e9;
      directRate.push_back(double(kTransferBytes) / d / 1e6);
      tunnelRate.push_back(double(kTransferBytes) / t / 1e6);
      ratio.push_back(d / t);
      clientBusy.push_back(double(c1.run - c0.run) / ns);
      hubBusy.push_back(double(h1.run - h0.run) / ns);
      gateBusy.push_back(double(g1.run - g0.run) / ns);
      localBusy.push_back(double(m1.run - m0.run + writer.run) / ns);
      hubWait.push_back(double(h1.wait - h0.wait) / ns);
    }
  }
  local.close();
  tunnel.stop();

  state.counters["direct_MB_s"] = Median(directRate);
  state.counters["tunnel_MB_s"] = Median(tunnelRate);
  state.counters["ratio"] = Median(ratio);
  state.counters["busy_client"] = Median(clientBusy);
  state.counters["busy_hub"] = Median(hubBusy);
  state.counters["busy_gate"] = Median(gateBusy);
  state.counters["busy_local"] = Median(localBusy);
  state.counters["hub_runq"] = Median(hubWait);
}
BENCHMARK(BM_TunnelEcho)
    ->ArgName("gate")
    ->Arg(int(GateKind::SelfTest))
    ->Arg(int(GateKind::Echo))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
