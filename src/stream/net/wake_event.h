// A wake-up another thread can post to a thread that waits on descriptors:
// an eventfd that stays readable from post() until drain().
#pragma once

namespace kx::stream {

// No lock needed: post() and drain() may run on any threads at once. The
// descriptor is made at construction (-1 when the system refuses one, and
// then post() does nothing) and closed at destruction.
class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  // Makes the descriptor readable.
  void post();
  // Makes it unreadable again, taking every post so far.
  void drain();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace kx::stream
