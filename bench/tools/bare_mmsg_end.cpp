// The bare loop beside a stream session's channel 2 in bench/stream_peers.sh:
// 1200-byte datagrams, each sealed with AES-256-GCM (bench/bare_gcm.h),
// moved with sendmmsg and recvmmsg on 127.0.0.1, one side per process.
// Usage:
//   bare_mmsg_end recv [options]            prints "port P" first
//   bare_mmsg_end send --port P [options]
// The sender paces at --rate-mbit (200) Mbit/s of whole datagrams, sending
// what is due every 1 ms in one sendmmsg per 64. Each side skips --skip-mib
// (1 s at the rate) of payload, measures the next --mib (default --seconds
// (10) at the rate), prints one line of key=value pairs as stream_end does
// (payload bytes count: 1171 per datagram) and runs on until SIGINT or
// SIGTERM. Exit status 1 on a socket error or when the receiver's window
// does not finish within 120 s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bare_gcm.h"
#include "end_usage.h"

namespace {

using kx::bench::ReadUsage;
using kx::bench::Usage;
using kx::stream::kRecordHeaderSize;

constexpr size_t kDatagram = 1200;
constexpr size_t kTag = 16;
constexpr size_t kPayload = kDatagram - kRecordHeaderSize - kTag;
constexpr int kBatch = 64;
constexpr int64_t kTickNs = 1000000;
constexpr double kMiB = 1048576;
constexpr int kSocketBuffer = 8 * 1024 * 1024;  // as the session asks for
constexpr int64_t kLingerMs = 600000;
constexpr double kWindowLimitSeconds = 120;

struct Options {
  bool sender = false;
  uint16_t port = 0;
  double seconds = 10;
  double rateMbit = 200;
  double mib = 0;
  double skipMib = 0;
};

[[noreturn]] void PrintUsageAndExit() {
  std::fprintf(stderr,
               "usage: bare_mmsg_end send|recv [--port P] [--seconds S] [--rate-mbit R] "
               "[--mib N] [--skip-mib N]\n");
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  if (argc < 2) PrintUsageAndExit();
  Options o;
  const std::string side = argv[1];
  if (side != "send" && side != "recv") PrintUsageAndExit();
  o.sender = side == "send";
  if ((argc - 2) % 2 != 0) PrintUsageAndExit();
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const double value = std::atof(argv[i + 1]);
    if (key == "--port") o.port = static_cast<uint16_t>(value);
    else if (key == "--seconds") o.seconds = value;
    else if (key == "--rate-mbit") o.rateMbit = value;
    else if (key == "--mib") o.mib = value;
    else if (key == "--skip-mib") o.skipMib = value;
    else PrintUsageAndExit();
  }
  if ((o.sender && o.port == 0) || o.seconds <= 0 || o.rateMbit <= 0) PrintUsageAndExit();
  const double mibPerSecond = o.rateMbit * 1e6 / 8 / kMiB;
  if (o.mib <= 0) o.mib = o.seconds * mibPerSecond;
  if (o.skipMib <= 0) o.skipMib = mibPerSecond;
  return o;
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

void PrintResult(const Options& o, const Usage& from, const Usage& to, double bytes) {
  const double seconds = to.wallSeconds - from.wallSeconds;
  const double cpuMs = (to.cpuSeconds - from.cpuSeconds) * 1000;
  const double wakeups = static_cast<double>(to.wakeups - from.wakeups);
  const double mib = bytes / kMiB;
  std::printf("result end=%s mode=bare seconds=%.3f cpu_ms=%.2f wakeups=%.0f cpu_ms_per_s=%.3f "
              "wakeups_per_s=%.1f mib=%.1f mbit_s=%.1f cpu_ms_per_mib=%.3f "
              "wakeups_per_mib=%.1f\n",
              o.sender ? "send" : "recv", seconds, cpuMs, wakeups, cpuMs / seconds,
              wakeups / seconds, mib, bytes * 8 / seconds / 1e6, cpuMs / mib, wakeups / mib);
  std::fflush(stdout);
}

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Measures the payload bytes [skip, skip + mib) as they pass; true once the
// window has been printed.
struct Window {
  Window(double skipBytes, double goalBytes) : skip(skipBytes), goal(goalBytes) {}
  double skip, goal;
  double bytes = 0;
  bool started = false, printed = false;
  Usage from;

