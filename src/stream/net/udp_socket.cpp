/*
 * Wraps one non-blocking dual-stack UDP socket. open() creates and binds it. sendTo and sendBatch
 * push datagrams out, recvFrom and recvBatch pull them in, and waitReadable waits on it together
 * with an optional wake descriptor. sendBatch first tries a single segmented sendmsg through
 * sendSegmented when Segmentable accepts the slots and segmentation_ is still set; otherwise it
 * sends with sendmmsg in chunks of 64. segmentation_ is the only state written by sending threads,
 * and it only ever goes from true to false. wake() sends a zero-length datagram to the socket's
 * own port.
 */
#include "stream/net/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <time.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace kx::stream {

namespace {

// The setsockopt result is ignored: an option the kernel refuses keeps its default, and open()
// carries on.
void SetIntOption(int fd, int level, int name, int value) {
  (void)::setsockopt(fd, level, name, &value, sizeof(value));
}

// The kernel cuts at most 64 datagrams from one buffer, of at most this many
// bytes in all.
constexpr int kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;

// Whether the slots can leave as one segmented buffer: two or more, every
// one as long as the first but the last, which may be shorter.
bool Segmentable(const SendSlot* slots, int count) {
  // One slot gains nothing from segmentation, more than 64 exceeds the kernel's limit, and a first
  // length of 0 would make the segment size 0.
  if (count < 2 || count > kMaxSegments || slots[0].length == 0) return false;
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    const size_t length = slots[i].length;
    // Every slot but the last must equal the first; the last must be 1..first. Example:
    // 1200,1200,700 passes with total 3100, while 1200,700,1200 fails at i = 1.
    if (i + 1 < count ? length != slots[0].length : length == 0 || length > slots[0].length) {
      return false;
    }
    total += length;
  }
  // Example: 55 slots of 1200 bytes total 66000 and are rejected.
  return total <= kMaxSegmentedBytes;
}

}  // namespace

UdpSocket::~UdpSocket() { close(); }

bool UdpSocket::open(uint16_t port, std::string& error) {
  // Closing first keeps a reopen from leaking the previous descriptor.
  close();
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    error = std::string("socket() failed: ") + std::strerror(errno);
    return false;
  }
  // With V6ONLY off, IPv4 peers reach the same socket as IPv4-mapped addresses.
  SetIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  SetIntOption(fd, SOL_SOCKET, SO_RCVBUF, kUdpSocketBufferBytes);
  SetIntOption(fd, SOL_SOCKET, SO_SNDBUF, kUdpSocketBufferBytes);
  // Both the IPv4 and the IPv6 traffic-class options are set, since a dual-stack socket carries
  // both families.
  SetIntOption(fd, IPPROTO_IP, IP_TOS, kUdpTrafficClass);
  SetIntOption(fd, IPPROTO_IPV6, IPV6_TCLASS, kUdpTrafficClass);

  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  any.sin6_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
    error = "bind(" + std::to_string(port) + ") failed: " + std::strerror(errno);
    // fd_ is still -1 from close(), so only the local descriptor needs closing.
    CloseFd(fd);
    return false;
  }
  // Non-blocking, so receives return EAGAIN at once; recvFrom and waitReadable do their own
  // waiting with poll.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  sockaddr_in6 bound{};
  socklen_t boundLen = sizeof(bound);
  // This reads back the port the system chose when `port` was 0. If it fails, boundPort_ stays 0
  // and wake() does nothing.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen) == 0) {
    boundPort_ = ntohs(bound.sin6_port);
  }
  // fd_ is set last, so it is only non-negative once the whole setup has succeeded.
  fd_ = fd;
  return true;
}

void UdpSocket::close() {
  CloseFd(fd_);
  boundPort_ = 0;
}

bool UdpSocket::sendTo(const Endpoint& to, const uint8_t* data, size_t length) {
  if (fd_ < 0 || to.length <= 0) return false;
  const Endpoint target = to.normalized();
  const ssize_t sent =
      ::sendto(fd_, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target.address),
               static_cast<socklen_t>(target.length));
  // A short write counts as failure.
  return sent >= 0 && static_cast<size_t>(sent) == length;
}

