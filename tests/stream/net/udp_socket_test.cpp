/*
 * Tests UdpSocket on loopback: opening on port 0, the dual-stack and don't-fragment options,
 * sendTo and recvFrom round trips over IPv4 and IPv6, dropping of oversized datagrams, wake-ups,
 * and the batch calls recvBatch and sendBatch. The UdpPair fixture opens sockets a and b on
 * system-chosen ports and skips where AF_INET6 sockets are missing. Tests send from a to b's
 * boundPort and read with Receive, which waits up to kWaitMs. Since recvFrom returns 0 on an empty
 * queue and on an empty datagram or a wake-up alike, a zero-wait read returning 0 is used to show
 * nothing is left.
 */
#include "stream/net/udp_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "stream/net/net_probe.h"
#include "stream/net/wake_event.h"

namespace kx::stream {
namespace {

constexpr int kWaitMs = 5000;

// A failed parse is recorded, and the default Endpoint is returned as it stands.
Endpoint At(const char* host, uint16_t port) {
  Endpoint e;
  EXPECT_TRUE(ParseEndpoint(host, port, e)) << host;
  return e;
}

// Two sockets on loopback, port 0 so parallel tests never collide.
class UdpPair : public ::testing::Test {
 protected:
  // A skip here also skips the test body; both sockets are left open for each test.
  void SetUp() override {
    KX_SKIP_WITHOUT_IPV6_SOCKETS();
    std::string error;
    ASSERT_TRUE(a.open(0, error)) << error;
    ASSERT_TRUE(b.open(0, error)) << error;
  }

  // Receives with a generous bound; the datagram is already sent.
  int Receive(UdpSocket& s, std::vector<uint8_t>& buffer, Endpoint& from) {
    // The datagram is already queued, so the wait only matters if something went wrong.
    return s.recvFrom(buffer.data(), buffer.size(), from, kWaitMs);
  }