  bool pass(const Options& o, double more) {
    bytes += more;
    if (!started && bytes >= skip) {
      from = ReadUsage();
      started = true;
      bytes = 0;
    } else if (started && !printed && bytes >= goal) {
      PrintResult(o, from, ReadUsage(), bytes);
      printed = true;
    }
    return printed;
  }
};

int Send(const Options& o, int fd, const sigset_t& stopSignals) {
  const sockaddr_in to = Loopback(o.port);
  kx::bench::BareGcm gcm;
  std::vector<std::vector<uint8_t>> packets(kBatch, std::vector<uint8_t>(kDatagram, 0x5A));
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {packets[i].data(), kDatagram};
    msgs[i].msg_hdr = {};
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
    msgs[i].msg_hdr.msg_namelen = sizeof to;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  Window window(o.skipMib * kMiB, o.mib * kMiB);
  const double perNs = o.rateMbit * 1e6 / 8 / kDatagram / 1e9;  // datagrams per ns
  const int64_t t0 = MonotonicNs();
  int64_t nextTick = t0;
  uint64_t sent = 0, sequence = 1;
  for (;;) {
    const uint64_t due = static_cast<uint64_t>(static_cast<double>(MonotonicNs() - t0) * perNs);
    while (sent < due) {
      const int n = static_cast<int>(std::min<uint64_t>(due - sent, kBatch));
      for (int i = 0; i < n; ++i) {
        kx::bench::WriteHeader(packets[i], sequence++);
        gcm.seal(packets[i], kPayload);
      }
      const int done = sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
      if (done <= 0) {
        std::perror("bare_mmsg_end: sendmmsg");
        return 1;
      }
      sent += static_cast<uint64_t>(done);
      window.pass(o, static_cast<double>(done) * kPayload);
    }
    nextTick += kTickNs;
    const int64_t wait = std::max<int64_t>(nextTick - MonotonicNs(), 0);
    timespec ts{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
    if (sigtimedwait(&stopSignals, nullptr, &ts) > 0) return 0;
  }
}

int Receive(const Options& o, int fd, const sigset_t& stopSignals) {
  kx::bench::BareGcm gcm;
  std::vector<std::vector<uint8_t>> packets(kBatch, std::vector<uint8_t>(kDatagram + 64));
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {packets[i].data(), packets[i].size()};
    msgs[i].msg_hdr = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  // A bounded wait, so a sender that never comes ends the run.
  timeval tv{0, 500000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Window window(o.skipMib * kMiB, o.mib * kMiB);
  uint64_t failures = 0;
  const double limit = kx::bench::Seconds(CLOCK_MONOTONIC) + kWindowLimitSeconds;
  while (!window.printed) {
    const int n = recvmmsg(fd, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      std::perror("bare_mmsg_end: recvmmsg");
      return 1;
    }
    double bytes = 0;
    for (int i = 0; i < n; ++i) {
      if (msgs[i].msg_len == kDatagram && gcm.open(packets[i].data(), kPayload)) {
        bytes += kPayload;
      } else {
        ++failures;
      }
    }
    if (bytes > 0) window.pass(o, bytes);
    if (kx::bench::Seconds(CLOCK_MONOTONIC) > limit) {
      std::fprintf(stderr, "bare_mmsg_end: receive window did not finish\n");
      return 1;
    }
  }
  if (failures > 0) std::fprintf(stderr, "bare_mmsg_end: %llu datagrams did not open\n",
                                 static_cast<unsigned long long>(failures));
  kx::bench::WaitForStop(stopSignals, kLingerMs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  const sigset_t stopSignals = kx::bench::BlockStopSignals();
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in local = Loopback(o.sender ? 0 : o.port);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    std::perror("bare_mmsg_end: socket");
    return 1;
  }
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  if (!o.sender) {
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    std::printf("port %u\n", ntohs(bound.sin_port));
    std::fflush(stdout);
  }
  const int status = o.sender ? Send(o, fd, stopSignals) : Receive(o, fd, stopSignals);
  close(fd);
  return status;
}
