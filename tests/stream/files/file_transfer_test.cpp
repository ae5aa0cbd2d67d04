// Two FileTransfer ends back to back through the fake link, driven pass by
// pass on a hand-moved clock.
#include "stream/files/file_transfer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "file_transfer_harness.h"

namespace kx::stream {
namespace {

using namespace testing;

// Only the modification time is set; UTIME_OMIT leaves the access time alone. A failed ASSERT
// returns from this helper, not from the test.
void SetMtime(const fs::path& p, time_t seconds) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// A failed stat leaves the zero-initialised st, so this gives 0 rather than an error.
time_t Mtime(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mtim.tv_sec;
}

// Keeps the permission bits plus setuid, setgid and sticky, and drops the file type.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::vector<std::string> Names(const std::vector<TransferInfo>& list) {
  std::vector<std::string> out;
  for (const TransferInfo& i : list) out.push_back(i.name);
  return out;
}

// Each test gets fresh source and destination folders and a Pair in which a is the host and b is
// the viewer, both driven by hand on one clock.
class FileTransferPair : public ::testing::Test {
 protected:
  TempDir src, dst;
  Pair pair;
};

TEST_F(FileTransferPair, MovesAFolderByteExactWithTimesAndModes) {
  const fs::path photos = src / "Photos";
  const std::string mid = Pattern(70000);
  WriteBytes(photos / "empty.bin", "");
  WriteBytes(photos / "mid.bin", mid);
  WriteBytes(photos / "run.sh", "#!/bin/sh\n");
  fs::permissions(photos / "run.sh", fs::perms::owner_all | fs::perms::group_read);
  fs::create_directories(photos / "Empty");
  fs::create_symlink(photos / "mid.bin", photos / "link");
  SetMtime(photos / "mid.bin", 1500000000);
  SetMtime(photos / "run.sh", 1600000000);

  pair.start(Options(src / "unused"), Options(dst.path()));
  pair.announce();
  pair.a.sendFiles({photos.string() + "/"});
  EXPECT_EQ(Names(pair.a.snapshot()),
            (std::vector<std::string>{"Photos/Empty", "Photos/empty.bin", "Photos/mid.bin", "Photos/run.sh"}))
      << "names begin with the folder's name; the link is skipped";
  ASSERT_TRUE(pair.runUntil([&] { return Finished(pair.a, 4); }));

  const FileTransferStatus s = pair.a.status();
  EXPECT_EQ(s.doneCount, 4u);
  EXPECT_EQ(s.failedCount, 0u);
  // 70010 is 0 + 70000 + 10 bytes from the three files; the empty folder adds nothing.
  EXPECT_EQ(s.bytesSent, 70010u);
  EXPECT_EQ(pair.b.status().bytesReceived, 70010u);
  EXPECT_TRUE(fs::is_directory(dst / "Photos/Empty"));
  EXPECT_EQ(ReadBytes(dst / "Photos/empty.bin"), "");
  EXPECT_EQ(ReadBytes(dst / "Photos/mid.bin"), mid);
  EXPECT_EQ(ReadBytes(dst / "Photos/run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(Mtime(dst / "Photos/mid.bin"), 1500000000);
  EXPECT_EQ(Mtime(dst / "Photos/run.sh"), 1600000000);
  // The source mode was owner_all | group_read (0740), yet the file arrives as 0755, so the exact
  // mode is not kept; mid.bin gets no execute bit.
  EXPECT_EQ(Mode(dst / "Photos/run.sh"), 0755u);
  EXPECT_EQ(Mode(dst / "Photos/mid.bin") & 0111, 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "Photos/link")));
  // Once everything is finished no .part file remains anywhere under the destination.
  for (const auto& e : fs::recursive_directory_iterator(dst.path())) {
    EXPECT_NE(e.path().extension(), ".part") << e.path();
  }

  // The 70000-byte file in chunks of 32768, 32768 and 4464, then its end.
  std::vector<std::pair<uint64_t, size_t>> chunks;
  for (const SentMessage& m : pair.linkA.ofType(MessageType::FileData)) {
    FileData d;
    ASSERT_TRUE(DecodeFileData(m.bytes.data(), m.bytes.size(), d));
    // A length above 10 excludes run.sh's 10-byte chunk, leaving only mid.bin's chunks.
    if (d.length > 10) chunks.emplace_back(d.offset, d.length);
  }
  EXPECT_EQ(chunks, (std::vector<std::pair<uint64_t, size_t>>{{0, 32768}, {32768, 32768}, {65536, 4464}}));
  std::vector<uint64_t> ends;
  for (const SentMessage& m : pair.linkA.ofType(MessageType::FileEnd)) {
    FileEnd e;
    ASSERT_TRUE(DecodeFileEnd(m.bytes.data(), m.bytes.size(), e));
    ends.push_back(e.size);
  }
  // One FileEnd is sent per file, in send order (empty.bin, mid.bin, run.sh), each carrying that
  // file's size.
  EXPECT_EQ(ends, (std::vector<uint64_t>{0, 70000, 10}));

  // The empty folder goes Offered to Done, the files Offered, Active, Done.
  using S = TransferState;
  EXPECT_EQ(pair.eventsA.states(), (std::vector<S>{S::Offered, S::Done, S::Offered, S::Active, S::Done, S::Offered,
                                                   S::Active, S::Done, S::Offered, S::Active, S::Done}));
  EXPECT_EQ(pair.eventsB.states(), (std::vector<S>{S::Active, S::Done, S::Active, S::Done, S::Active, S::Done}))
      << "the receiver records no empty folder";
}

// Holding the receiver's replies exposes two separate limits on the sender: an estimate of the
// bytes waiting in the bulk queue, and a cap of 128 chunks that have not been acknowledged.
TEST_F(FileTransferPair, SixMebibytesCrossTheWindowUnderBothLimits) {
  const std::string big = Pattern(6 * 1048576 + 123, 7);
  WriteBytes(src / "big.bin", big);
  pair.start(Options(src / "unused"), Options(dst.path()));
  pair.announce();
  pair.a.sendFiles({src / "big.bin"});

  pair.a.runPass();  // offer
  pair.b.runPass();  // accept
  // b's messages to a are now recorded but not delivered, so a hears no progress.
  pair.linkB.hold = true;  // the receiver's progress waits
  pair.a.runPass();  // accepted: one pass of chunks
  // 24 chunks of 32768 bytes make 786432, the first total above 786431.
  EXPECT_EQ(pair.linkA.ofType(MessageType::FileData).size(), 24u)
      << "the bulk-queue estimate passes 786431 after 24 chunks";

  // However fast the queue drains, 128 unacknowledged chunks stop it.
  for (int i = 0; i < 20; ++i) {
    pair.now += 1000;
    pair.a.runPass();
  }
  EXPECT_EQ(pair.linkA.ofType(MessageType::FileData).size(), 128u);
  EXPECT_EQ(pair.a.status().activeDone, 0u);

  // A full queue holds it too.
  pair.linkA.pending = 786432;
  pair.linkB.hold = false;
  pair.b.runPass();
  pair.linkB.release();
  pair.a.runPass();
  EXPECT_EQ(pair.linkA.ofType(MessageType::FileData).size(), 128u);
  EXPECT_GT(pair.a.status().activeDone, 0u);

  pair.linkA.pending = 0;
  // With the queue reported empty again, the remaining chunks flow to the end.
  ASSERT_TRUE(pair.runUntil([&] { return Finished(pair.a, 1); }));
  EXPECT_EQ(pair.a.status().doneCount, 1u);
  EXPECT_EQ(ReadBytes(dst / "big.bin"), big);
}

// Each case uses a fresh Pair and changes one option on one side. The sender must then fail the
// file with exactly that text, so limits set on the receiver show up on the sender's side.
TEST_F(FileTransferPair, SenderSideRefusals) {
  WriteBytes(src / "f.bin", Pattern(5000));
  const struct {
    const char* text;
    std::function<void(FileTransferOptions& sender, FileTransferOptions& receiver)> set;
  } cases[] = {
      {"sending files is disabled on this side", [](auto& s, auto&) { s.sendEnabled = false; }},
      {"the other side does not accept files", [](auto&, auto& r) { r.acceptIncoming = false; }},
      {"the other side does not accept files", [](auto&, auto& r) { r.incomingDir.clear(); }},
      {"the file is larger than the other side allows", [](auto&, auto& r) { r.maxIncomingSize = 4999; }},
      {"the other side is busy with other transfers", [](auto&, auto& r) { r.maxIncoming = 0; }},
  };
  for (const auto& c : cases) {
    Pair p;
    FileTransferOptions sender = Options(src / "unused"), receiver = Options(dst.path());
    c.set(sender, receiver);
    p.start(sender, receiver);
    p.announce();
    p.a.sendFiles({src / "f.bin"});
    ASSERT_TRUE(p.runUntil([&] { return Finished(p.a, 1); }, 100)) << c.text;
    const FileTransferStatus s = p.a.status();
    EXPECT_EQ(s.last.state, TransferState::Failed) << c.text;
    EXPECT_EQ(s.last.message, c.text);
    EXPECT_EQ(s.failedCount, 1u);
  }
  // The limit itself is allowed.
  Pair p;
  FileTransferOptions receiver = Options(dst.path());
  receiver.maxIncomingSize = 5000;
  p.start(Options(src / "unused"), receiver);
  p.announce();
  p.a.sendFiles({src / "f.bin"});
  ASSERT_TRUE(p.runUntil([&] { return Finished(p.a, 1); }));
  EXPECT_EQ(p.a.status().doneCount, 1u);
}

// With linkA's peer cleared, a's messages reach nobody and no capabilities ever arrive.
TEST_F(FileTransferPair, ThreeSecondWaitForCapabilities) {
  pair.linkA.peer = nullptr;  // a peer without file transfer: nothing answers
  WriteBytes(src / "1", "a");
  WriteBytes(src / "2", "b");
  pair.start(Options(src / "unused"), Options(dst.path()));
  pair.a.sendFiles({src / "1", src / "2"});
  // Five passes of one second each, well past 3 s, fail nothing, because the wait only starts at
  // announce.
  pair.passes(5, 1000000);
  EXPECT_EQ(pair.a.status().queuedCount, 2u) << "nothing is offered before announce";

  pair.a.announce();
  const int64_t announcedAt = pair.now;
  // At exactly 3000000 µs after announce the file still waits, and one microsecond later it fails;
  // the wait must exceed 3 s.
  pair.now = announcedAt + 3000000;
  pair.a.runPass();
  EXPECT_EQ(pair.a.status().failedCount, 0u) << "exactly 3 s is not yet too long";
  pair.now += 1;
  pair.a.runPass();
  FileTransferStatus s = pair.a.status();
  EXPECT_EQ(s.failedCount, 1u);
  EXPECT_EQ(s.last.message, "the other side does not support file transfer (it needs Kestrix 1.21 or newer)");
  pair.a.runPass();
  EXPECT_EQ(pair.a.status().failedCount, 2u) << "each later one fails at once";
  // No offer is ever sent to a peer that has not declared its capabilities.
  EXPECT_TRUE(pair.linkA.ofType(MessageType::FileOffer).empty());
}

TEST_F(FileTransferPair, ChannelMessagesBeforeAndAfterStart) {
  const std::vector<uint8_t> caps = EncodeFileCapabilities(FileCapabilities{});
  const std::vector<uint8_t> cancel = EncodeFileCancel(FileCancel{1, TransferReason::Cancelled});
  // Before start, channel 2 messages are claimed, while channel 0 and 1 messages are not.
  EXPECT_TRUE(pair.b.onChannelMessage(2, cancel.data(), cancel.size()));
  EXPECT_FALSE(pair.b.onChannelMessage(0, caps.data(), caps.size()));
  EXPECT_FALSE(pair.b.onChannelMessage(1, cancel.data(), cancel.size()));
  EXPECT_FALSE(pair.b.status().peerKnown);

  pair.start(Options(src / "unused"), Options(dst.path()));
  const std::vector<uint8_t> truncated(caps.begin(), caps.end() - 1);
  // After start, channel 0 claims only capabilities messages, even malformed ones, which are
  // ignored; other types and empty messages are left for other handlers.
  EXPECT_TRUE(pair.b.onChannelMessage(0, truncated.data(), truncated.size())) << "a malformed 70 is still ours";
  EXPECT_FALSE(pair.b.status().peerKnown);
  const uint8_t other[] = {20};
  EXPECT_FALSE(pair.b.onChannelMessage(0, other, 1));
  EXPECT_FALSE(pair.b.onChannelMessage(0, nullptr, 0));
  EXPECT_TRUE(pair.b.onChannelMessage(2, other, 1)) << "everything on channel 2 is ours";

  FileCapabilities refuses;
  refuses.accepts = false;
  const std::vector<uint8_t> no = EncodeFileCapabilities(refuses);
  EXPECT_TRUE(pair.b.onChannelMessage(0, no.data(), no.size()));
  EXPECT_TRUE(pair.b.status().peerKnown);
  EXPECT_FALSE(pair.b.status().peerAccepts);

  // announce sends our capabilities once; again only after a failed send.
  pair.linkA.up = false;
  pair.a.announce();
  pair.linkA.up = true;
  pair.a.announce();
  pair.a.announce();
  const auto sent = pair.linkA.ofType(MessageType::FileCapabilities);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].channel, 0);
  FileCapabilities got;
  ASSERT_TRUE(DecodeFileCapabilities(sent[0].bytes.data(), sent[0].bytes.size(), got));
  // The encoded capabilities follow a's options: accepting, with maxIncoming 4 from Options().
  EXPECT_EQ(got, (FileCapabilities{true, 4, 0}));
  // A second start is refused while the first is running.
  EXPECT_FALSE(pair.a.start(&pair.linkA, Role::Host, Options(dst.path()), nullptr)) << "already running";
}

