// status, gates, code and unlink against a running serve, with a gate
// linked over the link protocol.
#include <algorithm>
#include <cctype>
#include <regex>
#include <string>

#include "cloud/cli/test_support.h"
#include "cloud/hub/test_util.h"
#include "cloud/state/store.h"

namespace kx::cloud::testing {
namespace {

// Bound, in milliseconds, on waiting for the serve banner and for serve to exit after a signal.
constexpr int kWaitMs = 15000;

// Each test gets its own serve child process, started over a state directory that already holds
// one gate record, so a gate is known before any link is made.
class CliHubTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    // The state directory must exist before WriteGates puts the gate record there, and serve reads
    // it at start.
    std::filesystem::create_directories(stateDir_);
    gate_ = MakeGate(7);
    WriteGates(stateDir_, {gate_});
    serve_ = std::make_unique<Child>(std::vector<std::string>{"--config", config_, "serve", "--stats", "0"},
                                     std::vector<std::string>{});
    // The banner line ends with ", cabinet on ", so once that text is out the whole line, and with
    // it the TCP port, can be parsed.
    ASSERT_TRUE(serve_->waitOut(", cabinet on ", kWaitMs)) << serve_->err();
    std::smatch m;
    const std::string out = serve_->out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("listening on TCP ([0-9]+),")));
    port_ = static_cast<uint16_t>(std::stoi(m[1]));
  }
  void TearDown() override {
    if (serve_) {
      // SIGTERM asks for an orderly stop; a nonzero exit fails the test here even when the test
      // body passed.
      serve_->signal(SIGTERM);
      EXPECT_EQ(serve_->finish(kWaitMs), 0);
    }
    CliTest::TearDown();
  }

  GateRecord gate_;
  std::unique_ptr<Child> serve_;
  uint16_t port_ = 0;
};

TEST_F(CliHubTest, StatusOfAHubWithoutLinks) {
  const CliResult r = Cli({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // rfind(prefix, 0) == 0 is a prefix test: the gate written in SetUp counts as linked but not
  // live.
  EXPECT_EQ(r.out.rfind("hub 'Kestrix Cloud' on TCP " + std::to_string(port_) +
                            ", gates *.gw.test\nlinked gates 1, live links 0, streams 0, tickets 0, connections ",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find(", pending codes 0\ncounters: accepted "), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
}

TEST_F(CliHubTest, CodeGoesThroughTheHub) {
  const CliResult r = Cli({"code", "--label", "desk"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Fifteen bytes are the code and its newline, as the store check below compares code + "\n" with
  // the whole output.
  ASSERT_EQ(r.out.size(), 15u);
  EXPECT_EQ(r.err.rfind("valid until ", 0), 0u) << "no note: the hub answered\n" << r.err;
  // The hub saved it at once.
  StateStore store(stateDir_);
  std::string err;
  ASSERT_TRUE(store.load(err)) << err;
  ASSERT_EQ(store.codes.size(), 1u);
  EXPECT_EQ(store.codes[0].code + "\n", r.out);
  EXPECT_EQ(store.codes[0].label, "desk");

  const CliResult refused = Cli({"code", "--org", "nope"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "kestrix-cloud: unknown_org\n");
}

TEST_F(CliHubTest, LinkedGateIsListedShownAndUnlinked) {
  // The peer links as gate_ over the port from the banner; the hub's reply must carry t =
  // "welcome" before the gate shows as live.
  LinkPeer peer(port_);
  ASSERT_EQ(peer.linkAndHello(gate_).get("t").asString(), "welcome") << peer.error;

  CliResult r = Cli({"gates"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::regex_search(r.out, std::regex(gate_.id + "  m1 +linux +1\\.22\\.0 .*  yes 127\\.0\\.0\\.1:[0-9]+\n")))
      << r.out;

  r = Cli({"status"});
  EXPECT_NE(r.out.find("live links 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  link " + gate_.id + "  m1 (linux 1.22.0)  from 127.0.0.1:"), std::string::npos) << r.out;

  // The upper-cased id shows unlink matches gate ids without regard to case, and the reply echoes
  // the id as typed.
  std::string upper = gate_.id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  r = Cli({"unlink", upper});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "gate " + upper + " removed (it was connected and has been told)\n");
  // The still-connected peer must receive the "unlinked" control message the reply promises.
  EXPECT_EQ(peer.expectControl("unlinked").get("t").asString(), "unlinked");

  // The lower-case id now fails, proving the upper-case unlink removed this same record.
  r = Cli({"unlink", gate_.id});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrix-cloud: unknown_gate\n");
}

}  // namespace
}  // namespace kx::cloud::testing
