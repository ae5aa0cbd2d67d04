// File transfer between two real stream sessions on loopback. Small files
// only: the bulk channel runs at its start rate here.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>

#include "file_transfer_harness.h"
#include "stream/files/file_transfer.h"
#include "stream/session/raw_peer.h"
#include "stream/session/session.h"
#include "stream/session/session_recorder.h"

namespace kx::stream {
namespace {

namespace fs = std::filesystem;
using kx::stream::testing::Options;
using kx::stream::testing::Pattern;
using kx::stream::testing::ReadBytes;
using kx::stream::testing::TempDir;
using kx::stream::testing::WriteBytes;

// Connection id both ends put in their keyed configs, so the viewer and host match.
constexpr uint32_t kConnId = 0x00F11E50;
constexpr int kWaitMs = 20000;

// One end: its transfer is declared first, so the session (whose callbacks
// reach the transfer) is destroyed before it.
struct End {
  FileTransfer transfer;
  // Set from the session's state callback, read by the test thread, hence atomic.
  std::atomic<bool> connected{false};
  Session session;

  // The callbacks capture this, so the End must stay where it is while its session runs.
  Session::Callbacks callbacks() {
    Session::Callbacks c;
    c.onMessage = [this](uint8_t channel, const uint8_t* data, size_t len) {
      transfer.onChannelMessage(channel, data, len);
    };
    c.onState = [this](int state, const std::string&) {
      if (state == static_cast<int>(SessionState::Connected)) connected = true;
    };
    return c;
  }
};

class FileTransferSession : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // The host listens first; its port becomes the viewer's only candidate, on loopback.
    const uint16_t hostPort =
        test::StartOnFreePort(host.session, test::KeyedConfig(Role::Host, kConnId), host.callbacks(), error);
    ASSERT_NE(hostPort, 0) << error;
    SessionConfig config = test::KeyedConfig(Role::Viewer, kConnId);
    config.candidates = {test::Loopback(hostPort)};
    ASSERT_NE(test::StartOnFreePort(viewer.session, config, viewer.callbacks(), error), 0) << error;
    // Every test begins with both sessions connected.
    ASSERT_TRUE(test::PollUntil([&] { return host.connected && viewer.connected; }, kWaitMs));
  }
  void TearDown() override {
    // Transfers stop while their sessions still run; the sessions stop afterwards.
    host.transfer.stop();
    viewer.transfer.stop();
    host.session.stop(0);
    viewer.session.stop(0);
  }

  TempDir src, dst;
  End host, viewer;
};

TEST_F(FileTransferSession, MovesFilesAndFoldersByteExact) {
  const fs::path dir = src / "Docs";
  const std::string mid = Pattern(70000, 3);
  WriteBytes(dir / "zero.bin", "");
  WriteBytes(dir / "mid.bin", mid);
  WriteBytes(dir / "tool", "#!/bin/sh\n");
  fs::permissions(dir / "tool", fs::perms::owner_all);
  fs::create_directories(dir / "nothing");
  fs::create_symlink(dir / "mid.bin", dir / "link");
  // UTIME_OMIT keeps the access time; only the modification time is set, to 1400000000.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1400000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "mid.bin").c_str(), times, 0), 0);

  ASSERT_TRUE(host.transfer.start(&host.session, Role::Host, Options(src / "unused"), nullptr));
  ASSERT_TRUE(viewer.transfer.start(&viewer.session, Role::Viewer, Options(dst.path()), nullptr));
  host.transfer.announce();
  viewer.transfer.announce();
  host.transfer.sendFiles({dir});
  ASSERT_TRUE(test::PollUntil(
      [&] {
        const FileTransferStatus s = host.transfer.status();
        // Counts failures as well, so a failed item ends the wait early and the check below shows
        // its message.
        return s.doneCount + s.failedCount >= 4;
      },
      kWaitMs));

  const FileTransferStatus s = host.transfer.status();
  EXPECT_EQ(s.doneCount, 4u) << s.last.message;
  std::vector<uint32_t> ids;
  for (const TransferInfo& i : host.transfer.snapshot()) ids.push_back(i.id);
  // The host's ids have bit 31 set and count from 1 in queue order: four items, as the link is not
  // sent.
  EXPECT_EQ(ids, (std::vector<uint32_t>{0x80000001u, 0x80000002u, 0x80000003u, 0x80000004u}));
  EXPECT_EQ(ReadBytes(dst / "Docs/zero.bin"), "");
  EXPECT_EQ(ReadBytes(dst / "Docs/mid.bin"), mid);
  EXPECT_EQ(ReadBytes(dst / "Docs/tool"), "#!/bin/sh\n");
  EXPECT_TRUE(fs::is_directory(dst / "Docs/nothing"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "Docs/link")));
  struct stat st {};
  ASSERT_EQ(stat((dst / "Docs/mid.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
  ASSERT_EQ(stat((dst / "Docs/tool").c_str(), &st), 0);
  // The source is 0700, yet the copy is expected at 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(FileTransferSession, ViewerSendsAndTheHostStopsMidway) {
  WriteBytes(src / "a.bin", Pattern(300000, 4));
  ASSERT_TRUE(host.transfer.start(&host.session, Role::Host, Options(dst.path()), nullptr));
  ASSERT_TRUE(viewer.transfer.start(&viewer.session, Role::Viewer, Options(src / "unused"), nullptr));
  host.transfer.announce();
  viewer.transfer.announce();
  viewer.transfer.sendFiles({src / "a.bin"});
  // Waits until the host is receiving, so the stop below lands mid-transfer.
  ASSERT_TRUE(test::PollUntil([&] { return host.transfer.status().activeCount == 1; }, kWaitMs));
  EXPECT_EQ(host.transfer.snapshot()[0].id, 1u) << "the viewer's ids have no bit 31";
  host.transfer.stop();
  // Checked at once: the partial file is gone when stop returns.
  EXPECT_FALSE(fs::exists(dst / "a.bin.part"));
  ASSERT_TRUE(test::PollUntil([&] { return viewer.transfer.status().failedCount == 1; }, kWaitMs));
  EXPECT_EQ(viewer.transfer.status().last.message, "cancelled by the other side");
}

}  // namespace
}  // namespace kx::stream
