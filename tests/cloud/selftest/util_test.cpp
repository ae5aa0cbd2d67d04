#include "cloud/selftest/util.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "cloud/selftest/test_support.h"

namespace kx::cloud {
namespace {

// A listener on 127.0.0.1 and the server end of one accepted connection.
class LoopbackPair : public ::testing::Test {
 protected:
  void SetUp() override {
    listener = testing::ListenLoopback(port);
    ASSERT_GE(listener, 0);
    client = ConnectLoopback(port);
    ASSERT_GE(client, 0);
    server = accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
  }
  void TearDown() override {
    for (int fd : {client, server, listener}) {
      if (fd >= 0) close(fd);
    }
  }
  void CloseServer() {
    close(server);
    server = -1;
  }

  int listener = -1, client = -1, server = -1;
  uint16_t port = 0;
};

TEST(ReportTest, LineFormatAndCounts) {
  struct Case {
    const char* name;
    bool ok;
    const char* detail;
    const char* line;
  } cases[] = {
      {"hub starts on an ephemeral port", true, "port 4711",
       "PASS  hub starts on an ephemeral port - port 4711\n"},
      // No " - " without a detail.
      {"(e) plain junk is closed", false, "", "FAIL  (e) plain junk is closed\n"},
      {"(h) operator unlink -> {\"t\":\"unlinked\"} at the gate", true, "",
       "PASS  (h) operator unlink -> {\"t\":\"unlinked\"} at the gate\n"},
      // A percent sign in a name or detail is printed, not interpreted.
      {"100%s", false, "50%d", "FAIL  100%s - 50%d\n"},
  };
  Report report;
  std::string expected;
  ::testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    report.check(c.name, c.ok, c.detail);
    expected += c.line;
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);
  EXPECT_EQ(report.passed, 2);
  EXPECT_EQ(report.failed, 2);
}

TEST(WaitUntilTest, EvaluatesOnceWhenAlreadyTrueOrWithoutTime) {
  int calls = 0;
  EXPECT_TRUE(WaitUntil([&] { return ++calls > 0; }, 5000));
  EXPECT_EQ(calls, 1);

  calls = 0;
  EXPECT_FALSE(WaitUntil([&] { return ++calls < 0; }, 0));
  EXPECT_EQ(calls, 1);

  calls = 0;
  EXPECT_FALSE(WaitUntil([&] { return ++calls < 0; }, -100));
  EXPECT_EQ(calls, 1);
}

TEST(WaitUntilTest, BoundedByItsLimitAndSeesALateCondition) {
  const int64_t start = kx::MonotonicMs();
  int calls = 0;
  EXPECT_FALSE(WaitUntil([&] { return ++calls < 0; }, 150));
  const int64_t elapsed = kx::MonotonicMs() - start;
  EXPECT_GE(elapsed, 150);
  EXPECT_LT(elapsed, 2000);
  EXPECT_GT(calls, 2);  // it polled, not slept through

  calls = 0;
  EXPECT_TRUE(WaitUntil([&] { return ++calls == 4; }, 5000));
  EXPECT_EQ(calls, 4);
}

TEST_F(LoopbackPair, RecvWithTimeoutDataSilenceAndClose) {
  char buffer[16];
  ASSERT_TRUE(SendAll(server, "abc", 3));
  EXPECT_EQ(RecvWithTimeout(client, buffer, sizeof buffer, 1000), 3);

  const int64_t start = kx::MonotonicMs();
  EXPECT_EQ(RecvWithTimeout(client, buffer, sizeof buffer, 100), -1);
  EXPECT_GE(kx::MonotonicMs() - start, 100);

  CloseServer();
  EXPECT_EQ(RecvWithTimeout(client, buffer, sizeof buffer, 1000), 0);
}

TEST_F(LoopbackPair, RecvExactGathersPieces) {
  std::thread writer([this] {
    SendAll(server, "hello ", 6);
    usleep(50000);
    SendAll(server, "world", 5);
  });
  char buffer[11];
  EXPECT_TRUE(RecvExact(client, buffer, sizeof buffer));
  writer.join();
  EXPECT_EQ(std::string(buffer, sizeof buffer), "hello world");
  EXPECT_TRUE(RecvExact(client, buffer, 0));
}

TEST_F(LoopbackPair, RecvExactFailsOnShortStream) {
  ASSERT_TRUE(SendAll(server, "short", 5));
  CloseServer();
  char buffer[8];
  EXPECT_FALSE(RecvExact(client, buffer, sizeof buffer));
}

// Each piece arrives well within the limit, but the whole read takes longer
// than kRecvExactTimeoutMs: a per-read limit would wrongly pass.
TEST_F(LoopbackPair, RecvExactLimitCoversTheWholeRead) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done) {
      SendAll(server, "x", 1);
      usleep(400000);
    }
  });
  std::vector<char> buffer(64);
  const int64_t start = kx::MonotonicMs();
  EXPECT_FALSE(RecvExact(client, buffer.data(), buffer.size()));
  const int64_t elapsed = kx::MonotonicMs() - start;
  done = true;
  writer.join();
  EXPECT_GE(elapsed, kRecvExactTimeoutMs);
  EXPECT_LT(elapsed, kRecvExactTimeoutMs + 1500);
}

