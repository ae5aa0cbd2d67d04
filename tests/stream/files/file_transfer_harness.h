// Test tools for file transfer: a temporary folder, a fake session link that
// records what is sent and hands it to the other end, a hand-moved clock,
// and two manually driven FileTransfer objects wired back to back.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "stream/files/file_transfer.h"

namespace kx::stream::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "kx-files-XXXXXX").string();
    if (mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline std::string Pattern(size_t n, uint32_t seed = 1) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

inline void WriteBytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sends standard error to a file for the object's lifetime.
class CaptureStderr {
 public:
  explicit CaptureStderr(const fs::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = dup(2);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~CaptureStderr() { restore(); }
  std::string text() {
    restore();
    return ReadBytes(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  fs::path file_;
  int saved_ = -1;
};

struct SentMessage {
  uint8_t channel = 0;
  std::vector<uint8_t> bytes;
  uint8_t type() const { return bytes.empty() ? 0 : bytes[0]; }
};

// The session seam of one end: records every message and, unless held or
// dropped, hands it at once to the peer's onChannelMessage.
class FakeLink : public TransferLink {
 public:
  FileTransfer* peer = nullptr;
  bool up = true;          // false: every send fails
  bool hold = false;       // true: recorded only, delivered by release()
  uint64_t pending = 0;    // what bulkBytesPending reports
  // Return false to drop a message after it was recorded.
  std::function<bool(const SentMessage&)> deliver;
  std::vector<SentMessage> sent;
  std::vector<SentMessage> held;

  bool send(uint8_t channel, const uint8_t* data, size_t len) override {
    if (!up) return false;
    SentMessage m{channel, std::vector<uint8_t>(data, data + len)};
    sent.push_back(m);
    if (deliver && !deliver(m)) return true;
    if (hold) {
      held.push_back(m);
    } else if (peer != nullptr) {
      peer->onChannelMessage(channel, m.bytes.data(), m.bytes.size());
    }
    return true;
  }
  uint64_t bulkBytesPending() override { return pending; }

  void release() {
    std::vector<SentMessage> out;
    out.swap(held);
    for (const SentMessage& m : out) peer->onChannelMessage(m.channel, m.bytes.data(), m.bytes.size());
  }
  std::vector<SentMessage> ofType(MessageType type) const {
    std::vector<SentMessage> out;
    for (const SentMessage& m : sent) {
      if (m.type() == static_cast<uint8_t>(type)) out.push_back(m);
    }
    return out;
  }
};

// Collects the callback's events.
struct Events {
  std::vector<TransferInfo> list;
  FileTransfer::Callback callback() {
    return [this](const TransferInfo& info) { list.push_back(info); };
  }
  std::vector<TransferState> states() const {
    std::vector<TransferState> out;
    for (const TransferInfo& i : list) out.push_back(i.state);
    return out;
  }
};

inline FileTransferOptions Options(const fs::path& incoming) {
  FileTransferOptions o;
  o.incomingDir = incoming;
  o.acceptIncoming = true;
  o.sendEnabled = true;
  o.maxIncoming = 4;
  return o;
}

// Host (a) and viewer (b) back to back, both in manual mode, on one clock.
struct Pair {
  int64_t now = 1000000;
  FakeLink linkA, linkB;
  Events eventsA, eventsB;
  FileTransfer a{[this] { return now; }, FileTransfer::WorkerMode::Manual};
  FileTransfer b{[this] { return now; }, FileTransfer::WorkerMode::Manual};

  Pair() {
    linkA.peer = &b;
    linkB.peer = &a;
  }
  void start(const FileTransferOptions& oa, const FileTransferOptions& ob) {
    ASSERT_TRUE(a.start(&linkA, Role::Host, oa, eventsA.callback()));
    ASSERT_TRUE(b.start(&linkB, Role::Viewer, ob, eventsB.callback()));
  }
  void announce() {
    a.announce();
    b.announce();
  }
  // Passes on both ends, moving the clock by stepUs before each, until
  // `done` holds or `limit` passes ran. True when `done` held.
  bool runUntil(const std::function<bool()>& done, int limit = 10000, int64_t stepUs = 1000) {
    for (int i = 0; i < limit; ++i) {
      if (done()) return true;
      now += stepUs;
      a.runPass();
      b.runPass();
    }
    return done();
  }
  void passes(int n, int64_t stepUs = 1000) {
    runUntil([] { return false; }, n, stepUs);
  }
};

inline bool Finished(FileTransfer& ft, uint64_t count) {
  FileTransferStatus s = ft.status();
  return s.doneCount + s.failedCount >= count;
}

}  // namespace kx::stream::testing
