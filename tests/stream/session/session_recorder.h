// Records what a session's callbacks report, for tests that wait on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "stream/session/session.h"

namespace kx::stream::test {

// Bound of every wait in the session tests: generous, as CI runs them in
// parallel under sanitizers on two cores.
inline constexpr int kWaitMs = 20000;

struct Recorder {
  struct Message {
    uint8_t channel;
    std::vector<uint8_t> data;
  };
  struct Unreliable {
    uint32_t a;
    uint64_t b;
    uint8_t kind;
    std::vector<uint8_t> payload;
  };

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<int, std::string>> states;
  std::vector<Message> messages;
  std::vector<Unreliable> unreliable;
  int keyframeRequests = 0;

  Session::Callbacks callbacks() {
    Session::Callbacks c;
    c.onState = [this](int state, const std::string& reason) {
      std::lock_guard<std::mutex> lock(mutex);
      states.emplace_back(state, reason);
      changed.notify_all();
    };
    c.onMessage = [this](uint8_t channel, const uint8_t* data, size_t len) {
      std::lock_guard<std::mutex> lock(mutex);
      messages.push_back({channel, std::vector<uint8_t>(data, data + len)});
      changed.notify_all();
    };
    c.onUnreliable = [this](uint32_t a, uint64_t b, uint8_t kind, const uint8_t* data,
                            size_t len) {
      std::lock_guard<std::mutex> lock(mutex);
      unreliable.push_back({a, b, kind, std::vector<uint8_t>(data, data + len)});
      changed.notify_all();
    };
    c.onKeyframeRequest = [this] {
      std::lock_guard<std::mutex> lock(mutex);
      ++keyframeRequests;
      changed.notify_all();
    };
    return c;
  }

  // Waits until `done` (called under the lock) holds; false after kWaitMs.
  bool waitFor(const std::function<bool()>& done, int timeoutMs = kWaitMs) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
  }
  bool waitForState(SessionState state, int timeoutMs = kWaitMs) {
    return waitFor(
        [&] {
          for (const auto& s : states) {
            if (s.first == static_cast<int>(state)) return true;
          }
          return false;
        },
        timeoutMs);
  }
  std::vector<std::pair<int, std::string>> statesCopy() {
    std::lock_guard<std::mutex> lock(mutex);
    return states;
  }
};

// Polls `done` every 10 ms until it holds; false after `timeoutMs`.
inline bool PollUntil(const std::function<bool()>& done, int timeoutMs = kWaitMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kx::stream::test