  UdpSocket a, b;
};

int GetInt(int fd, int level, int name) {
  // Starts at -1, so a failed getsockopt shows up as a mismatch as well as through its own check.
  int value = -1;
  socklen_t len = sizeof(value);
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

TEST_F(UdpPair, OpenBindsAChosenPortAndCloseResets) {
  EXPECT_GE(a.fd(), 0);
  EXPECT_NE(a.boundPort(), 0);
  EXPECT_NE(a.boundPort(), b.boundPort());
  // Once closed, the socket reports fd -1 and port 0, sendTo fails, recvFrom gives -1 (unlike 0
  // for an empty queue), and setDontFragment and wake do nothing.
  a.close();
  EXPECT_EQ(a.fd(), -1);
  EXPECT_EQ(a.boundPort(), 0);

  uint8_t byte = 1;
  Endpoint from;
  EXPECT_FALSE(a.sendTo(At("127.0.0.1", b.boundPort()), &byte, 1));
  EXPECT_EQ(a.recvFrom(&byte, 1, from, 0), -1);
  a.setDontFragment(true);  // closed: nothing happens
  a.wake();
}

TEST_F(UdpPair, DualStackOptionsAndDontFragment) {
  // V6ONLY off means one AF_INET6 socket also carries IPv4 traffic.
  EXPECT_EQ(GetInt(a.fd(), IPPROTO_IPV6, IPV6_V6ONLY), 0);
  EXPECT_EQ(GetInt(a.fd(), IPPROTO_IPV6, IPV6_TCLASS), kUdpTrafficClass);
  // On: probing path MTU discovery plus DONTFRAG 1. Off: no path MTU discovery and DONTFRAG 0.
  a.setDontFragment(true);
  EXPECT_EQ(GetInt(a.fd(), IPPROTO_IPV6, IPV6_MTU_DISCOVER), IPV6_PMTUDISC_PROBE);
  EXPECT_EQ(GetInt(a.fd(), IPPROTO_IPV6, IPV6_DONTFRAG), 1);
  a.setDontFragment(false);
  EXPECT_EQ(GetInt(a.fd(), IPPROTO_IPV6, IPV6_MTU_DISCOVER), IPV6_PMTUDISC_DONT);
  EXPECT_EQ(GetInt(a.fd(), IPPROTO_IPV6, IPV6_DONTFRAG), 0);
}

TEST_F(UdpPair, Ipv4RoundTripReportsTheMappedSource) {
  const uint8_t payload[] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(a.sendTo(At("127.0.0.1", b.boundPort()), payload, sizeof(payload)));
  std::vector<uint8_t> buffer(64);
  Endpoint from;
  ASSERT_EQ(Receive(b, buffer, from), 5);
  EXPECT_EQ(std::memcmp(buffer.data(), payload, 5), 0);
  EXPECT_TRUE(from == At("127.0.0.1", a.boundPort())) << from.toString();
  EXPECT_EQ(from.address.ss_family, AF_INET6);
}

TEST_F(UdpPair, Ipv6RoundTrip) {
  // Skipped unless ::1 can be bound, even though AF_INET6 sockets exist.
  KX_SKIP_WITHOUT_IPV6_LOOPBACK();
  const uint8_t payload[] = {9, 8, 7};
  ASSERT_TRUE(a.sendTo(At("::1", b.boundPort()), payload, sizeof(payload)));
  std::vector<uint8_t> buffer(64);
  Endpoint from;
  ASSERT_EQ(Receive(b, buffer, from), 3);
  EXPECT_TRUE(from == At("::1", a.boundPort())) << from.toString();
}

TEST_F(UdpPair, OversizeDatagramIsSkippedForTheNextOne) {
  const std::vector<uint8_t> big(100, 0xaa), small(10, 0x55);
  const Endpoint to = At("127.0.0.1", b.boundPort());
  ASSERT_TRUE(a.sendTo(to, big.data(), big.size()));
  ASSERT_TRUE(a.sendTo(to, small.data(), small.size()));
  // 100 bytes cannot fit in a 50-byte buffer, so the first datagram is dropped whole and the
  // 10-byte one that follows is returned.
  std::vector<uint8_t> buffer(50, 0);
  Endpoint from;
  ASSERT_EQ(Receive(b, buffer, from), 10);
  EXPECT_EQ(buffer[0], 0x55);
  // The big one is gone, not waiting to be read cut short.
  EXPECT_EQ(b.recvFrom(buffer.data(), buffer.size(), from, 0), 0);
}

TEST_F(UdpPair, EmptyQueueAndEmptyDatagramBothGiveZero) {
  std::vector<uint8_t> buffer(16);
  Endpoint from;
  // An empty queue gives 0 at once; the zero-length datagram below also gives 0, so the two look
  // the same to callers.
  EXPECT_EQ(b.recvFrom(buffer.data(), buffer.size(), from, 0), 0);
  const uint8_t none = 0;
  ASSERT_TRUE(a.sendTo(At("127.0.0.1", b.boundPort()), &none, 0));
  EXPECT_EQ(Receive(b, buffer, from), 0);
  // An empty Endpoint is refused as a target.
  EXPECT_FALSE(a.sendTo(Endpoint(), buffer.data(), 1));
}

TEST_F(UdpPair, WakeEndsAWaitingReceive) {
  std::vector<uint8_t> buffer(16);
  Endpoint from;
  const auto start = std::chrono::steady_clock::now();
  std::thread waker([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    b.wake();
  });
  // The wake-up after 50 ms must end the wait with 0, long before kWaitMs.
  const int got = b.recvFrom(buffer.data(), buffer.size(), from, kWaitMs);
  waker.join();
  EXPECT_EQ(got, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kWaitMs));
}

TEST_F(UdpPair, BatchReadKeepsOrderAndSkipsWhatRecvFromSkips) {
  // 40 datagrams over two batch reads of 32 slots; an oversized one and an
  // empty one (a wake-up) in between are dropped, the rest come in order.
  const Endpoint to = At("127.0.0.1", b.boundPort());
  std::vector<uint8_t> big(600, 0xee);
  // 42 datagrams in all: 40 numbered two-byte ones, a 600-byte one after number 3 (over the
  // 512-byte slots) and an empty one after number 7.
  for (int i = 0; i < 40; ++i) {
    uint8_t payload[2] = {static_cast<uint8_t>(i), 0x5a};
    ASSERT_TRUE(a.sendTo(to, payload, sizeof payload));
    if (i == 3) {
      ASSERT_TRUE(a.sendTo(to, big.data(), big.size()));
    }
    if (i == 7) {
      ASSERT_TRUE(a.sendTo(to, payload, 0));
    }
  }
  // waitReadable takes its limit in units a thousand times finer than kWaitMs, hence the scaling;
  // -1 means no wake event, and only the kReadable bit is checked.
  ASSERT_EQ(b.waitReadable(int64_t{kWaitMs} * 1000, -1) & kReadable, kReadable);
  // Each of the 32 slots gets its own 512-byte part of one buffer.
  std::vector<uint8_t> storage(32 * 512);
  ReceiveSlot slots[32];
  for (int i = 0; i < 32; ++i) {
    slots[i].buffer = storage.data() + i * 512;
    slots[i].capacity = 512;
  }
  std::vector<int> seen;
  // Two reads are needed, since 32 slots cannot hold 40 kept datagrams; the dropped ones must not
  // take up a reported slot.
  for (int read = 0; read < 2; ++read) {
    int got = b.recvBatch(slots, 32);
    ASSERT_GE(got, 0);
    for (int i = 0; i < got; ++i) {
      ASSERT_EQ(slots[i].length, 2u);
      EXPECT_EQ(slots[i].source.port(), a.boundPort());
      seen.push_back(slots[i].buffer[0]);
    }
  }
  ASSERT_EQ(seen.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(seen[i], i);
  // A third read with nothing queued returns 0 without blocking.
  EXPECT_EQ(b.recvBatch(slots, 32), 0) << "nothing left, no wait";
}

TEST_F(UdpPair, BatchSendKeepsOrderAndARefusedDatagramStopsNothing) {
  // 70 datagrams, more than one system call takes; number 5 is too large for
  // UDP and is refused, the others arrive in order.
  const Endpoint to = At("127.0.0.1", b.boundPort());
  std::vector<std::vector<uint8_t>> payloads;
  for (int i = 0; i < 70; ++i) payloads.push_back({static_cast<uint8_t>(i), 0x5a});
  // 70000 bytes is above the largest UDP payload, so only this slot is refused.
  payloads[5].assign(70000, 0x05);
  std::vector<SendSlot> slots(payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    slots[i].data = payloads[i].data();
    slots[i].length = payloads[i].size();
    slots[i].sent = i == 5;  // a stale flag is overwritten
  }
  // The result counts sent slots (69), and each slot's flag records its own outcome, so the
  // refusal neither stops the batch nor shifts the flags.
  EXPECT_EQ(a.sendBatch(to, slots.data(), static_cast<int>(slots.size())), 69);
  for (size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i].sent, i != 5) << "slot " << i;
  std::vector<uint8_t> buffer(512);
  Endpoint from;
  for (int i = 0; i < 70; ++i) {
    if (i == 5) continue;
    ASSERT_EQ(Receive(b, buffer, from), 2);
    EXPECT_EQ(buffer[0], i);
  }
  EXPECT_EQ(b.recvFrom(buffer.data(), buffer.size(), from, 0), 0) << "nothing else";

  // With no target nothing is sent and flags are cleared: slot 0 was true from the batch above.
  EXPECT_EQ(a.sendBatch(Endpoint(), slots.data(), 3), 0) << "no target";
  EXPECT_FALSE(slots[0].sent);
  a.close();
  // A closed socket also returns 0 and clears slot 1's flag.
  EXPECT_EQ(a.sendBatch(to, slots.data(), 3), 0) << "closed";
  EXPECT_FALSE(slots[1].sent);
}

TEST_F(UdpPair, BatchSendOfEqualSizesArrivesAsSeparateDatagrams) {
  // Sizes the socket may hand to the kernel as one buffer to be cut: each
  // still arrives as a datagram of its own, whole and in order. The rows
  // that cannot be cut so take the other way, with the same result.
  struct Case {
    std::vector<size_t> sizes;
    const char* fault;
  };
  const Case cases[] = {
      {std::vector<size_t>(16, 1138), "equal sizes"},
      {{1138, 1138, 1138, 300}, "a shorter last one"},
      {{1138, 300, 1138}, "a shorter one in the middle"},
      {{300, 1138}, "a longer last one"},
      {std::vector<size_t>(70, 1000), "more than 64"},
      {{1}, "a single datagram"},
  };
  const Endpoint to = At("127.0.0.1", b.boundPort());
  std::vector<uint8_t> buffer(2048);
  Endpoint from;
  for (const Case& c : cases) {
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<SendSlot> slots(c.sizes.size());
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      // Each payload is filled with its index, so the first and last bytes show which datagram
      // arrived and that it is whole.
      payloads.emplace_back(c.sizes[i], static_cast<uint8_t>(i));
    }
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      slots[i].data = payloads[i].data();
      slots[i].length = payloads[i].size();
    }
    const int count = static_cast<int>(slots.size());
    // The whole batch must count as sent, including rows of unequal sizes and the 70-slot row.
    EXPECT_EQ(a.sendBatch(to, slots.data(), count), count) << c.fault;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_TRUE(slots[i].sent) << c.fault;
      ASSERT_EQ(Receive(b, buffer, from), static_cast<int>(c.sizes[i])) << c.fault << ", " << i;
      EXPECT_EQ(buffer[0], static_cast<uint8_t>(i)) << c.fault;
      EXPECT_EQ(buffer[c.sizes[i] - 1], static_cast<uint8_t>(i)) << c.fault;
      EXPECT_EQ(from.port(), a.boundPort()) << c.fault;
    }
    // A zero-wait read returning 0 shows no extra or merged datagram was left over.
    EXPECT_EQ(b.recvFrom(buffer.data(), buffer.size(), from, 0), 0) << c.fault << ": nothing else";
  }
}