TEST_F(FileTransferPair, IdsPerSideAndExistingTargetsGetNumberedNames) {
  for (const char* n : {"x", "y", "report.txt"}) WriteBytes(src / n, n);
  WriteBytes(dst / "report.txt", "old");
  WriteBytes(dst / "x.part", "stale part of a crash");
  // Both ends receive into dst, so incoming files land next to the files placed there earlier.
  pair.start(Options(dst.path()), Options(dst.path()));
  pair.announce();
  pair.a.sendFiles({src / "x", src / "y", src / "report.txt"});
  pair.b.sendFiles({src / "y"});
  ASSERT_TRUE(pair.runUntil([&] { return Finished(pair.a, 4) && Finished(pair.b, 4); }));

  std::vector<uint32_t> hostIds, viewerIds;
  for (const TransferInfo& i : pair.a.snapshot()) (i.outgoing ? hostIds : viewerIds).push_back(i.id);
  // The host numbers its outgoing transfers with the top bit set and the viewer counts from 1, so
  // ids from the two sides never collide.
  EXPECT_EQ(hostIds, (std::vector<uint32_t>{0x80000001u, 0x80000002u, 0x80000003u}));
  EXPECT_EQ(viewerIds, (std::vector<uint32_t>{1}));

  EXPECT_EQ(ReadBytes(dst / "report.txt"), "old") << "never overwritten";
  // A taken name gets " (2)" before its extension. An existing x.part also makes "x" count as
  // taken, so x arrives as "x (2)".
  EXPECT_EQ(ReadBytes(dst / "report (2).txt"), "report.txt");
  EXPECT_EQ(ReadBytes(dst / "x.part"), "stale part of a crash") << "a .part file is never reused or deleted";
  EXPECT_EQ(ReadBytes(dst / "x (2)"), "x");
  EXPECT_EQ(ReadBytes(dst / "y"), "y");
  EXPECT_EQ(ReadBytes(dst / "y (2)"), "y");
  std::vector<fs::path> targets;
  for (const TransferInfo& i : pair.b.snapshot()) {
    if (!i.outgoing) targets.push_back(i.path);
  }
  // Index 1, the y that b receives, is not checked here.
  EXPECT_EQ(targets[0], dst / "x (2)") << "the receiver reports the final target";
  EXPECT_EQ(targets[2], dst / "report (2).txt");
}

