// The control-socket client and the status command, against a stand-in hub
// on control.sock (the real hub's replies are checked in the serve tests).
#include <stdlib.h>
#include <time.h>

#include <string>

#include "base/json.h"
#include "cloud/cli/cli.h"
#include "cloud/cli/test_support.h"

namespace kx::cloud::testing {
namespace {

using CliControlTest = CliTest;

constexpr const char* kStatusReply =
    R"({"ok":true,"hub":"Test Hub","port":40001,"domainSuffix":"gw.test",)"
    R"("links":[{"gateId":"00112233445566778899aabbccddeeff","machine":"pc1","platform":"linux","version":"2.0",)"
    R"("peer":"10.0.0.5:5000","since":86400,"hello":true,"streams":2,"silentMs":1500}],)"
    R"("tickets":[{"id":"abcd","gateId":"00112233445566778899aabbccddeeff","expiresIn":30,"uses":1}],)"
    R"("streams":2,"connections":3,"gates":5,"codes":1,)"
    R"("counters":{"accepted":10,"tlsRouted":4,"tlsRefused":1,"handshakesOk":6,"handshakesFailed":2,)"
    R"("refusedRate":3,"junk":7,"links":1,"streams":2,"tunnels":8,"tunnelsRefused":9,"claims":11,)"
    R"("claimsFailed":12,"bytesToGates":1234567,"bytesFromGates":50000}})";

TEST_F(CliControlTest, StatusPrintsTheHubsReply) {
  FakeControlHub hub(stateDir_, kStatusReply);
  const CliResult r = Cli({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "hub 'Test Hub' on TCP 40001, gates *.gw.test\n"
            "linked gates 5, live links 1, streams 2, tickets 1, connections 3, pending codes 1\n"
            "  link 00112233445566778899aabbccddeeff  pc1 (linux 2.0)  from 10.0.0.5:5000  since 02.01.1970 00:00"
            "  streams 2  silent 1500 ms\n"
            "  ticket abcd  gate 00112233445566778899aabbccddeeff  expires in 30 s, used 1 of 4\n"
            "counters: accepted 10, https 4 (refused 1), tunnels 8 (refused 9), handshakes ok 6 / failed 2 / "
            "rate-limited 3, claims 11 (failed 12), junk 7, 1.2 MB to gates, 0.1 MB from gates\n");
  ASSERT_EQ(hub.requests().size(), 1u);
  EXPECT_EQ(hub.requests()[0], R"({"cmd":"status"})");
}

TEST_F(CliControlTest, StatusOfAnIdleHubIsThreeLines) {
  FakeControlHub hub(stateDir_, R"({"ok":true,"hub":"H","port":1,"domainSuffix":"d","links":[],"tickets":[]})");
  const CliResult r = Cli({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "hub 'H' on TCP 1, gates *.d\n"
            "linked gates 0, live links 0, streams 0, tickets 0, connections 0, pending codes 0\n"
            "counters: accepted 0, https 0 (refused 0), tunnels 0 (refused 0), handshakes ok 0 / failed 0 / "
            "rate-limited 0, claims 0 (failed 0), junk 0, 0.0 MB to gates, 0.0 MB from gates\n");
}

TEST_F(CliControlTest, StatusFailures) {
  struct Case {
    const char* name;
    const char* reply;   // null: no hub at all
    std::string err;
  } cases[] = {
      {"no socket file", nullptr,
       "kestrix-cloud: no running hub: No such file or directory (" + stateDir_ + "/control.sock)\n"},
      // A hub that answers with an error is a failure, not a blank status.
      {"error reply", R"({"ok":false,"error":"unknown_command"})", "kestrix-cloud: unknown_command\n"},
      {"refusal without a text", R"({"ok":false})", "kestrix-cloud: the hub refused the request\n"},
      {"not JSON", "hello", "kestrix-cloud: no running hub: malformed reply\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FakeControlHub> hub;
    if (c.reply != nullptr) hub = std::make_unique<FakeControlHub>(stateDir_, c.reply);
    const CliResult r = Cli({"status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(CliControlTest, StaleSocketFileIsARefusedConnection) {
  // A socket file that nobody listens on, as a crashed hub leaves it.
  std::filesystem::create_directories(stateDir_);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = stateDir_ + "/control.sock";
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  close(fd);
  const CliResult r = Cli({"status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrix-cloud: no running hub: Connection refused (" + path + ")\n");
}

TEST_F(CliControlTest, ClientReadsLongRepliesWholeAndOnlyTheFirstLine) {
  std::string big(20000, 'x');
  FakeControlHub hub(stateDir_, "{\"ok\":true,\"pad\":\"" + big + "\"}\n{\"second\":1}");
  json::Value request;
  request.set("cmd", "status");
  json::Value reply;
  std::string err;
  ASSERT_TRUE(ControlRequest(stateDir_, request, reply, err)) << err;
  EXPECT_EQ(reply.get("pad").asString(), big);
  EXPECT_FALSE(reply.has("second"));
}

TEST_F(CliControlTest, ClientErrorsLeaveTheReplyAlone) {
  json::Value request;
  request.set("cmd", "status");
  json::Value reply("kept");
  std::string err;
  const std::string longDir = dir_ + "/" + std::string(120, 'd');
  EXPECT_FALSE(ControlRequest(longDir, request, reply, err));
  EXPECT_EQ(err, "state directory path too long");
  EXPECT_EQ(reply.asString(), "kept");
}

// A hub that accepts and never answers: the client gives up after its
// receive time-out (5 s) instead of hanging.
TEST_F(CliControlTest, SilentHubTimesOut) {
  FakeControlHub hub(stateDir_, "");
  const auto start = std::chrono::steady_clock::now();
  const CliResult r = Cli({"status"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrix-cloud: no running hub: malformed reply\n");
  EXPECT_LT(took, std::chrono::seconds(15));
}

TEST(CliFormatTime, LocalDayMonthYearHourMinute) {
  const char* old = getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatTime(0), "-");
  EXPECT_EQ(FormatTime(-5), "-");
  EXPECT_EQ(FormatTime(86400), "02.01.1970 00:00");
  EXPECT_EQ(FormatTime(1797075032), "12.12.2026 11:30");
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace kx::cloud::testing
