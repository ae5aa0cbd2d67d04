// FileTransfer with its own worker thread and the real clock, through the
// fake link: the waits, the callback's thread, and stop from several places.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "file_transfer_harness.h"
#include "stream/files/file_transfer.h"

namespace kx::stream {
namespace {

using namespace testing;

// Upper bound for every wait in these tests.
constexpr auto kLimit = std::chrono::seconds(20);

// Polls done every 2 ms; false after kLimit, so a hang fails instead of stalling.
bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Cross-wired fake links: what a sends through linkA reaches b, and linkB reaches a.
struct ThreadedPair {
  FakeLink linkA, linkB;
  std::mutex eventsMutex;
  std::vector<std::thread::id> callbackThreads;
  // Declared after the links, so both transfers are destroyed before the links they use.
  FileTransfer a, b;
  ThreadedPair() {
    linkA.peer = &b;
    linkB.peer = &a;
  }
  // Records the thread of each callback under the mutex, since callbacks run on the worker while
  // the test thread reads the list.
  FileTransfer::Callback record() {
    return [this](const TransferInfo&) {
      std::lock_guard<std::mutex> lock(eventsMutex);
      callbackThreads.push_back(std::this_thread::get_id());
    };
  }
};

TEST(FileTransferThread, MovesFilesAndCallsBackOnTheWorker) {
  TempDir src, dst;
  const std::string mid = Pattern(70000);
  WriteBytes(src / "dir/mid.bin", mid);
  fs::create_directories(src / "dir/empty");
  ThreadedPair p;
  ASSERT_TRUE(p.a.start(&p.linkA, Role::Host, Options(src / "unused"), p.record()));
  ASSERT_TRUE(p.b.start(&p.linkB, Role::Viewer, Options(dst.path()), nullptr));
  p.a.announce();
  p.b.announce();
  p.a.sendFiles({src / "dir"});
  ASSERT_TRUE(WaitFor([&] { return Finished(p.a, 2); }));
  EXPECT_EQ(p.a.status().doneCount, 2u);
  EXPECT_EQ(ReadBytes(dst / "dir/mid.bin"), mid);
  EXPECT_TRUE(fs::is_directory(dst / "dir/empty"));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(p.eventsMutex);
    return p.callbackThreads.size() >= 5;  // offered, done; offered, active, done
  }));
  std::lock_guard<std::mutex> lock(p.eventsMutex);
  // No callback ran on the test thread.
  for (std::thread::id id : p.callbackThreads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(FileTransferThread, StopFromTwoThreadsAndFromTheCallback) {
  TempDir src, dst;
  // 3000000 bytes, so the transfer is still running when the receiver's first callback stops it.
  WriteBytes(src / "big", Pattern(3000000));
  ThreadedPair p;
  ASSERT_TRUE(p.a.start(&p.linkA, Role::Host, Options(src / "unused"), nullptr));
  std::atomic<int> calls{0};
  // The receiver's callback stops its own transfer on the first event.
  ASSERT_TRUE(p.b.start(&p.linkB, Role::Viewer, Options(dst.path()), [&](const TransferInfo&) {
    ++calls;
    // Stops the receiver from inside its own callback, on its worker thread.
    p.b.stop();
  }));
  p.a.announce();
  p.b.announce();
  p.a.sendFiles({src / "big"});
  ASSERT_TRUE(WaitFor([&] { return Finished(p.a, 1); })) << "the receiver's stop cancels the sender's transfer";
  EXPECT_EQ(p.a.status().last.message, "cancelled by the other side");
  EXPECT_EQ(calls, 1) << "no callback after stop";
  EXPECT_FALSE(fs::exists(dst / "big.part"));

  // Two concurrent stops of the same, already finished transfer.
  std::thread t1([&] { p.a.stop(); });
  std::thread t2([&] { p.a.stop(); });
  t1.join();
  t2.join();
  p.b.stop();
  // A stopped object starts again.
  ASSERT_TRUE(p.a.start(&p.linkA, Role::Host, Options(src / "unused"), nullptr));
  p.a.stop();
}

}  // namespace
}  // namespace kx::stream