// Both ends send a 2 MB file so that a has one outgoing and one incoming transfer active at once,
// with q1 and q2 queued behind its outgoing one.
TEST_F(FileTransferPair, CancelAllEndsBothDirectionsWithAnEventEach) {
  WriteBytes(src / "big", Pattern(2000000));
  WriteBytes(src / "q1", "1");
  WriteBytes(src / "q2", "2");
  pair.start(Options(dst / "a-in"), Options(dst / "b-in"));
  pair.announce();
  pair.a.sendFiles({src / "big", src / "q1", src / "q2"});
  pair.b.sendFiles({src / "big"});
  pair.passes(3);
  ASSERT_EQ(pair.a.status().activeCount, 2u) << "one outgoing and one incoming";
  // The active transfer, the queued ones in order, then the incoming ones.
  std::vector<std::string> order;
  for (const TransferInfo& i : pair.a.snapshot()) order.push_back((i.outgoing ? "out " : "in ") + i.name);
  EXPECT_EQ(order, (std::vector<std::string>{"out big", "out q1", "out q2", "in big"}));
  EXPECT_EQ(pair.a.status().queuedCount, 2u);

  pair.eventsA.list.clear();
  // Each transfer gets one Cancelled event with the message "cancelled", outgoing ones first. Only
  // the two active ones send a FileCancel. The queued ones keep zero start and end times.
  pair.a.cancelAll();
  pair.passes(2);
  std::vector<std::pair<bool, TransferState>> ended;
  for (const TransferInfo& i : pair.eventsA.list) {
    ended.emplace_back(i.outgoing, i.state);
    EXPECT_EQ(i.message, "cancelled");
  }
  using S = TransferState;
  EXPECT_EQ(ended, (std::vector<std::pair<bool, S>>{
                       {true, S::Cancelled}, {true, S::Cancelled}, {true, S::Cancelled}, {false, S::Cancelled}}));
  EXPECT_EQ(pair.eventsA.list[1].startedUs, 0) << "queued ones never started";
  EXPECT_EQ(pair.eventsA.list[1].endedUs, 0);

  order.clear();
  for (const TransferInfo& i : pair.a.snapshot()) order.push_back((i.outgoing ? "out " : "in ") + i.name);
  // Cancelling leaves the snapshot order unchanged.
  EXPECT_EQ(order, (std::vector<std::string>{"out big", "out q1", "out q2", "in big"})) << "history, oldest first";

  FileTransferStatus b = pair.b.status();
  // b counts both cancelled transfers as failed and sees the other side's message.
  EXPECT_EQ(b.failedCount, 2u);
  EXPECT_EQ(b.activeCount, 0u);
  for (const TransferInfo& i : pair.b.snapshot()) EXPECT_EQ(i.message, "cancelled by the other side");
  for (const SentMessage& m : pair.linkA.ofType(MessageType::FileCancel)) {
    FileCancel c;
    ASSERT_TRUE(DecodeFileCancel(m.bytes.data(), m.bytes.size(), c));
    EXPECT_EQ(c.reason, TransferReason::Cancelled);
  }
  EXPECT_EQ(pair.linkA.ofType(MessageType::FileCancel).size(), 2u) << "none for the queued ones";
  // No .part file remains on either side after cancelling.
  EXPECT_FALSE(fs::exists(dst / "a-in/big.part"));
  EXPECT_FALSE(fs::exists(dst / "b-in/big.part"));
}

