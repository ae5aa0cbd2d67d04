// The outbox: settled files are sent by themselves and moved into "Sent".
#include <gtest/gtest.h>

#include "file_transfer_harness.h"
#include "stream/files/file_transfer.h"

namespace kx::stream {
namespace {

using namespace testing;

// Each pass advances the pair's fake clock by this many microseconds (100 ms), and the timing
// checks against pair.now rely on that.
constexpr int64_t kStepUs = 100000;

// In this fixture pair side a sends from an outbox with a 500 ms settle time and side b receives
// into dst; start() lets a test change b's options first.
class Outbox : public ::testing::Test {
 protected:
  void start(std::function<void(FileTransferOptions&)> receiver = {}) {
    FileTransferOptions sender = Options(src / "unused");
    sender.outboxDir = outbox;
    sender.outboxSettleMs = 500;
    FileTransferOptions r = Options(dst.path());
    if (receiver) receiver(r);
    pair.start(sender, r);
    pair.announce();
  }
  // Lists a's outgoing transfers as 'name:state', for example 'doc.txt:done'.
  std::vector<std::string> sentNames() {
    std::vector<std::string> out;
    for (const TransferInfo& i : pair.a.snapshot()) {
      if (i.outgoing) out.push_back(i.name + ":" + TransferStateName(i.state));
    }
    return out;
  }

