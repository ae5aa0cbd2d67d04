// gates, code and unlink: on the state files when no hub answers, and
// through a stand-in hub on control.sock.
#include <string>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "cloud/cli/test_support.h"
#include "cloud/state/file_lock.h"
#include "cloud/state/store.h"

namespace kx::cloud::testing {
namespace {

constexpr const char* kGateA = "00112233445566778899aabbccddeeff";
constexpr const char* kGateB = "ffeeddccbbaa99887766554433221100";
constexpr const char* kHeader =
    "gate id                           machine               platform  version   linked at         last seen    "
    "     connected\n";

class CliGatesTest : public CliTest {
 protected:
  // Stores gates (id, machine, label) as a stopped hub leaves them.
  void StoreGates(std::initializer_list<std::pair<std::string, std::pair<std::string, std::string>>> gates) {
    StateStore store(stateDir_);
    for (const auto& [id, ml] : gates) {
      Gate g;
      g.id = id;
      g.linkSecret = std::string(64, 'a');
      g.machine = ml.first;
      g.label = ml.second;
      g.platform = "linux";
      g.version = "2.1";
      g.linkedAt = 86400;
      store.gates[id] = g;
    }
    std::string err;
    ASSERT_TRUE(store.save(err)) << err;
  }

  StateStore Load() {
    StateStore store(stateDir_);
    std::string err;
    EXPECT_TRUE(store.load(err)) << err;
    return store;
  }
};

TEST_F(CliGatesTest, OfflineGatesWithoutStateDirectory) {
  const CliResult r = Cli({"gates"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "note: no running hub, reading " + stateDir_ + "/state.json\n");
  EXPECT_EQ(r.out, std::string(kHeader) + "(no gates linked)\n");
}

TEST_F(CliGatesTest, OfflineGatesTableAndMachineColumn) {
  StoreGates({{kGateA, {"exactly-twenty-bytes", ""}},       // 20 bytes: shown whole
              {kGateB, {"pc", "a label that is long"}}});   // cut to 19 bytes and "~"
  const CliResult r = Cli({"gates"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kHeader) +
                       "00112233445566778899aabbccddeeff  exactly-twenty-bytes  linux     2.1       02.01.1970 00:00 "
                       " -                 no\n"
                       "ffeeddccbbaa99887766554433221100  pc [a label that is~  linux     2.1       02.01.1970 00:00 "
                       " -                 no\n");
}

TEST_F(CliGatesTest, OfflineGatesWorkBesideALockHolder) {
  StoreGates({{kGateA, {"pc", ""}}});
  FileLock held(stateDir_, "state.lock");
  std::string err;
  ASSERT_TRUE(held.acquire(err));
  const CliResult r = Cli({"gates"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find(kGateA), std::string::npos);
}

TEST_F(CliGatesTest, OfflineGatesReportsABrokenStateFile) {
  std::filesystem::create_directories(stateDir_);
  Put(stateDir_ + "/state.json", "{broken");
  const CliResult r = Cli({"gates"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrix-cloud: " + stateDir_ + "/state.json: not valid JSON\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(CliGatesTest, HubGatesShowConnectionAndRefusal) {
  {
    FakeControlHub hub(stateDir_,
                       std::string(R"({"ok":true,"gates":[{"id":")") + kGateA +
                           R"(","machine":"m","platform":"windows","version":"3","label":"","linkedAt":0,)"
                           R"("lastSeen":86400,"connected":true,"peer":"1.2.3.4:55"}]})");
    const CliResult r = Cli({"gates"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string(kHeader) + kGateA +
                         "  m                     windows   3         -                 02.01.1970 00:00  yes "
                         "1.2.3.4:55\n");
    EXPECT_EQ(hub.requests(), std::vector<std::string>{R"({"cmd":"gates"})"});
  }
  const std::pair<const char*, const char*> refusals[] = {
      {R"({"ok":false,"error":"bad_request"})", "kestrix-cloud: bad_request\n"},
      {R"({"ok":false})", "kestrix-cloud: the hub refused the request\n"},
  };
  for (const auto& [reply, err] : refusals) {
    SCOPED_TRACE(reply);
    FakeControlHub refusing(stateDir_, reply);
    const CliResult r = Cli({"gates"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CliGatesTest, OfflineCodeMintsDistinctCodesInTheStateFile) {
  const int64_t before = NowUnix();
  const CliResult a = Cli({"code", "--label", "first", "--label", "office"});
  const CliResult b = Cli({"code"});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  ASSERT_EQ(a.out.size(), 15u) << a.out;  // XXXX-XXXX-XXXX and a newline, nothing else
  EXPECT_NE(a.out, b.out);
  const std::string code = a.out.substr(0, 14);
  EXPECT_EQ(a.err.rfind("note: no running hub, the code was written to " + stateDir_ + "/state.json\nvalid until ", 0),
            0u)
      << a.err;
  EXPECT_NE(a.err.find(" (15 min), one use. On the host:\n  KestrixGate.exe cloud link <hub-host>:0 " + code +
                       "\n  kestrix-gate cloud link <hub-host>:0 " + code + "\n"),
            std::string::npos)
      << a.err;
  StateStore store = Load();
  ASSERT_EQ(store.codes.size(), 2u);
  EXPECT_EQ(store.codes[0].code, code);
  EXPECT_EQ(store.codes[0].label, "office");
  EXPECT_GE(store.codes[0].expiresAt, before + 900);
  EXPECT_LE(store.codes[0].expiresAt, NowUnix() + 900);
}

TEST_F(CliGatesTest, OfflineCodeRefusals) {
  ASSERT_EQ(Cli({"code"}).status, 0);
  const std::string stateBefore = Get(stateDir_ + "/state.json");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"unknown org", {"code", "--org", "0123456789abcdef"}, 1,
       "kestrix-cloud: unknown organisation 0123456789abcdef\n"},
      {"label without value", {"code", "--label"}, 2, ""},
      {"stray word", {"code", "extra"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliResult r = Cli(c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 1) {
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.out.rfind("kestrix-cloud 1.22.0", 0), 0u);
    }
  }
  EXPECT_EQ(Get(stateDir_ + "/state.json"), stateBefore);

  // A hub that holds the lock but does not answer its socket.
  FileLock held(stateDir_, "state.lock");
  std::string err;
  ASSERT_TRUE(held.acquire(err));
  const CliResult r = Cli({"code"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrix-cloud: the state is locked by another process (" + stateDir_ + "/state.lock)\n");
  EXPECT_EQ(Get(stateDir_ + "/state.json"), stateBefore);
}

TEST_F(CliGatesTest, HubCodeRequestAndReplies) {
  {
    FakeControlHub hub(stateDir_, R"({"ok":true,"code":"ABCD-EFGH-JKLM","label":"x","expiresAt":86400,"orgId":""})");
    const CliResult r = Cli({"code", "--org", "o1", "--label", "desk"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ABCD-EFGH-JKLM\n");
    EXPECT_EQ(r.err,
              "valid until 02.01.1970 00:00 (15 min), one use. On the host:\n"
              "  KestrixGate.exe cloud link <hub-host>:0 ABCD-EFGH-JKLM\n"
              "  kestrix-gate cloud link <hub-host>:0 ABCD-EFGH-JKLM\n");
    EXPECT_EQ(hub.requests(), std::vector<std::string>{R"({"cmd":"code","label":"desk","orgId":"o1"})"});
  }
  FakeControlHub hub(stateDir_, R"({"ok":false,"error":"unknown_org"})");
  const CliResult r = Cli({"code"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrix-cloud: unknown_org\n");
  EXPECT_EQ(hub.requests(), std::vector<std::string>{R"({"cmd":"code","label":"","orgId":""})"});
  EXPECT_FALSE(std::filesystem::exists(stateDir_ + "/state.json"));
}

TEST_F(CliGatesTest, OfflineUnlink) {
  StoreGates({{kGateA, {"a", ""}}, {kGateB, {"b", ""}}});
  const std::string upper = "00112233445566778899AABBCCDDEEFF";
  // Typed in capitals, the id still finds its gate, as it does in the hub.
  CliResult r = Cli({"unlink", upper});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "gate " + upper + " removed from " + stateDir_ +
                       "/state.json (no running hub; the gate learns it at its next link attempt)\n");
  StateStore store = Load();
  EXPECT_EQ(store.gates.count(kGateA), 0u);
  EXPECT_EQ(store.gates.count(kGateB), 1u);

  r = Cli({"unlink", kGateA});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string("kestrix-cloud: unknown gate ") + kGateA + "\n");
}

TEST_F(CliGatesTest, OfflineUnlinkNeedsTheStateDirectory) {
  const CliResult r = Cli({"unlink", kGateA});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("kestrix-cloud: cannot open " + stateDir_ + "/state.lock: ", 0), 0u) << r.err;
  EXPECT_FALSE(std::filesystem::exists(stateDir_));
}

TEST_F(CliGatesTest, HubUnlinkReplies) {
  struct Case {
    const char* reply;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {R"({"ok":true,"wasConnected":true})", 0,
       std::string("gate ") + kGateA + " removed (it was connected and has been told)\n", ""},
      {R"({"ok":true,"wasConnected":false})", 0, std::string("gate ") + kGateA + " removed\n", ""},
      {R"({"ok":false,"error":"unknown_gate"})", 1, "", "kestrix-cloud: unknown_gate\n"},
      // Unlike status and gates, a refusal without a text leaves the line empty.
      {R"({"ok":false})", 1, "", "kestrix-cloud: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeControlHub hub(stateDir_, c.reply);
    const CliResult r = Cli({"unlink", kGateA});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(hub.requests(), std::vector<std::string>{std::string(R"({"cmd":"unlink","gateId":")") + kGateA + "\"}"});
  }
}

}  // namespace
}  // namespace kx::cloud::testing
