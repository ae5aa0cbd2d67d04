// The dual-stack UDP socket a stream session owns.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "stream/net/endpoint.h"

namespace kx::stream {

// Buffer sizes asked of the kernel for both directions.
inline constexpr int kUdpSocketBufferBytes = 8 * 1024 * 1024;
// DSCP 46 (expedited forwarding) in the traffic-class byte.
inline constexpr int kUdpTrafficClass = 0xB8;

// One slot of UdpSocket::recvBatch: the caller's buffer, and what arrived.
struct ReceiveSlot {
  uint8_t* buffer = nullptr;
  size_t capacity = 0;
  size_t length = 0;
  Endpoint source;
};

// One datagram of UdpSocket::sendBatch: the caller's bytes, and whether the
// kernel took all of them.
struct SendSlot {
  const uint8_t* data = nullptr;
  size_t length = 0;
  bool sent = false;
};

// Bits of UdpSocket::waitReadable's result.
inline constexpr int kReadable = 1;
inline constexpr int kWokenByEvent = 2;

// No lock. One thread may receive while others send; open() and close() must
// not run while another thread uses the socket. Owned by value, not copied;
// the destructor closes the descriptor.
class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Closes any open descriptor, then opens an AF_INET6 socket that also
  // takes IPv4, sets its options and binds the any-address on `port` (0: the
  // system chooses). False with "socket() failed: ..." or
  // "bind(<port>) failed: ..." in `error`, leaving the socket closed.
  bool open(uint16_t port, std::string& error);
  // Closes the descriptor when open; fd -1, boundPort 0.
  void close();
  // One datagram; true only when all of it was handed to the kernel. False
  // when closed or `to` is empty. No retries.
  bool sendTo(const Endpoint& to, const uint8_t* data, size_t length);
  // Sends each slot's datagram to `to`, in order, with as few system calls
  // as it can; sets each slot's `sent` as sendTo would return it (a refused
  // one does not stop the rest) and returns how many were sent. All refused
  // when closed or `to` is empty. Datagrams of one size (the last may be
  // shorter) go as one buffer the kernel cuts into them (UDP segmentation
  // offload) where it offers that; when it refuses such a send, each
  // datagram is sent on its own, and once it says it does not offer it, it
  // is not asked again.
  int sendBatch(const Endpoint& to, SendSlot* slots, int count);
  // Receives one datagram of at most `capacity` bytes into `buffer`, waiting
  // at most once for up to `waitMs` (0 or less: no wait). Returns its length
  // and sets `source`; 0 when nothing arrived (or a zero-length datagram,
  // which wake() sends); -1 when closed or on a socket error. Larger
  // datagrams are dropped unseen.
  int recvFrom(uint8_t* buffer, size_t capacity, Endpoint& source, int waitMs);
  // Reads up to `count` waiting datagrams in one system call where it can,
  // without waiting, into the slots in order; returns how many slots were
  // filled (0 when nothing waits), -1 when closed or on a socket error.
  // Larger datagrams than a slot's capacity are dropped unseen, and so are
  // zero-length ones (wake()'s), as recvFrom treats them.
  int recvBatch(ReceiveSlot* slots, int count);
  // Waits until a datagram can be read, `wakeFd` (when not -1) is readable,
  // or `timeoutUs` have passed (0 or less: no wait), whichever comes first,
  // with microsecond precision. The result has kReadable set when the
  // socket is readable and kWokenByEvent when `wakeFd` is; 0 on a time-out;
  // -1 when closed or the descriptor is invalid. Reads nothing.
  int waitReadable(int64_t timeoutUs, int wakeFd);
  // Don't-fragment on (probe mode: the kernel's path-MTU estimate does not
  // cap sends) or off. Nothing when closed.
  void setDontFragment(bool on);
  // Ends a recvFrom() waiting on this socket by sending it an empty datagram
  // from any thread. Nothing when closed.
  void wake();

  int fd() const { return fd_; }
  uint16_t boundPort() const { return boundPort_; }

 private:
  // One segmented send of every slot; false (nothing sent) when the kernel
  // refused it.
  bool sendSegmented(const Endpoint& target, SendSlot* slots, int count);

  int fd_ = -1;
  uint16_t boundPort_ = 0;
  std::atomic<bool> segmentation_{true};  // false once the kernel said it has none
};

}  // namespace kx::stream
