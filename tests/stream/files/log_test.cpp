// The "file transfer: " log lines, read from standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "base/log.h"
#include "file_transfer_harness.h"
#include "stream/files/file_transfer.h"

namespace kx::stream {
namespace {

using namespace testing;

// Three exchanges on one pair: a sends f.txt to b, both sides get a forged offer, then b sends
// f.txt to a, which refuses files.
TEST(FileTransferLog, Lines) {
  TempDir src, dst, logs;
  WriteBytes(src / "f.txt", "hello");
  // Standard error goes to logs/err.txt, which is read only after the inner block has destroyed
  // the pair.
  CaptureStderr capture(logs / "err.txt");
  {
    Pair pair;
    FileTransferOptions receiver = Options(dst.path());
    // Ten bytes let the 5-byte f.txt through but not the forged offer's 11.
    receiver.maxIncomingSize = 10;
    FileTransferOptions sender = Options(src / "in");
    // This gives the 'peer refuses' line and makes b's final send fail with 0 B.
    sender.acceptIncoming = false;
    pair.start(sender, receiver);
    pair.announce();
    pair.a.sendFiles({src / "f.txt"});
    ASSERT_TRUE(pair.runUntil([&] { return Finished(pair.a, 1); }));
    // A forged name, refused by b as too large and by a because it takes no
    // files: both refusals come before the name is cleaned.
    const std::vector<uint8_t> evil =
        EncodeFileOffer(FileOffer{9, 11, 0, OfferFlags::None, "x\n2026-01-01 [INFO ] forged"});
    // The offer has id 9 and size 11 and goes in on channel 2 with the other transfer messages;
    // each side handles it in one pass.
    pair.b.onChannelMessage(2, evil.data(), evil.size());
    pair.b.runPass();
    pair.a.onChannelMessage(2, evil.data(), evil.size());
    pair.a.runPass();
    pair.b.sendFiles({src / "f.txt"});
    ASSERT_TRUE(pair.runUntil([&] { return Finished(pair.b, 2); }));
  }
  const std::string text = capture.text();
  const std::string lines[] = {
      "[INFO ] file transfer: ready, incoming '" + (src / "in").string() + "' (refused), outbox ''\n",
      "[INFO ] file transfer: ready, incoming '" + dst.path().string() + "', outbox ''\n",
      "[INFO ] file transfer: peer accepts incoming files\n",
      "[INFO ] file transfer: peer refuses incoming files\n",
      "[INFO ] file transfer: receiving 'f.txt' (5 B) -> '" + (dst / "f.txt").string() + "'\n",
      "[INFO ] file transfer: received 'f.txt' done (5 B)\n",
      "[INFO ] file transfer: sent 'f.txt' done (5 B)\n",
      "[WARN ] file transfer: offer 'x\\x0A2026-01-01 [INFO ] forged' (11 B) rejected: "
      "the file is larger than the other side allows\n",
      "[WARN ] file transfer: offer 'x\\x0A2026-01-01 [INFO ] forged' (11 B) rejected: "
      "the other side does not accept files\n",
      "[INFO ] file transfer: sent 'f.txt' failed (0 B: the other side does not accept files)\n",
  };
  // Only presence is checked, not order; a miss prints the expected line and the whole capture.
  for (const std::string& line : lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // The name's newline must appear only as the escape \x0A, so no log line starts with the forged
  // text.
  EXPECT_EQ(text.find("\n2026-01-01 [INFO ] forged"), std::string::npos);
}

}  // namespace
}  // namespace kx::stream