TEST(UdpSocket, WaitReadableTellsTheSocketFromTheWakeEvent) {
  KX_SKIP_WITHOUT_IPV6_SOCKETS();
  std::string error;
  UdpSocket s;
  ASSERT_TRUE(s.open(0, error)) << error;
  WakeEvent wake;
  ASSERT_GE(wake.fd(), 0);
  // A limit of 2000 units with nothing pending ends as a time-out (0).
  EXPECT_EQ(s.waitReadable(2000, wake.fd()), 0) << "a time-out";
  wake.post();
  // A posted event is reported as kWokenByEvent, kept apart from socket readiness.
  EXPECT_EQ(s.waitReadable(int64_t{kWaitMs} * 1000, wake.fd()), kWokenByEvent);
  // After drain the event no longer counts, so a zero wait gives 0 again.
  wake.drain();
  EXPECT_EQ(s.waitReadable(0, wake.fd()), 0) << "drained";
  UdpSocket closed;
  // An unopened socket reports -1.
  EXPECT_EQ(closed.waitReadable(0, -1), -1);
}

TEST(UdpSocket, PortInUseFailsAndLeavesTheSocketClosed) {
  KX_SKIP_WITHOUT_IPV6_SOCKETS();
  UdpSocket first, second;
  std::string error;
  ASSERT_TRUE(first.open(0, error)) << error;
  ASSERT_TRUE(second.open(0, error)) << error;
  const uint16_t taken = first.boundPort();
  // second was open on its own port, and the failed reopen must leave it fully closed rather than
  // still on the old port.
  EXPECT_FALSE(second.open(taken, error));
  const std::string prefix = "bind(" + std::to_string(taken) + ") failed: ";
  // The error starts with the port in a fixed prefix, followed by the system's text for the
  // failure.
  EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
  EXPECT_GT(error.size(), prefix.size()) << "the system's text is missing";
  EXPECT_EQ(second.fd(), -1);
  EXPECT_EQ(second.boundPort(), 0);
}

}  // namespace
}  // namespace kx::stream
