// One FileTransfer against a raw peer: the test writes messages 70 to 78 by
// hand and reads what the transfer sends back.
#include <gtest/gtest.h>

#include <cstring>

#include "file_transfer_harness.h"
#include "stream/files/file_transfer.h"

namespace kx::stream {
namespace {

using namespace testing;

constexpr uint32_t kPeerId = 0x80000007u;  // a host's id, seen by a viewer

// This fixture drives one FileTransfer in Manual worker mode over a FakeLink that records what it
// sends. The clock is the member now, read through a lambda, so tests move time by hand. Transfer
// messages are injected on channel 2 and the peer's capabilities on channel 0.
class RawPeer : public ::testing::Test {
 protected:
  // ASSERT_TRUE inside this helper only returns from the helper; the calling test goes on.
  void start(const FileTransferOptions& options, Role role = Role::Viewer) {
    ASSERT_TRUE(ft.start(&link, role, options, events.callback()));
  }
  void inject(const std::vector<uint8_t>& m) { ft.onChannelMessage(2, m.data(), m.size()); }
  // The clock moves before runPass, so each pass sees the new time; pass(0) runs a pass without
  // moving the clock.
  void pass(int64_t stepUs = 1000) {
    now += stepUs;
    ft.runPass();
  }
  void offer(uint32_t id, uint64_t size, const std::string& name, OfferFlags flags = OfferFlags::None,
             uint64_t mtime = 0) {
    inject(EncodeFileOffer(FileOffer{id, size, mtime, flags, name}));
  }
  // d.data points into bytes, which is still alive when EncodeFileData reads it.
  void data(uint32_t id, uint64_t offset, const std::string& bytes) {
    FileData d;
    d.id = id;
    d.offset = offset;
    d.data = reinterpret_cast<const uint8_t*>(bytes.data());
    d.length = bytes.size();
    inject(EncodeFileData(d));
  }
  // Delivers the peer's capabilities on channel 0 and then calls announce(); the sending tests do
  // this before sendFiles.
  void announceWithPeer(const FileCapabilities& caps = FileCapabilities{}) {
    const std::vector<uint8_t> m = EncodeFileCapabilities(caps);
    ft.onChannelMessage(0, m.data(), m.size());
    ft.announce();
  }
  template <typename T, typename Decode>
  std::vector<T> sentAs(MessageType type, Decode decode) {
    std::vector<T> out;
    for (const SentMessage& m : link.ofType(type)) {
      T v;
      EXPECT_TRUE(decode(m.bytes.data(), m.bytes.size(), v));
      out.push_back(v);
    }
    return out;
  }
  std::vector<FileReject> rejects() { return sentAs<FileReject>(MessageType::FileReject, DecodeFileReject); }
  std::vector<FileResult> results() { return sentAs<FileResult>(MessageType::FileResult, DecodeFileResult); }
  std::vector<FileCancel> cancels() { return sentAs<FileCancel>(MessageType::FileCancel, DecodeFileCancel); }
  std::vector<FileProgress> progress() {
    return sentAs<FileProgress>(MessageType::FileProgress, DecodeFileProgress);
  }
  std::vector<FileData> chunks() {
    std::vector<FileData> out;
    for (const SentMessage& m : link.ofType(MessageType::FileData)) {
      FileData d;
      EXPECT_TRUE(DecodeFileData(m.bytes.data(), m.bytes.size(), d));
      d.data = nullptr;  // the message bytes are not kept
      out.push_back(d);
    }
    return out;
  }

