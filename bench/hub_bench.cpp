// Hub throughput and footprint on loopback:
// - bytes relayed per second from client sockets through the hub and one
//   gate link to a gate that grants window as it reads, for one stream and
//   for 16 parallel streams, each beside a direct loopback socket copy of
//   the same amount;
// - resident memory of the hub per idle linked gate, with 2000 links (the
//   hub runs in a child process so the gates' own memory is not counted).
//
// Not part of CI: build with the plain build and run
//   /tmp/b05-build/bench/bench_hub_bench

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "base/json.h"
#include "base/log.h"
#include "cloud/hub/hub.h"
#include "cloud/link/frame.h"
#include "cloud/link/handshake.h"
#include "cloud/link/record_channel.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kx::cloud::FrameType;

constexpr size_t kTransferBytes = size_t(256) << 20;
constexpr size_t kChunk = 65536;
// The gate grants back what it read once this much is pending.
constexpr uint32_t kGrantEvery = 65536;
constexpr int kIdleLinks = 2000;
constexpr char kSuffix[] = "gw.example.net";

std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kxbenchXXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

std::string GateId(int i) {
  Bytes id(16, 0);
  id[0] = 0xbe;
  id[14] = uint8_t(i >> 8);
  id[15] = uint8_t(i);
  return kx::HexEncode(id, false);
}
Bytes Secret(int i) {
  Bytes s(32, uint8_t(i * 7 + 1));
  s[0] = uint8_t(i >> 8);
  return s;
}

void WriteGates(const std::string& dir, int count) {
  kx::json::Value gates(kx::json::Value::Type::Object);
  for (int i = 0; i < count; ++i) {
    kx::json::Value rec;
    rec.set("linkSecret", kx::HexEncode(Secret(i), false));
    gates.set(GateId(i), rec);
  }
  kx::json::Value state;
  state.set("gates", gates);
  state.set("codes", kx::json::Value(kx::json::Value::Type::Object));
  std::ofstream(dir + "/state.json") << state.dump() << "\n";
}

kx::cloud::HubConfig Config(const std::string& dir) {
  kx::cloud::HubConfig c;
  c.port = 0;
  c.bind = "127.0.0.1";
  c.domainSuffix = kSuffix;
  c.stateDir = dir;
  return c;
}