// With sending disabled, each of the 51 files fails at once. The history keeps only the newest 50,
// dropping f100, while failedCount and last still reflect all 51. The rate stays 0 until there are
// two samples.
TEST_F(FileTransferPair, HistoryKeepsTheNewestFiftyAndRateNeedsTwoSamples) {
  FileTransferOptions sender = Options(src / "unused");
  sender.sendEnabled = false;
  pair.start(sender, Options(dst.path()));
  EXPECT_EQ(pair.a.status().rateBps, 0);
  pair.a.runPass();
  EXPECT_EQ(pair.a.status().rateBps, 0) << "one sample gives 0";

  std::vector<fs::path> files;
  for (int i = 0; i < 51; ++i) {
    files.push_back(src / ("f" + std::to_string(100 + i)));
    WriteBytes(files.back(), "x");
  }
  pair.a.sendFiles(files);
  pair.passes(60);
  const std::vector<TransferInfo> snap = pair.a.snapshot();
  ASSERT_EQ(snap.size(), 50u);
  EXPECT_EQ(snap.front().name, "f101");
  EXPECT_EQ(snap.back().name, "f150");
  const FileTransferStatus s = pair.a.status();
  EXPECT_EQ(s.failedCount, 51u);
  EXPECT_TRUE(s.hasLast);
  EXPECT_EQ(s.last.name, "f150");
}

// The clock moves 100 ms per pass. 1000000 bytes is 8 Mbit, so even if everything moved in one
// pass the rate could not exceed 8 Mbit per 0.1 s, which is 80 Mbit/s.
TEST_F(FileTransferPair, RateCountsAcknowledgedBytesOverTheWindow) {
  WriteBytes(src / "f", Pattern(1000000));
  pair.start(Options(src / "unused"), Options(dst.path()));
  pair.announce();
  pair.a.sendFiles({src / "f"});
  ASSERT_TRUE(pair.runUntil([&] { return Finished(pair.a, 1); }, 1000, 100000));
  const double rate = pair.a.status().rateBps;
  EXPECT_GT(rate, 0);
  // 8 Mbit moved in a few passes of 100 ms: no more than 8 Mbit per 100 ms.
  EXPECT_LE(rate, 8000000.0 * 10);
  pair.passes(30, 100000);
  // Thirty more passes, 3 s in all, bring the rate back to 0, so the sample window is shorter than
  // that.
  EXPECT_EQ(pair.a.status().rateBps, 0) << "the window slid past the transfer";
}

}  // namespace
}  // namespace kx::stream