  TempDir dir;
  // Fake time starts at 5 s, in microseconds.
  int64_t now = 5000000;
  FakeLink link;
  Events events;
  FileTransfer ft{[this] { return now; }, FileTransfer::WorkerMode::Manual};
};

// ---- Receiving ----

TEST_F(RawPeer, OfferRefusalsCarryTheirReasons) {
  // Each case gets its own FakeLink and FileTransfer with no event callback, so one refusal cannot
  // affect the next; every offer is 100 bytes under kPeerId.
  const struct {
    const char* why;
    std::function<void(FileTransferOptions&)> set;
    std::string name;
    TransferReason reason;
  } cases[] = {
      {"not accepting", [](auto& o) { o.acceptIncoming = false; }, "a", TransferReason::NotAccepted},
      {"no folder", [](auto& o) { o.incomingDir.clear(); }, "a", TransferReason::NotAccepted},
      {"no slot", [](auto& o) { o.maxIncoming = 0; }, "a", TransferReason::Busy},
      {"too large", [](auto& o) { o.maxIncomingSize = 99; }, "a", TransferReason::TooLarge},
      {"name", [](auto&) {}, "x/../y", TransferReason::NameRefused},
      {"folder is a file", [this](auto& o) { o.incomingDir = dir / "file"; }, "a", TransferReason::WriteFailed},
      {"parent is a file", [](auto&) {}, "file/a", TransferReason::WriteFailed},
  };
  // A regular file at dir/file makes the 'folder is a file' and 'parent is a file' cases fail on
  // write; the last check shows that the refusals left its content untouched.
  WriteBytes(dir / "file", "x");
  for (const auto& c : cases) {
    FakeLink l;
    FileTransfer f([this] { return now; }, FileTransfer::WorkerMode::Manual);
    FileTransferOptions o = Options(dir.path());
    c.set(o);
    ASSERT_TRUE(f.start(&l, Role::Viewer, o, nullptr));
    const std::vector<uint8_t> m = EncodeFileOffer(FileOffer{kPeerId, 100, 0, OfferFlags::None, c.name});
    f.onChannelMessage(2, m.data(), m.size());
    f.runPass();
    const auto sent = l.ofType(MessageType::FileReject);
    ASSERT_EQ(sent.size(), 1u) << c.why;
    FileReject r;
    ASSERT_TRUE(DecodeFileReject(sent[0].bytes.data(), sent[0].bytes.size(), r));
    EXPECT_EQ(r, (FileReject{kPeerId, c.reason})) << c.why;
    EXPECT_EQ(f.snapshot().size(), 0u) << c.why << ": a refusal records nothing";
  }
  EXPECT_EQ(ReadBytes(dir / "file"), "x");
}

// With two incoming slots, ids 1 and 2 are accepted and id 3 is refused as busy. A second offer of
// id 1 while it runs gets no answer and creates no file. Incoming data goes to the offered name
// plus '.part'.
TEST_F(RawPeer, BusyAndRepeatedOffers) {
  FileTransferOptions o = Options(dir.path());
  o.maxIncoming = 2;
  start(o);
  offer(1, 10, "a");
  offer(1, 10, "a-again");  // the same id while it runs: ignored
  offer(2, 10, "b");
  offer(3, 10, "c");
  pass();
  EXPECT_EQ(link.ofType(MessageType::FileAccept).size(), 2u);
  EXPECT_EQ(rejects(), (std::vector<FileReject>{{3, TransferReason::Busy}}));
  EXPECT_TRUE(fs::exists(dir / "a.part"));
  EXPECT_FALSE(fs::exists(dir / "a-again.part"));
}

TEST_F(RawPeer, OutOfOrderDataCancelsWithReasonSeven) {
  start(Options(dir.path()));
  // After 3 bytes at offset 0, the next chunk must start at 3. Offset 5 leaves a gap, offset 0
  // repeats, and 8 bytes at offset 3 would reach 11 of the 10 offered. Each round uses a new id
  // and clears the link, so cancels() sees only that round.
  const struct {
    const char* why;
    uint64_t offset;
    std::string bytes;
  } cases[] = {
      {"a gap", 5, "x"},
      {"a repeat", 0, "x"},
      {"past the offered size", 3, "xxxxxxxx"},
  };
  uint32_t id = 10;
  for (const auto& c : cases) {
    link.sent.clear();
    offer(id, 10, "f");
    data(id, 0, "abc");
    data(id, c.offset, c.bytes);
    pass();
    EXPECT_EQ(cancels(), (std::vector<FileCancel>{{id, TransferReason::SizeMismatch}})) << c.why;
    const FileTransferStatus s = ft.status();
    EXPECT_EQ(s.last.message, "data arrived out of order") << c.why;
    EXPECT_EQ(s.last.state, TransferState::Failed);
    EXPECT_FALSE(fs::exists(dir / "f.part")) << c.why;
    ++id;
  }
}

TEST_F(RawPeer, EndMustMatchWhatArrived) {
  start(Options(dir.path()));
  // Three bytes arrive each round, and the end count must equal both what arrived and the offer:
  // 4/3 matches only what arrived, and 3/2 matches neither. A mismatch is answered with a failed
  // result, not a cancel, and even a good result is expected to carry WriteFailed in its reason
  // field.
  const struct {
    uint64_t offered, endCount;
    bool ok;
  } cases[] = {
      {4, 3, false},  // one byte short of the offer
      {3, 2, false},  // end count below what arrived
      {3, 3, true},
  };
  uint32_t id = 20;
  for (const auto& c : cases) {
    link.sent.clear();
    offer(id, c.offered, "e");
    data(id, 0, "abc");
    inject(EncodeFileEnd(FileEnd{id, c.endCount}));
    pass();
    const auto r = results();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].ok, c.ok);
    EXPECT_EQ(r[0].reason, c.ok ? TransferReason::WriteFailed : TransferReason::SizeMismatch);
    EXPECT_EQ(ft.status().last.message, c.ok ? "" : "size mismatch");
    EXPECT_TRUE(cancels().empty());
    ++id;
  }
  // Only the third round turns e.part into e.
  EXPECT_EQ(ReadBytes(dir / "e"), "abc");
  EXPECT_FALSE(fs::exists(dir / "e.part"));
}

