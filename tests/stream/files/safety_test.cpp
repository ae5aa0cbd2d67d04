// File transfer on a hostile or failing file system: links planted in the
// download folder, files swapped or removed before they are sent, folders
// the sender may not read, and a full disk. CI runs as root, so the
// permission cases run in a forked child that drops its uid or lowers its
// file-size limit.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "file_transfer_harness.h"
#include "stream/files/file_transfer.h"

namespace kx::stream {
namespace {

using namespace testing;

// Exit code a child returns when the kernel refuses its set-up (uid drop or file-size limit); each
// test turns it into GTEST_SKIP instead of a failure, so it must differ from the tests' own
// failure codes 1 to 6.
constexpr int kChildSkipped = 77;
// Wall-clock limit for one child; past it the parent kills the child and reports -1, so a hung
// transfer fails the test instead of blocking the run.
constexpr auto kChildLimit = std::chrono::seconds(60);

// Runs `body` in a forked child (before any thread of this test starts) and
// returns its exit status; kChildSkipped means the kernel refused the set-up.
int RunInChild(const std::function<int()>& body) {
  // Flushes every stdio stream before forking so text still buffered in the parent is not copied
  // into the child and printed twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  // The child leaves through _exit with the body's result, so the copies of the caller's TempDir
  // objects and gtest's state are never destroyed or flushed in the child; only the parent removes
  // the folders.
  if (pid == 0) _exit(body());
  // A failed fork gives -1, which equals neither 0 nor kChildSkipped, so the caller's EXPECT_EQ
  // fails.
  if (pid < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
  int status = 0;
  // Polls with WNOHANG every 5 ms instead of a blocking wait, so the deadline can still be checked
  // while the child runs.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child so it does not stay behind as a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child ended by a signal also yields -1; otherwise the exit code comes back as 0 to 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns the first uid from 54321 upward that has no passwd entry, so the child runs as nobody
// known to the system; 0 means none was found, and callers skip on 0 because uid 0 is root and
// would drop nothing.
uid_t UnusedUid() {
  for (uid_t uid = 54321; uid < 60000; ++uid) {
    if (getpwuid(uid) == nullptr) return uid;
  }
  return 0;
}

TEST(TransferSafety, ASourceSwappedOrRemovedBeforeTheOfferIsNotOpened) {
  TempDir src, dst;
  WriteBytes(src / "outside", "secret");
  const struct {
    const char* why;
    std::function<void(const fs::path&)> swap;
  } cases[] = {
      {"removed", [](const fs::path& p) { fs::remove(p); }},
      {"a link", [&](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(src / "outside", p);
       }},
      {"a pipe that would block", [](const fs::path& p) {
         fs::remove(p);
         // Opening a FIFO for reading with no writer blocks, so the pass limit below is only
         // reached if the sender does not wait on it.
         mkfifo(p.c_str(), 0600);
       }},
  };
  for (const auto& c : cases) {
    // A fresh pair per case, so the status and the recorded link messages hold only this case.
    Pair pair;
    pair.start(Options(src / "unused"), Options(dst.path()));
    const fs::path f = src / "f.txt";
    // Removes what the previous case left at f first; WriteBytes through the link left by the "a
    // link" case would otherwise overwrite the "outside" file.
    fs::remove(f);
    WriteBytes(f, "data");
    // The file is queued before announce and swapped right after, so it changes after it was
    // accepted but before any offer can go out.
    pair.a.sendFiles({f});
    c.swap(f);
    pair.announce();
    ASSERT_TRUE(pair.runUntil([&] { return Finished(pair.a, 1); }, 100)) << c.why;
    EXPECT_EQ(pair.a.status().last.message, "cannot open the file for reading") << c.why;
    EXPECT_TRUE(pair.linkA.ofType(MessageType::FileOffer).empty()) << c.why;
    // The file is dropped before it is offered, so the sender has nothing to cancel and the
    // receiver hears nothing.
    EXPECT_TRUE(pair.linkA.ofType(MessageType::FileCancel).empty()) << c.why << ": never offered, nothing sent";
  }
}

TEST(TransferSafety, LinksPlantedInTheDownloadFolderAreNotFollowed) {
  TempDir dst, elsewhere;
  WriteBytes(elsewhere / "a.txt", "keep");
  // A folder link: an offer named "Photos/a.txt" that followed it would overwrite elsewhere/a.txt.
  fs::create_symlink(elsewhere.path(), dst / "Photos");
  // A file link that already holds the name, so a saved a.txt must go to a new name, "a (2).txt",
  // rather than through the link.
  fs::create_symlink(elsewhere / "a.txt", dst / "a.txt");
  fs::create_symlink(elsewhere / "b.txt", dst / "b.txt.part");  // dangling: would create b.txt outside

  FakeLink link;
  int64_t now = 1;
  // Manual worker mode with a fixed clock: no thread runs, and every piece of work happens in
  // runPass.
  FileTransfer ft([&] { return now; }, FileTransfer::WorkerMode::Manual);
  ASSERT_TRUE(ft.start(&link, Role::Viewer, Options(dst.path()), nullptr));
  // Feeds encoded messages to the receiver as if they had arrived on channel 2.
  auto inject = [&](const std::vector<uint8_t>& m) { ft.onChannelMessage(2, m.data(), m.size()); };
  // Sends one whole 3-byte offer ("new") with its data and end, then runs one pass so it is
  // handled before the next offer.
  auto send = [&](uint32_t id, const std::string& name, OfferFlags flags = OfferFlags::None) {
    inject(EncodeFileOffer(FileOffer{id, 3, 0, flags, name}));
    FileData d{id, 0, reinterpret_cast<const uint8_t*>("new"), 3};
    inject(EncodeFileData(d));
    inject(EncodeFileEnd(FileEnd{id, 3}));
    ft.runPass();
  };
  send(1, "Photos/a.txt");
  send(2, "Photos/sub", OfferFlags::EmptyDirectory);
  send(3, "a.txt");
  send(4, "b.txt");

  EXPECT_EQ(ReadBytes(elsewhere / "a.txt"), "keep");
  EXPECT_FALSE(fs::exists(elsewhere / "b.txt"));
  EXPECT_FALSE(fs::exists(elsewhere / "sub"));
  EXPECT_EQ(ReadBytes(dst / "a (2).txt"), "new");
  EXPECT_EQ(ReadBytes(dst / "b (2).txt"), "new");
  std::vector<FileReject> rejects;
  for (const SentMessage& m : link.ofType(MessageType::FileReject)) {
    FileReject r;
    ASSERT_TRUE(DecodeFileReject(m.bytes.data(), m.bytes.size(), r));
    rejects.push_back(r);
  }
  // Only the offer through the folder link is refused outright; offers 3 and 4 are saved under new
  // names and the empty folder is answered with a failed result.
  EXPECT_EQ(rejects, (std::vector<FileReject>{{1, TransferReason::WriteFailed}}));
  const auto results = link.ofType(MessageType::FileResult);
  ASSERT_EQ(results.size(), 3u);
  FileResult folder;
  // results[0] is offer 2: offer 1 was rejected, so it has no result.
  ASSERT_TRUE(DecodeFileResult(results[0].bytes.data(), results[0].bytes.size(), folder));
  EXPECT_FALSE(folder.ok) << "an empty folder through a link is not made";
}

TEST(TransferSafety, AnUnreadableSubfolderIsSkipped) {
  TempDir root;
  // Mode 0755 on the root-owned folder so the dropped uid can walk into it and read it.
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  WriteBytes(root / "Photos/a.txt", "a");
  WriteBytes(root / "Photos/open/c.txt", "c");
  WriteBytes(root / "Photos/secret/b.txt", "b");
  // Mode 0700, owned by root, so the dropped uid can neither list nor enter "secret".
  fs::permissions(root / "Photos/secret", fs::perms::owner_all);
  const uid_t uid = UnusedUid();
  if (uid == 0) GTEST_SKIP() << "no unused uid found";

  const int status = RunInChild([&] {
    // The gid is changed before the uid because, once the uid is dropped, the process may no
    // longer change its gid.
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) return kChildSkipped;
    // No clock and no start: the test relies on sendFiles walking the folder at once and snapshot
    // listing what it queued.
    FileTransfer ft({}, FileTransfer::WorkerMode::Manual);
    ft.sendFiles({root / "Photos"});
    std::vector<std::string> names;
    for (const TransferInfo& i : ft.snapshot()) names.push_back(i.name);
    // The unreadable folder is skipped without failing the others, and the queue keeps this order.
    if (names != std::vector<std::string>{"Photos/a.txt", "Photos/open/c.txt"}) {
      // Prints the names to stderr because a failed gtest check in the child would not reach the
      // parent; only the exit code does.
      for (const std::string& n : names) std::fprintf(stderr, "queued: %s\n", n.c_str());
      return 1;
    }
    return 0;
  });
  if (status == kChildSkipped) GTEST_SKIP() << "the kernel refused to drop the uid";
  EXPECT_EQ(status, 0);
}

TEST(TransferSafety, AFullDiskCancelsWithReasonFive) {
  TempDir src, dst;
  // 400000 bytes, four times the child's 100000-byte file-size limit, so the receiver's writes
  // must fail midway.
  const std::string content = Pattern(400000);
  WriteBytes(src / "big.bin", content);

  const int status = RunInChild([&] {
    struct rlimit limit = {100000, 100000};
    // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with EFBIG instead of killing the
    // process, so the receiver sees a write error.
    if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) return kChildSkipped;
    Pair pair;
    pair.start(Options(src / "unused"), Options(dst.path()));
    pair.announce();
    pair.a.sendFiles({src / "big.bin"});
    // Each failed check returns its own code, 2 to 6, so the parent's EXPECT_EQ shows which one
    // failed.
    if (!pair.runUntil([&] { return Finished(pair.a, 1); })) return 2;
    const FileTransferStatus a = pair.a.status(), b = pair.b.status();
    if (a.last.state != TransferState::Cancelled || a.last.message != "cancelled by the other side") return 3;
    if (b.last.state != TransferState::Failed || b.last.message != "write error (disk full?)") return 4;
    // The receiver sends exactly one FileCancel, carrying WriteFailed.
    const auto cancels = pair.linkB.ofType(MessageType::FileCancel);
    FileCancel c;
    if (cancels.size() != 1 || !DecodeFileCancel(cancels[0].bytes.data(), cancels[0].bytes.size(), c) ||
        c.reason != TransferReason::WriteFailed) {
      return 5;
    }
    std::error_code ec;
    // The error_code overload keeps fs::exists from throwing in the child; neither the partial nor
    // the final file may remain.
    if (fs::exists(dst / "big.bin.part", ec) || fs::exists(dst / "big.bin", ec)) return 6;
    return 0;
  });
  if (status == kChildSkipped) GTEST_SKIP() << "the kernel refused the file-size limit";
  EXPECT_EQ(status, 0);
}

// The receiver's view of one offer sent whole, with `between` run after the
// data and before the end.
struct Received {
  // The FileResult messages that decoded; an undecodable one is dropped, so the size checks catch
  // it.
  std::vector<FileResult> results;
  // FileCancel and FileReject messages counted together as refusals.
  size_t cancels = 0;
};

Received Receive(FileTransfer& ft, FakeLink& link, uint32_t id, const std::string& name, const std::string& bytes,
                 OfferFlags flags = OfferFlags::None, const std::function<void()>& between = {}) {
  // Clears the link's record so only this offer's replies are counted.
  link.sent.clear();
  auto inject = [&](const std::vector<uint8_t>& m) { ft.onChannelMessage(2, m.data(), m.size()); };
  inject(EncodeFileOffer(FileOffer{id, bytes.size(), 0, flags, name}));
  // An empty-folder offer carries no data or end; the offer and one pass are enough.
  if ((flags & OfferFlags::EmptyDirectory) != OfferFlags::EmptyDirectory) {
    FileData d{id, 0, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
    inject(EncodeFileData(d));
    // This pass writes the data into the partial file before `between` runs, so a swap there
    // happens after the bytes went in and before the end arrives.
    ft.runPass();
    if (between) between();
    inject(EncodeFileEnd(FileEnd{id, bytes.size()}));
  }
  ft.runPass();
  Received out;
  for (const SentMessage& m : link.ofType(MessageType::FileResult)) {
    FileResult r;
    if (DecodeFileResult(m.bytes.data(), m.bytes.size(), r)) out.results.push_back(r);
  }
  out.cancels = link.ofType(MessageType::FileCancel).size() + link.ofType(MessageType::FileReject).size();
  return out;
}

// A shared inbox that its users may write into but not list (mode 0300):
// every folder on the way is only walked, never read, so offers land there.
TEST(TransferSafety, AWriteOnlyDropFolderTakesFiles) {
  TempDir root;
  // Mode 0711: others may walk through the root but not list it.
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const uid_t uid = UnusedUid();
  if (uid == 0) GTEST_SKIP() << "no unused uid found";
  const fs::path drop = root / "drop";
  fs::create_directories(drop / "kept");
  for (const fs::path& p : {drop, drop / "kept"}) {
    // The drop folder and its subfolder belong to the dropped uid with mode 0300, write and walk
    // only.
    ASSERT_EQ(chown(p.c_str(), uid, uid), 0);
    ASSERT_EQ(chmod(p.c_str(), 0300), 0);
  }
  const struct {
    const char* name;
    OfferFlags flags;
  } cases[] = {
      {"a.txt", OfferFlags::None},
      {"new/b.txt", OfferFlags::None},   // a folder made inside the drop folder
      {"kept/c.txt", OfferFlags::None},  // an existing write-only subfolder
      {"made/empty", OfferFlags::EmptyDirectory},
  };

  const int status = RunInChild([&] {
    // Drops root's supplementary groups before changing the gid, and the gid before the uid, while
    // the process still has the right to do each.
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) {
      return kChildSkipped;
    }
    // If the folder still opens for reading, the process bypasses permission checks and the case
    // would prove nothing, so the test is skipped.
    const int probe = open(drop.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (probe >= 0) {
      close(probe);
      return kChildSkipped;  // still privileged: the folder is not write-only for us
    }
    FakeLink link;
    int64_t now = 1;
    FileTransfer ft([&] { return now; }, FileTransfer::WorkerMode::Manual);
    if (!ft.start(&link, Role::Viewer, Options(drop), nullptr)) return 2;
    // Each case gets the next offer id, starting at 1.
    uint32_t id = 1;
    for (const auto& c : cases) {
      const Received r = Receive(ft, link, id++, c.name, "drop", c.flags);
      if (r.results.size() != 1 || !r.results[0].ok || r.cancels != 0) {
        std::fprintf(stderr, "%s: %zu results, %zu refusals\n", c.name, r.results.size(), r.cancels);
        return 3;
      }
    }
    return 0;
  });
  if (status == kChildSkipped) GTEST_SKIP() << "the kernel refused to drop the uid";
  EXPECT_EQ(status, 0);
  // Checked in the parent, as root, after the child has exited.
  EXPECT_EQ(ReadBytes(drop / "a.txt"), "drop");
  EXPECT_EQ(ReadBytes(drop / "new/b.txt"), "drop");
  EXPECT_EQ(ReadBytes(drop / "kept/c.txt"), "drop");
  EXPECT_TRUE(fs::is_directory(drop / "made/empty"));
}

// Someone who can write to the download folder replaces the ".part" file
// while the bytes go in: the transfer fails with reason 5 and a WARN line,
// and the replacement never gets the final name.
TEST(TransferSafety, APartialFileSwappedMidwayIsNotRenamedIntoPlace) {
  TempDir dst, elsewhere, logs;
  WriteBytes(elsewhere / "victim", "keep");
  // The partial file the receiver is expected to write "f.txt" into.
  const fs::path part = dst / "f.txt.part";
  const struct {
    const char* why;
    std::function<void()> swap;
    bool ok;
  } cases[] = {
      {"untouched", [] {}, true},
      {"a link to a file elsewhere",
       [&] {
         fs::remove(part);
         fs::create_symlink(elsewhere / "victim", part);
       },
       false},
      {"a dangling link",
       [&] {
         fs::remove(part);
         fs::create_symlink(elsewhere / "none", part);
       },
       false},
      {"another file", [&] {
         fs::remove(part);
         WriteBytes(part, "other");
       },
       false},
      {"renamed away", [&] { fs::rename(part, dst / "moved"); }, false},
  };
  // Captures stderr for every case, so the WARN lines can be counted after the loop.
  CaptureStderr capture(logs / "err.txt");
  uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh link and transfer per case, while the ids keep rising across cases.
    FakeLink link;
    int64_t now = 1;
    FileTransfer ft([&] { return now; }, FileTransfer::WorkerMode::Manual);
    ASSERT_TRUE(ft.start(&link, Role::Viewer, Options(dst.path()), nullptr));
    const Received r = Receive(ft, link, id++, "f.txt", "new", OfferFlags::None, c.swap);
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(r.results[0].ok, c.ok);
    EXPECT_EQ(r.results[0].reason, TransferReason::WriteFailed);
    EXPECT_EQ(r.cancels, 0u);
    const FileTransferStatus s = ft.status();
    EXPECT_EQ(s.last.state, c.ok ? TransferState::Done : TransferState::Failed);
    EXPECT_EQ(s.last.message, c.ok ? "" : "the partial file was replaced during the transfer");
    if (c.ok) {
      EXPECT_EQ(ReadBytes(dst / "f.txt"), "new");
      fs::remove(dst / "f.txt");
    } else {
      // symlink_status so a dangling link at the final name also counts as present.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "f.txt"))) << "the replacement took the final name";
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(part))) << "no .part left behind";
    EXPECT_EQ(ReadBytes(elsewhere / "victim"), "keep");
    // The dangling link's target is never created through it.
    EXPECT_FALSE(fs::exists(elsewhere / "none"));
  }
  const std::string text = capture.text();
  const std::string warn = "[WARN ] file transfer: 'f.txt' not saved: the partial file '" + part.string() +
                           "' was replaced during the transfer\n";
  size_t count = 0;
  // Counts each occurrence of the full line; the four swapped cases each log it once and the
  // untouched case never does.
  for (size_t at = text.find(warn); at != std::string::npos; at = text.find(warn, at + 1)) ++count;
  EXPECT_EQ(count, 4u) << text;
}

}  // namespace
}  // namespace kx::stream