bool UdpSocket::sendSegmented(const Endpoint& target, SendSlot* slots, int count) {
  // Precondition: count <= kMaxSegments, which Segmentable guarantees before sendBatch calls this.
  iovec vectors[kMaxSegments];
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    vectors[i] = {const_cast<uint8_t*>(slots[i].data), slots[i].length};
    total += slots[i].length;
  }
  // Room for one control message carrying the uint16 segment size; the alignment is what the CMSG
  // macros expect.
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr message{};
  message.msg_name = const_cast<sockaddr_storage*>(&target.address);
  message.msg_namelen = static_cast<socklen_t>(target.length);
  message.msg_iov = vectors;
  message.msg_iovlen = static_cast<size_t>(count);
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  // The kernel cuts the total into pieces of this size, with the remainder last. Example: 3100
  // bytes become 1200, 1200 and 700. Since the total is at most 65000, the size fits a uint16.
  const uint16_t segment = static_cast<uint16_t>(slots[0].length);
  std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
  const ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
  // Anything but the full total returns false, and sendBatch then sends every slot again on its
  // own.
  if (sent >= 0 && static_cast<size_t>(sent) == total) return true;
  if (sent < 0) {
    const int err = errno;
    // Not offered by this kernel, protocol or device: never asked again.
    if (err == ENOPROTOOPT || err == EOPNOTSUPP || err == EIO || err == EINVAL) {
      // Relaxed order suffices: a sender that still sees true just tries once more and falls back.
      segmentation_.store(false, std::memory_order_relaxed);
    }
  }
  return false;
}

int UdpSocket::sendBatch(const Endpoint& to, SendSlot* slots, int count) {
  // Cleared first, so every slot reads false on the early returns below.
  for (int i = 0; i < count; ++i) slots[i].sent = false;
  if (fd_ < 0 || to.length <= 0 || count <= 0) return 0;
  Endpoint target = to.normalized();
  if (segmentation_.load(std::memory_order_relaxed) && Segmentable(slots, count) &&
      sendSegmented(target, slots, count)) {
    for (int i = 0; i < count; ++i) slots[i].sent = true;
    return count;
  }
  constexpr int kMaxBatch = 64;
  mmsghdr messages[kMaxBatch];
  iovec vectors[kMaxBatch];
  int done = 0;
  int sent = 0;
  while (done < count) {
    // The batch is cut into chunks of at most 64. Example: 150 slots go as 64, 64 and 22.
    const int want = count - done < kMaxBatch ? count - done : kMaxBatch;
    for (int i = 0; i < want; ++i) {
      vectors[i] = {const_cast<uint8_t*>(slots[done + i].data), slots[done + i].length};
      messages[i] = {};
      // Every message in a chunk shares the one normalized target.
      messages[i].msg_hdr.msg_name = &target.address;
      messages[i].msg_hdr.msg_namelen = static_cast<socklen_t>(target.length);
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = ::sendmmsg(fd_, messages, static_cast<unsigned>(want), MSG_NOSIGNAL);
    if (got <= 0) {
      // The first datagram was refused (sendmmsg reports an error only when
      // nothing went): it stays unsent and the rest are tried after it.
      ++done;
      continue;
    }
    for (int i = 0; i < got; ++i) {
      SendSlot& slot = slots[done + i];
      // A slot the kernel took only partly counts as done but not sent.
      slot.sent = messages[i].msg_len == slot.length;
      if (slot.sent) ++sent;
    }
    // When got < want, the next call starts at the first slot not taken. Example: want 64, got 10,
    // so the next chunk begins at slot done + 10.
    done += got;
  }
  return sent;
}

int UdpSocket::recvFrom(uint8_t* buffer, size_t capacity, Endpoint& source, int waitMs) {
  if (fd_ < 0) return -1;
  for (;;) {
    sockaddr_storage from{};
    socklen_t fromLen = kMaxSockaddrLen;
    const ssize_t n =
        ::recvfrom(fd_, buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n >= 0) {
      // MSG_TRUNC reports the datagram's true size: one that did not fit is
      // dropped rather than handed on cut short.
      if (static_cast<size_t>(n) > capacity) continue;
      source = Endpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&from),
                                      static_cast<int>(fromLen));
      return static_cast<int>(n);
    }
    const int err = errno;
    // ECONNREFUSED is a queued ICMP error from an earlier send. It, EMSGSIZE and EINTR are skipped
    // by reading again at once.
    if (err == ECONNREFUSED || err == EMSGSIZE || err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return -1;
    if (waitMs <= 0) return 0;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, waitMs);
    // An interrupted wait is reported as nothing arrived.
    if (ready < 0) return errno == EINTR ? 0 : -1;
    if (ready == 0) return 0;
    if ((p.revents & POLLNVAL) != 0) return -1;
    // If the datagram that woke the poll is then dropped as oversized, the next EAGAIN returns 0
    // without waiting again.
    waitMs = 0;  // wait at most once per call
  }
}