TEST_F(RawPeer, CancelFromTheSenderRemovesThePart) {
  start(Options(dir.path()));
  offer(kPeerId, 10, "c");
  data(kPeerId, 0, "abc");
  pass();
  ASSERT_TRUE(fs::exists(dir / "c.part"));
  // A viewer reads bit 31 as the host's id: a cancel of an incoming file.
  inject(EncodeFileCancel(FileCancel{kPeerId, TransferReason::SizeMismatch}));
  pass();
  EXPECT_FALSE(fs::exists(dir / "c.part"));
  EXPECT_EQ(ft.status().last.state, TransferState::Cancelled);
  EXPECT_EQ(ft.status().last.message, "cancelled by the other side");
  EXPECT_TRUE(cancels().empty()) << "nobody answers a cancel";
}

TEST_F(RawPeer, EmptyFolderOfferAnswersAtOnce) {
  start(Options(dir.path()));
  fs::create_directories(dir / "exists");
  WriteBytes(dir / "plain", "x");
  offer(1, 0, "new/deep", OfferFlags::EmptyDirectory);
  offer(2, 0, "exists", OfferFlags::EmptyDirectory);
  offer(3, 0, "plain", OfferFlags::EmptyDirectory);
  pass();
  // Empty-folder offers are answered with results in the same pass. A new nested path is created,
  // an existing folder counts as success, and a regular file at the name fails.
  EXPECT_EQ(results(), (std::vector<FileResult>{{1, true, TransferReason::WriteFailed},
                                                {2, true, TransferReason::WriteFailed},
                                                {3, false, TransferReason::WriteFailed}}));
  EXPECT_TRUE(fs::is_directory(dir / "new/deep"));
  EXPECT_TRUE(events.list.empty()) << "no event, no record";
  EXPECT_EQ(ft.status().doneCount, 0u);
}

// A 20-chunk offer gets 17 full chunks before one pass. pass(0) keeps the clock still, so only the
// chunk rule applies: reports come at 8 × 32768 = 262144 and 16 × 32768 = 524288, and the 17th
// chunk waits.
TEST_F(RawPeer, ProgressAfterEightFullChunksOrAHundredMilliseconds) {
  start(Options(dir.path()));
  offer(1, 20 * 32768, "p");
  pass();
  const std::string chunk = Pattern(32768);
  for (int i = 0; i < 17; ++i) data(1, static_cast<uint64_t>(i) * 32768, chunk);
  pass(0);
  std::vector<uint64_t> got;
  for (const FileProgress& p : progress()) got.push_back(p.received);
  EXPECT_EQ(got, (std::vector<uint64_t>{262144, 524288})) << "every 8 chunks within one pass";

  // 99999 µs later there is no report; at 100000 µs a third report gives all 17 × 32768 = 557056
  // bytes.
  now += 99999;
  ft.runPass();
  EXPECT_EQ(progress().size(), 2u) << "99999 us is not yet more than 100 ms";
  now += 1;
  ft.runPass();
  ASSERT_EQ(progress().size(), 3u);
  EXPECT_EQ(progress().back().received, 17u * 32768);
  now += 200000;
  ft.runPass();
  EXPECT_EQ(progress().size(), 3u) << "nothing new, no report";
}