// MSG_NOSIGNAL: writing to a closed peer must fail, not kill the process.
TEST_F(LoopbackPair, SendAllToAClosedPeerFails) {
  CloseServer();
  std::vector<char> data(1 << 20, 'z');
  bool ok = true;
  for (int i = 0; i < 8 && ok; ++i) ok = SendAll(client, data.data(), data.size());
  EXPECT_FALSE(ok);
  EXPECT_TRUE(SendAll(client, nullptr, 0));
}

// A peer that never reads: once the buffers are full the send gives up
// after its time-out instead of blocking for ever.
TEST_F(LoopbackPair, SendAllToAStalledPeerIsBounded) {
  std::vector<char> data(1 << 16, 'z');
  while (send(client, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  const int64_t start = kx::MonotonicMs();
  EXPECT_FALSE(SendAll(client, data.data(), 1));
  const int64_t elapsed = kx::MonotonicMs() - start;
  EXPECT_GE(elapsed, kLoopbackSendTimeoutMs - 100);
  EXPECT_LT(elapsed, kLoopbackSendTimeoutMs + 3000);
}

TEST(LoopbackTest, FreePortIsBindableAndRefusesConnects) {
  const uint16_t port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  // Nothing listens there, so the connect is refused and no descriptor leaks.
  EXPECT_EQ(ConnectLoopback(port), -1);

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

// The template's tail is replaced, the directory is private, a bad
// template gives "" and RemoveTree takes a tree with files in it.
TEST(TempDirectoryTest, MadeFromTheTemplateAndRemovedWhole) {
  namespace fs = std::filesystem;
  const std::string dir = MakeTempDirectory("/tmp/kx-selftest-util.XXXXXX");
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.rfind("/tmp/kx-selftest-util.", 0), 0u) << dir;
  EXPECT_EQ(dir.find("XXXXXX"), std::string::npos) << dir;
  ASSERT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::create_directory(dir + "/inner");
  std::ofstream(dir + "/inner/file") << "x";
  RemoveTree(dir);
  EXPECT_FALSE(fs::exists(dir));
  RemoveTree(dir);  // a missing tree is no error

  EXPECT_EQ(MakeTempDirectory("/tmp/kx-selftest-util.no-placeholder"), "");
  EXPECT_EQ(MakeTempDirectory("/nonexistent-kx-dir/kx.XXXXXX"), "");
}

TEST(JsonObjectTest, MembersInOrderAndARepeatedKeyReplacedInPlace) {
  EXPECT_EQ(JsonObject({}).dump(), "{}");
  EXPECT_EQ(JsonObject({{"t", "ticket"}, {"expiresAt", 60}, {"ok", true}}).dump(),
            "{\"t\":\"ticket\",\"expiresAt\":60,\"ok\":true}");
  EXPECT_EQ(JsonObject({{"a", 1}, {"b", 2}, {"a", "x"}}).dump(), "{\"a\":\"x\",\"b\":2}");
}

}  // namespace
}  // namespace kx::cloud