  TempDir src, dst;
  // Declared after src, so src is already built when this initializer reads it.
  fs::path outbox = src / "Outbox";
  Pair pair;
};

TEST_F(Outbox, SendsSettledFilesAndMovesThemIntoSent) {
  // These are temporary, partial, hidden and lock-file names; the count check at the end shows
  // that none of them is sent.
  for (const char* skipped : {"notes.tmp", "movie.crdownload", "x.part", ".hidden", "~$lock.docx"}) {
    WriteBytes(outbox / skipped, "s");
  }
  WriteBytes(outbox / "Sent/old.txt", "already sent");
  WriteBytes(outbox / "doc.txt", "doc");
  WriteBytes(outbox / "sub/deep.txt", "deep");
  // b already has doc.txt, so the incoming copy must land as 'doc (2).txt'.
  WriteBytes(dst / "doc.txt", "receiver's own");
  fs::create_directories(outbox / "Sent");
  // Sent already holds doc.txt, so the moved file must become 'Sent/doc (2).txt'.
  WriteBytes(outbox / "Sent/doc.txt", "an earlier doc");
  start();

  ASSERT_TRUE(pair.runUntil([&] { return Finished(pair.a, 2); }, 100, kStepUs));
  EXPECT_EQ(sentNames(), (std::vector<std::string>{"doc.txt:done", "sub/deep.txt:done"}));
  EXPECT_EQ(ReadBytes(dst / "doc (2).txt"), "doc");
  EXPECT_EQ(ReadBytes(dst / "sub/deep.txt"), "deep");
  EXPECT_FALSE(fs::exists(outbox / "doc.txt"));
  EXPECT_FALSE(fs::exists(outbox / "sub/deep.txt"));
  EXPECT_EQ(ReadBytes(outbox / "Sent/doc (2).txt"), "doc") << "never replaces a file in Sent";
  EXPECT_EQ(ReadBytes(outbox / "Sent/doc.txt"), "an earlier doc");
  EXPECT_EQ(ReadBytes(outbox / "Sent/sub/deep.txt"), "deep");
  pair.passes(30, kStepUs);
  // Thirty more passes (3 s) must start nothing new.
  EXPECT_EQ(pair.a.status().doneCount + pair.a.status().failedCount, 2u) << "skipped names and Sent stay put";
  EXPECT_TRUE(fs::exists(outbox / "notes.tmp"));
}

TEST_F(Outbox, AFileChangingWhileItSettlesWaits) {
  start();
  pair.passes(12, kStepUs);  // the first scan has run on an empty outbox
  WriteBytes(outbox / "grow.bin", "1");
  const int64_t firstWrite = pair.now;
  for (int i = 0; i < 4; ++i) {
    pair.passes(11, kStepUs);  // a scan sees each new size
    WriteBytes(outbox / "grow.bin", std::string(static_cast<size_t>(i + 2), 'x'));
  }
  EXPECT_EQ(pair.a.status().doneCount, 0u) << "not sent while it keeps changing";
  ASSERT_TRUE(pair.runUntil([&] { return Finished(pair.a, 1); }, 200, kStepUs));
  EXPECT_EQ(ReadBytes(dst / "grow.bin"), "xxxxx");
  // This is the lower bound on the wait: four rewrites 11 passes apart give 4 × 11 × 100 ms = 4.4
  // s, and the 500 ms settle time makes 4.9 s.
  EXPECT_GE(pair.now - firstWrite, 4 * 11 * kStepUs + 500000);
}

TEST_F(Outbox, NoPickupBeforeThePeerAcceptsAndABackOffAfterAFailure) {
  WriteBytes(outbox / "f.txt", "f");
  // With no incoming slot on b, the first offer fails as busy.
  start([](FileTransferOptions& r) { r.maxIncoming = 0; });
  ASSERT_TRUE(pair.runUntil([&] { return Finished(pair.a, 1); }, 100, kStepUs));
  EXPECT_EQ(pair.a.status().last.message, "the other side is busy with other transfers");
  const int64_t failedAt = pair.now;
  ASSERT_TRUE(pair.runUntil([&] { return Finished(pair.a, 2); }, 1000, kStepUs));
  // The retry comes 60 to 62 s after the failure, and the file stays in the outbox the whole time.
  EXPECT_GE(pair.now - failedAt, 60000000) << "tried again only after 60 s";
  EXPECT_LE(pair.now - failedAt, 62000000);
  EXPECT_TRUE(fs::exists(outbox / "f.txt"));

  // A peer that refuses files gets nothing from the outbox.
  Pair other;
  FileTransferOptions sender = Options(src / "unused");
  sender.outboxDir = outbox;
  FileTransferOptions r = Options(dst.path());
  r.acceptIncoming = false;
  other.start(sender, r);
  other.announce();
  // Fifty passes (5 s) with b refusing files must leave a with no transfer at all.
  other.passes(50, kStepUs);
  EXPECT_EQ(other.a.snapshot().size(), 0u);
}

TEST_F(Outbox, AFileThatCannotBeMovedIsNotSentAgainUntilItChanges) {
  WriteBytes(outbox / "sub/f.txt", "f");
  // A plain file at Sent/sub blocks the folder the move needs, so f.txt is sent but stays in the
  // outbox.
  WriteBytes(outbox / "Sent/sub", "a file where the folder should be");
  start();
  ASSERT_TRUE(pair.runUntil([&] { return Finished(pair.a, 1); }, 100, kStepUs));
  EXPECT_EQ(pair.a.status().doneCount, 1u);
  EXPECT_TRUE(fs::exists(outbox / "sub/f.txt"));
  pair.passes(700, kStepUs);  // past the back-off
  EXPECT_EQ(pair.a.status().doneCount, 1u) << "no endless re-sending";

  WriteBytes(outbox / "sub/f.txt", "changed");
  ASSERT_TRUE(pair.runUntil([&] { return Finished(pair.a, 2); }, 100, kStepUs));
  // b kept the first sub/f.txt, so the changed copy arrives as 'sub/f (2).txt'.
  EXPECT_EQ(ReadBytes(dst / "sub/f (2).txt"), "changed");
}

// A dangling link in "Sent" with the sent file's name takes that name, so
// the file moves in beside it instead of staying in the outbox for good.
TEST_F(Outbox, ADanglingLinkInSentDoesNotHoldTheFileBack) {
  WriteBytes(outbox / "doc.txt", "doc");
  fs::create_directories(outbox / "Sent");
  fs::create_symlink(src / "gone.txt", outbox / "Sent/doc.txt");
  start();
  ASSERT_TRUE(pair.runUntil([&] { return Finished(pair.a, 1); }, 100, kStepUs));
  EXPECT_EQ(pair.a.status().doneCount, 1u);
  // symlink_status looks at the path itself, so a link left at that path would also count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(outbox / "doc.txt")));
  EXPECT_EQ(ReadBytes(outbox / "Sent/doc (2).txt"), "doc");
  EXPECT_TRUE(fs::is_symlink(outbox / "Sent/doc.txt"));
  EXPECT_FALSE(fs::exists(src / "gone.txt")) << "nothing written through the link";
}

TEST_F(Outbox, CancelAllBacksOffOutboxTransfers) {
  // A 3,000,000-byte file keeps one transfer active long enough for cancelAll to catch it while
  // b.bin still waits.
  WriteBytes(outbox / "a.bin", Pattern(3000000));
  WriteBytes(outbox / "b.bin", "b");
  start();
  ASSERT_TRUE(pair.runUntil([&] { return pair.a.status().activeCount == 1; }, 100, kStepUs));
  pair.a.cancelAll();
  pair.passes(1, kStepUs);
  EXPECT_EQ(pair.a.status().failedCount, 2u) << "the active one and the queued one";
  const int64_t cancelledAt = pair.now;
  ASSERT_TRUE(pair.runUntil([&] { return Finished(pair.a, 3); }, 1000, kStepUs));
  // The third finish is the retry, and it may come no earlier than 60 s after the cancel.
  EXPECT_GE(pair.now - cancelledAt, 60000000);
}

}  // namespace
}  // namespace kx::stream