TEST_F(RawPeer, APeerIgnoringTheWindowIsBoundedAndCancelled) {
  start(Options(dir.path()));
  const uint64_t size = 48ull * 1048576;
  offer(1, size, "flood");
  pass();
  const std::string chunk = Pattern(32768);
  uint64_t offset = 0;
  // The peer pushes 24 MiB of the 48 MiB offer before the transfer runs. The cancel for id 2,
  // which matches no transfer, and the offer of id 3 still get through, so two accepts go out in
  // all.
  for (; offset < size / 2; offset += chunk.size()) data(1, offset, chunk);  // 24 MiB before any pass
  inject(EncodeFileCancel(FileCancel{2, TransferReason::Cancelled}));  // control messages still queue
  offer(3, 1, "small");
  pass();
  EXPECT_LT(ft.status().bytesReceived, 16u * 1048576) << "chunks past the 16 MiB queue were dropped";
  EXPECT_EQ(link.ofType(MessageType::FileAccept).size(), 2u);
  EXPECT_TRUE(cancels().empty());
  // This chunk no longer follows what was written, so the transfer is cancelled as out of order
  // and its .part removed.
  data(1, offset, chunk);  // the peer goes on where it thinks it is
  pass();
  EXPECT_EQ(cancels(), (std::vector<FileCancel>{{1, TransferReason::SizeMismatch}}));
  EXPECT_FALSE(fs::exists(dir / "flood.part"));
}

// ---- Sending ----

class RawPeerSender : public RawPeer {
 protected:
  // Sets up a host with a 4000-byte source file and the peer's capabilities known; the first pass
  // sends the offer, and the replies address it as kId.
  void SetUp() override {
    file = dir / "src.bin";
    content = Pattern(4000);
    WriteBytes(file, content);
    start(Options(dir / "in"), Role::Host);
    announceWithPeer();
    ft.sendFiles({file});
    pass();  // the offer
    ASSERT_EQ(link.ofType(MessageType::FileOffer).size(), 1u);
  }
  static constexpr uint32_t kId = 0x80000001u;
  fs::path file;
  std::string content;
};

TEST_F(RawPeerSender, ResumesFromTheAcceptedOffset) {
  // Accepting at 1000 makes the sender send only bytes 1000 to 4000, here one 3000-byte chunk.
  // done starts at the accepted offset, and the state is Finishing once everything is sent.
  inject(EncodeFileAccept(FileAccept{kId, 1000}));
  pass();
  const auto c = chunks();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].offset, 1000u);
  EXPECT_EQ(c[0].length, 3000u);
  EXPECT_EQ(ft.snapshot()[0].done, 1000u);
  EXPECT_EQ(ft.snapshot()[0].state, TransferState::Finishing);

  // Progress outside (acked, sent] is ignored.
  for (uint64_t bad : {0ull, 1000ull, 4001ull}) inject(EncodeFileProgress(FileProgress{kId, bad}));
  pass();
  EXPECT_EQ(ft.snapshot()[0].done, 1000u);
  inject(EncodeFileProgress(FileProgress{kId, 4000}));
  pass();
  EXPECT_EQ(ft.snapshot()[0].done, 4000u);
  inject(EncodeFileResult(FileResult{kId, true, TransferReason::WriteFailed}));
  pass();
  EXPECT_EQ(ft.status().last.state, TransferState::Done);
}