int UdpSocket::recvBatch(ReceiveSlot* slots, int count) {
  if (fd_ < 0) return -1;
  constexpr int kMaxBatch = 64;
  // Clamped to 64. A count of 0 or less skips the loop and returns 0.
  count = count < kMaxBatch ? count : kMaxBatch;
  mmsghdr messages[kMaxBatch];
  iovec vectors[kMaxBatch];
  sockaddr_storage from[kMaxBatch];
  int filled = 0;
  while (filled < count) {
    // Each further call offers only the slots still free.
    const int want = count - filled;
    for (int i = 0; i < want; ++i) {
      vectors[i] = {slots[filled + i].buffer, slots[filled + i].capacity};
      messages[i] = {};
      messages[i].msg_hdr.msg_name = &from[i];
      messages[i].msg_hdr.msg_namelen = kMaxSockaddrLen;
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = ::recvmmsg(fd_, messages, static_cast<unsigned>(want), MSG_TRUNC, nullptr);
    if (got < 0) {
      const int err = errno;
      // These errors retry the whole call.
      if (err == ECONNREFUSED || err == EMSGSIZE || err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return filled;
      // On an error after some datagrams were kept, those are returned rather than -1.
      return filled > 0 ? filled : -1;
    }
    // Keep what fits and is not empty, packed to the front of the free slots.
    const int base = filled;
    for (int i = 0; i < got; ++i) {
      const size_t length = messages[i].msg_len;
      if (length == 0 || (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 ||
          length > slots[base + i].capacity) {
        continue;
      }
      // Rejected datagrams leave gaps that later ones are copied down into. Example: base 0, got
      // 3, message 1 truncated: message 0 stays in slot 0, and message 2 is copied from slot 2
      // into slot 1, so filled is 2.
      ReceiveSlot& slot = slots[filled];
      if (filled != base + i) std::memcpy(slot.buffer, slots[base + i].buffer, length);
      slot.length = length;
      slot.source = Endpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&from[i]),
                                           static_cast<int>(messages[i].msg_hdr.msg_namelen));
      ++filled;
    }
    // Fewer than asked means the queue is empty. Otherwise the loop refills the slots freed by
    // dropped datagrams.
    if (got < want) return filled;
  }
  return filled;
}

int UdpSocket::waitReadable(int64_t timeoutUs, int wakeFd) {
  if (fd_ < 0) return -1;
  // With wakeFd < 0, count is 1 and the second entry is never looked at.
  pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  const nfds_t count = wakeFd >= 0 ? 2 : 1;
  // A zero limit makes ppoll return at once.
  timespec limit{};
  if (timeoutUs > 0) {
    // Example: 1500000 us becomes 1 s and 500000000 ns.
    limit.tv_sec = static_cast<time_t>(timeoutUs / 1000000);
    limit.tv_nsec = static_cast<long>(timeoutUs % 1000000) * 1000;
  }
  const int ready = ::ppoll(p, count, &limit, nullptr);
  // Interrupted waits are reported as a time-out.
  if (ready <= 0) return ready < 0 && errno != EINTR ? -1 : 0;
  if ((p[0].revents & POLLNVAL) != 0) return -1;
  // An error queued on the socket (an ICMP answer) is read, and skipped, by
  // recvFrom.
  int result = (p[0].revents & (POLLIN | POLLERR)) != 0 ? kReadable : 0;
  if (count == 2 && (p[1].revents & POLLIN) != 0) result |= kWokenByEvent;
  return result;
}

void UdpSocket::setDontFragment(bool on) {
  if (fd_ < 0) return;
  SetIntOption(fd_, IPPROTO_IP, IP_MTU_DISCOVER, on ? IP_PMTUDISC_PROBE : IP_PMTUDISC_DONT);
  SetIntOption(fd_, IPPROTO_IPV6, IPV6_MTU_DISCOVER, on ? IPV6_PMTUDISC_PROBE : IPV6_PMTUDISC_DONT);
  // Don't-fragment for IPv6 is a separate option from its path-MTU mode.
  SetIntOption(fd_, IPPROTO_IPV6, IPV6_DONTFRAG, on ? 1 : 0);
}

void UdpSocket::wake() {
  // With boundPort_ 0 the socket's own port is unknown, so there is nowhere to send.
  if (fd_ < 0 || boundPort_ == 0) return;
  Endpoint self;
  if (!ParseEndpoint("127.0.0.1", boundPort_, self)) return;
  const uint8_t none = 0;
  // A zero-length datagram: recvFrom returns 0 for it and recvBatch drops it.
  sendTo(self, &none, 0);
}

}  // namespace kx::stream
