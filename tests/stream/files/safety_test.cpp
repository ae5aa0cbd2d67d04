// File transfer on a hostile or failing file system: links planted in the
// download folder, files swapped or removed before they are sent, folders
// the sender may not read, and a full disk. CI runs as root, so the
// permission cases run in a forked child that drops its uid or lowers its
// file-size limit.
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

constexpr int kChildSkipped = 77;
constexpr auto kChildLimit = std::chrono::seconds(60);

// Runs `body` in a forked child (before any thread of this test starts) and
// returns its exit status; kChildSkipped means the kernel refused the set-up.
int RunInChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  if (pid < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + kChildLimit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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
         mkfifo(p.c_str(), 0600);
       }},
  };
  for (const auto& c : cases) {
    Pair pair;
    pair.start(Options(src / "unused"), Options(dst.path()));
    const fs::path f = src / "f.txt";
    fs::remove(f);
    WriteBytes(f, "data");
    pair.a.sendFiles({f});
    c.swap(f);
    pair.announce();
    ASSERT_TRUE(pair.runUntil([&] { return Finished(pair.a, 1); }, 100)) << c.why;
    EXPECT_EQ(pair.a.status().last.message, "cannot open the file for reading") << c.why;
    EXPECT_TRUE(pair.linkA.ofType(MessageType::FileOffer).empty()) << c.why;
    EXPECT_TRUE(pair.linkA.ofType(MessageType::FileCancel).empty()) << c.why << ": never offered, nothing sent";
  }
}

TEST(TransferSafety, LinksPlantedInTheDownloadFolderAreNotFollowed) {
  TempDir dst, elsewhere;
  WriteBytes(elsewhere / "a.txt", "keep");
  fs::create_symlink(elsewhere.path(), dst / "Photos");
  fs::create_symlink(elsewhere / "a.txt", dst / "a.txt");
  fs::create_symlink(elsewhere / "b.txt", dst / "b.txt.part");  // dangling: would create b.txt outside

  FakeLink link;
  int64_t now = 1;
  FileTransfer ft([&] { return now; }, FileTransfer::WorkerMode::Manual);
  ASSERT_TRUE(ft.start(&link, Role::Viewer, Options(dst.path()), nullptr));
  auto inject = [&](const std::vector<uint8_t>& m) { ft.onChannelMessage(2, m.data(), m.size()); };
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
  EXPECT_EQ(rejects, (std::vector<FileReject>{{1, TransferReason::WriteFailed}}));
  const auto results = link.ofType(MessageType::FileResult);
  ASSERT_EQ(results.size(), 3u);
  FileResult folder;
  ASSERT_TRUE(DecodeFileResult(results[0].bytes.data(), results[0].bytes.size(), folder));
  EXPECT_FALSE(folder.ok) << "an empty folder through a link is not made";
}

TEST(TransferSafety, AnUnreadableSubfolderIsSkipped) {
  TempDir root;
  fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  WriteBytes(root / "Photos/a.txt", "a");
  WriteBytes(root / "Photos/open/c.txt", "c");
  WriteBytes(root / "Photos/secret/b.txt", "b");
  fs::permissions(root / "Photos/secret", fs::perms::owner_all);
  const uid_t uid = UnusedUid();
  if (uid == 0) GTEST_SKIP() << "no unused uid found";

  const int status = RunInChild([&] {
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) return kChildSkipped;
    FileTransfer ft({}, FileTransfer::WorkerMode::Manual);
    ft.sendFiles({root / "Photos"});
    std::vector<std::string> names;
    for (const TransferInfo& i : ft.snapshot()) names.push_back(i.name);
    if (names != std::vector<std::string>{"Photos/a.txt", "Photos/open/c.txt"}) {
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
  const std::string content = Pattern(400000);
  WriteBytes(src / "big.bin", content);

  const int status = RunInChild([&] {
    struct rlimit limit = {100000, 100000};
    if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) return kChildSkipped;
    Pair pair;
    pair.start(Options(src / "unused"), Options(dst.path()));
    pair.announce();
    pair.a.sendFiles({src / "big.bin"});
    if (!pair.runUntil([&] { return Finished(pair.a, 1); })) return 2;
    const FileTransferStatus a = pair.a.status(), b = pair.b.status();
    if (a.last.state != TransferState::Cancelled || a.last.message != "cancelled by the other side") return 3;
    if (b.last.state != TransferState::Failed || b.last.message != "write error (disk full?)") return 4;
    const auto cancels = pair.linkB.ofType(MessageType::FileCancel);
    FileCancel c;
    if (cancels.size() != 1 || !DecodeFileCancel(cancels[0].bytes.data(), cancels[0].bytes.size(), c) ||
        c.reason != TransferReason::WriteFailed) {
      return 5;
    }
    std::error_code ec;
    if (fs::exists(dst / "big.bin.part", ec) || fs::exists(dst / "big.bin", ec)) return 6;
    return 0;
  });
  if (status == kChildSkipped) GTEST_SKIP() << "the kernel refused the file-size limit";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace kx::stream