int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) std::abort();
  return fd;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool ReadExact(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// A TLS ClientHello record naming host; the hub routes by it.
Bytes ClientHello(const std::string& host) {
  Bytes ext = {0, 0};
  size_t entry = 3 + host.size();
  Bytes sni = {uint8_t((entry) >> 8), uint8_t(entry), 0, uint8_t(host.size() >> 8),
               uint8_t(host.size())};
  for (char c : host) sni.push_back(uint8_t(c));
  ext.push_back(uint8_t(sni.size() >> 8));
  ext.push_back(uint8_t(sni.size()));
  ext.insert(ext.end(), sni.begin(), sni.end());
  Bytes body = {3, 3};
  body.resize(body.size() + 32, 7);
  body.push_back(0);                      // session id
  body.insert(body.end(), {0, 2, 0x13, 0x01, 1, 0});  // one suite, null compression
  body.push_back(uint8_t(ext.size() >> 8));
  body.push_back(uint8_t(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  Bytes rec = {22, 3, 1, uint8_t((body.size() + 4) >> 8), uint8_t(body.size() + 4), 1, 0,
               uint8_t(body.size() >> 8), uint8_t(body.size())};
  rec.insert(rec.end(), body.begin(), body.end());
  return rec;
}

// The gate's end of a link.
struct GatePeer {
  int fd = -1;
  kx::cloud::RecordChannel channel;

  bool link(uint16_t port, int index) {
    fd = Dial(port);
    kx::cloud::HandshakeClient hc;
    Bytes hello, finish;
    std::string err;
    Bytes id;
    kx::HexDecode(GateId(index), id);
    if (!hc.begin(kx::cloud::HandshakeKind::Link, id, Secret(index), hello, err)) return false;
    if (!WriteAll(fd, hello.data(), hello.size())) return false;
    Bytes sh(kx::cloud::kServerHelloSize);
    if (!ReadExact(fd, sh.data(), sh.size())) return false;
    kx::cloud::HandshakeResult result;
    if (!hc.onServerHello(sh.data(), finish, result, err)) return false;
    if (!channel.init(result, false, err)) return false;
    if (!WriteAll(fd, finish.data(), finish.size())) return false;
    kx::json::Value msg;
    msg.set("t", "hello");
    msg.set("gateId", GateId(index));
    std::string text = msg.dump();
    Bytes payload;
    kx::cloud::AppendVarint(payload, text.size());
    payload.insert(payload.end(), text.begin(), text.end());
    return sendFrame(0, FrameType::Control, payload);
  }
  bool sendFrame(uint32_t stream, FrameType type, const Bytes& payload) {
    Bytes frame, rec;
    kx::cloud::AppendFrame(frame, stream, type, payload.data(), payload.size());
    if (!channel.send(frame.data(), frame.size(), rec)) return false;
    return WriteAll(fd, rec.data(), rec.size());
  }
  // Reads until onFrame returns false.
  void readFrames(const std::function<bool(const kx::cloud::Frame&)>& onFrame) {
    std::vector<uint8_t> buf(kChunk);
    bool more = true;
    while (more) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) std::abort();
      std::string err;
      std::vector<kx::cloud::Frame> frames;
      bool ok = channel.feed(buf.data(), size_t(n),
                             [&](const uint8_t* p, size_t len) {
                               if (!more) return;
                               if (!kx::cloud::ParseFrames(p, len, frames)) std::abort();
                               for (const auto& f : frames) {
                                 if (more && !onFrame(f)) more = false;
                               }
                             },
                             err);
      if (!ok) std::abort();
    }
  }
  ~GatePeer() {
    if (fd >= 0) ::close(fd);
  }
};

struct RunningHub {
  std::string dir = TempDir();
  kx::cloud::Hub hub;
  std::thread loop;

  explicit RunningHub(int gates) {
    WriteGates(dir, gates);
    std::string err;
    if (!hub.start(Config(dir), err)) std::abort();
    loop = std::thread([this] { hub.run(); });
  }
  ~RunningHub() {
    hub.stop();
    loop.join();
    std::filesystem::remove_all(dir);
  }
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Client sockets -> hub -> one gate link -> gate, `streams` at once.
void BM_Relay(benchmark::State& state) {
  kx::logMinLevel = int(kx::LogLevel::Warn);
  const int streams = int(state.range(0));
  const size_t perStream = kTransferBytes / size_t(streams);
  RunningHub h(1);
  GatePeer gate;
  if (!gate.link(h.hub.boundPort, 0)) std::abort();
  gate.readFrames([](const kx::cloud::Frame& f) { return f.type != FrameType::Control; });

  for (auto _ : state) {
    std::vector<int> clients;
    Bytes hello = ClientHello(GateId(0) + "." + kSuffix);
    for (int i = 0; i < streams; ++i) {
      clients.push_back(Dial(h.hub.boundPort));
      WriteAll(clients.back(), hello.data(), hello.size());
    }
    // Collect the Opens and the hellos before the clock starts.
    std::map<uint32_t, size_t> got;
    size_t helloBytes = 0;
    gate.readFrames([&](const kx::cloud::Frame& f) {
      if (f.type == FrameType::Data) helloBytes += f.length;
      return helloBytes < hello.size() * size_t(streams);
    });

    Bytes chunk(kChunk, 0x5a);
    auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> writers;
    for (int fd : clients) {
      writers.emplace_back([fd, perStream, &chunk] {
        for (size_t sent = 0; sent < perStream; sent += kChunk) {
          WriteAll(fd, chunk.data(), std::min(kChunk, perStream - sent));
        }
      });
    }
    size_t total = 0;
    std::map<uint32_t, uint32_t> pending;
    gate.readFrames([&](const kx::cloud::Frame& f) {
      if (f.type != FrameType::Data) return true;
      total += f.length;
      uint32_t& p = pending[f.streamId];
      p += uint32_t(f.length);
      if (p >= kGrantEvery) {
        gate.sendFrame(f.streamId, FrameType::Window, kx::cloud::U32Payload(p));
        p = 0;
      }
      return total < kTransferBytes;
    });
    double secs = Seconds(begin);
    for (auto& w : writers) w.join();
    state.SetIterationTime(secs);
    for (int fd : clients) ::close(fd);
    // Let the hub see the clients go before the next round.
    while (h.hub.snapshot().streams != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTransferBytes));
}
BENCHMARK(BM_Relay)->Arg(1)->Arg(16)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same amount copied over `streams` plain loopback sockets.
void BM_DirectLoopback(benchmark::State& state) {
  const int streams = int(state.range(0));
  const size_t perStream = kTransferBytes / size_t(streams);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(listener, 64);
  socklen_t len = sizeof(addr);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t port = ntohs(addr.sin_port);

  for (auto _ : state) {
    std::vector<int> out, in;
    for (int i = 0; i < streams; ++i) {
      out.push_back(Dial(port));
      in.push_back(::accept(listener, nullptr, nullptr));
    }
    Bytes chunk(kChunk, 0x5a);
    auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < streams; ++i) {
      threads.emplace_back([fd = out[size_t(i)], perStream, &chunk] {
        for (size_t sent = 0; sent < perStream; sent += kChunk) {
          WriteAll(fd, chunk.data(), std::min(kChunk, perStream - sent));
        }
      });
      threads.emplace_back([fd = in[size_t(i)], perStream] {
        std::vector<uint8_t> buf(kChunk);
        for (size_t got = 0; got < perStream;) {
          ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
          if (n <= 0) std::abort();
          got += size_t(n);
        }
      });
    }
    for (auto& t : threads) t.join();
    state.SetIterationTime(Seconds(begin));
    for (int fd : out) ::close(fd);
    for (int fd : in) ::close(fd);
  }
  ::close(listener);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTransferBytes));
}
BENCHMARK(BM_DirectLoopback)->Arg(1)->Arg(16)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

long RssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Resident memory of a hub holding kIdleLinks idle links, per link.
void BM_IdleLinkMemory(benchmark::State& state) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 3 * kIdleLinks + 256);
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < rlim_t(2 * kIdleLinks + 64)) {
    state.SkipWithError("descriptor limit too low");
    return;
  }
  for (auto _ : state) {
    std::string dir = TempDir();
    WriteGates(dir, kIdleLinks);
    int portPipe[2];
    if (::pipe(portPipe) != 0) std::abort();
    pid_t child = ::fork();
    if (child == 0) {
      // The hub alone in its own process; its loop runs on this thread.
      kx::logMinLevel = int(kx::LogLevel::Warn);
      kx::cloud::Hub hub;
      std::string err;
      if (!hub.start(Config(dir), err)) ::_exit(1);
      uint16_t port = hub.boundPort;
      if (::write(portPipe[1], &port, sizeof(port)) != sizeof(port)) ::_exit(1);
      hub.run();
      ::_exit(0);
    }
    uint16_t port = 0;
    if (::read(portPipe[0], &port, sizeof(port)) != sizeof(port)) std::abort();
    ::close(portPipe[0]);
    ::close(portPipe[1]);

    const long before = RssKb(child);
    std::vector<std::unique_ptr<GatePeer>> gates;
    for (int i = 0; i < kIdleLinks; ++i) {
      gates.push_back(std::make_unique<GatePeer>());
      if (!gates.back()->link(port, i)) std::abort();
      // The welcome proves the hub handled the hello.
      gates.back()->readFrames([](const kx::cloud::Frame& f) { return f.type != FrameType::Control; });
    }
    const long after = RssKb(child);
    state.counters["links"] = kIdleLinks;
    state.counters["hub_rss_before_KB"] = double(before);
    state.counters["hub_rss_after_KB"] = double(after);
    state.counters["KB_per_link"] = double(after - before) / kIdleLinks;

    gates.clear();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_IdleLinkMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