TEST_F(RawPeerSender, AnswersEndTheTransfer) {
  // Each answer ends the pending offer. Only the accept past the end (4001 of 4000 bytes) also
  // makes the sender send a cancel. After each round sendFiles makes a new offer with an id one
  // higher, and the next round's patched id matches it.
  const struct {
    std::vector<uint8_t> answer;
    TransferState state;
    const char* message;
    bool cancelSent;
  } cases[] = {
      {EncodeFileAccept(FileAccept{kId, 4001}), TransferState::Failed,
       "the other side asked to resume past the end", true},
      {EncodeFileReject(FileReject{kId, TransferReason::NameRefused}), TransferState::Failed,
       "the other side refused the file name", false},
      {EncodeFileResult(FileResult{kId, false, TransferReason::SizeMismatch}), TransferState::Failed, "size mismatch",
       false},
      {EncodeFileCancel(FileCancel{kId, TransferReason::WriteFailed}), TransferState::Cancelled,
       "cancelled by the other side", false},
  };
  uint32_t id = kId;
  for (const auto& c : cases) {
    std::vector<uint8_t> answer = c.answer;
    std::memcpy(answer.data() + 1, &id, 4);  // this round's id, little-endian
    link.sent.clear();
    inject(answer);
    pass();
    const FileTransferStatus s = ft.status();
    EXPECT_EQ(s.last.state, c.state) << c.message;
    EXPECT_EQ(s.last.message, c.message);
    EXPECT_EQ(cancels().size(), c.cancelSent ? 1u : 0u) << c.message;
    ft.sendFiles({file});
    pass();
    ++id;
  }
  // An answer for another id changes nothing.
  inject(EncodeFileReject(FileReject{id + 5, TransferReason::Busy}));
  pass();
  EXPECT_EQ(ft.snapshot()[0].state, TransferState::Offered);
}

TEST_F(RawPeerSender, AFileThatShrinksFailsAndTellsThePeer) {
  // The file shrinks to 100 bytes after an offer of 4000, so reading runs short; the sender fails
  // and cancels with reason Cancelled.
  WriteBytes(file, content.substr(0, 100));
  inject(EncodeFileAccept(FileAccept{kId, 0}));
  pass();
  const FileTransferStatus s = ft.status();
  EXPECT_EQ(s.last.message, "read error (the file changed or vanished while sending)");
  EXPECT_EQ(cancels(), (std::vector<FileCancel>{{kId, TransferReason::Cancelled}}));
}

TEST_F(RawPeerSender, ACancelWithAViewerIdIsNotOurs) {
  // A host reads an id without bit 31 as the viewer's: a cancel of an
  // incoming transfer, which does not exist, so the offer stays.
  inject(EncodeFileCancel(FileCancel{kId & 0x7FFFFFFFu, TransferReason::Cancelled}));
  pass();
  EXPECT_EQ(ft.snapshot()[0].state, TransferState::Offered);
}

TEST_F(RawPeerSender, StopCancelsEverythingWithoutCallbacks) {
  // Two incoming transfers join the pending outgoing offer. stop must cancel all three, remove
  // both .part files, fire no event, and leave each record with 'the session ended'.
  offer(5, 100, "in1");
  offer(6, 100, "in2");
  pass();
  ASSERT_TRUE(fs::exists(dir / "in/in1.part"));
  ASSERT_TRUE(fs::exists(dir / "in/in2.part"));
  events.list.clear();
  link.sent.clear();
  ft.stop();
  EXPECT_EQ(cancels(), (std::vector<FileCancel>{{kId, TransferReason::Cancelled},
                                               {5, TransferReason::Cancelled},
                                               {6, TransferReason::Cancelled}}));
  EXPECT_FALSE(fs::exists(dir / "in/in1.part"));
  EXPECT_FALSE(fs::exists(dir / "in/in2.part"));
  EXPECT_TRUE(events.list.empty());
  const std::vector<TransferInfo> snap = ft.snapshot();
  ASSERT_EQ(snap.size(), 3u);
  for (const TransferInfo& i : snap) EXPECT_EQ(i.message, "the session ended");
  ft.stop();  // twice is fine
}

TEST_F(RawPeerSender, AFailedSendEndsTheTransfer) {
  inject(EncodeFileAccept(FileAccept{kId, 0}));
  // With the link down, the sends of this pass fail, and that ends the transfer.
  link.up = false;
  pass();
  EXPECT_EQ(ft.status().last.message, "the session is closed");
}

}  // namespace
}  // namespace kx::stream
