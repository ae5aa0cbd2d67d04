#include "stream/net/wake_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "stream/net/endpoint.h"

namespace kx::stream {

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeEvent::~WakeEvent() { CloseFd(fd_); }

void WakeEvent::post() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  // A full counter (never in practice) is readable anyway.
  (void)!::write(fd_, &one, sizeof one);
}

void WakeEvent::drain() {
  if (fd_ < 0) return;
  uint64_t count = 0;
  (void)!::read(fd_, &count, sizeof count);
}

}  // namespace kx::stream
