#include "cloud/selftest/cabinet.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/http/server.h"
#include "cloud/http/test_support.h"
#include "cloud/selftest/util.h"

namespace kx::cloud {
namespace {

// Every check a whole cabinet run prints, in order; the set-up's first two
// sites print only when they fail.
const std::vector<std::string> kCheckNames = {
    "cabinet: API on 127.0.0.1:<adminPort> (self-hosted mode)",
    "cabinet: GET /cabinet/ serves index.html from webDir",
    "cabinet: GET /api/v1/config says self-hosted",
    "cabinet: login with a wrong password is refused",
    "cabinet: unauthenticated /me is 401",
    "cabinet: self-hosted login -> session, personal organisation (owner, plan self)",
    "cabinet: the organisation has a P-256 signing key held by the cloud",
    "cabinet: a cookie mutation without X-Jvx-Csrf is refused (403 csrf)",
    "cabinet: PATCH plan -> free (self-hosted may)",
    "cabinet: code minted in the organisation -> claim -> claimed carries orgKey {kid, publicKey}",
    "cabinet: link up; the free plan gets no relays in welcome",
    "cabinet: GET gates shows the gate connected, with the thumbprint from hello",
    "cabinet: a second gate on the free plan is refused (plan_limit)",
    "cabinet: the gate receives the initial signed manifest on link up (verified with orgKey)",
    "cabinet: POST members with a password creates the self-hosted login; tarn signs in",
    "cabinet: a member with role user cannot mint codes (forbidden)",
    "cabinet: credentials/begin -> challenge with the product rpId/origin",
    "cabinet: credentials/finish accepts an attestation-less registration like the gate does",
    "cabinet: the challenge is one use",
    "cabinet: the key shows under tarn in the members list",
    "cabinet: conditions are validated (day 8 -> bad_request)",
    "cabinet: POST access lead with conditions",
    "cabinet: the gate receives {\"t\":\"manifest\"} with tarn's credential, role and conditions",
    "cabinet: the signature verifies with orgKey (and fails on a tampered manifest)",
    "cabinet: manifestAck from the gate is recorded",
    "cabinet: GET /me/gates returns the tile for tarn (host, port, thumbprint, role, org)",
    "cabinet: POST gates/{id}/control -> {\"t\":\"control\",\"id\":7} at the gate",
    "cabinet: DELETE access -> a new manifest without the credential",
    "cabinet: tarn's tile is gone",
    "cabinet: GET events lists link, member, credential, access and manifest events",
    "cabinet: POST events/query filters by type",
    "cabinet: events.csv",
    "cabinet: role user cannot read the journal (auditor+)",
    "cabinet: adminToken bearer sees every organisation and mutates without CSRF",
    "cabinet: a wrong bearer is 401",
    "cabinet: a member label change ships a new manifest; manifestReject is journaled",
    "cabinet: POST key/export hands the owner an encrypted PEM once; holder becomes owner",
    "cabinet: with an owner-held key a new grant leaves the manifest unsigned; the gate keeps the "
    "old one",
    "cabinet: the owner's signature (sign with the exported key) is verified, a bad one refused, "
    "the manifest shipped",
    "cabinet: DELETE gates/{id} unlinks (the gate hears `unlinked`)",
    "cabinet: logout ends the session",
    "cabinet: mock AccountServer up",
    "cabinet: cloud mode - login proxied to AccountServer, wrong password refused, plan pro from "
    "the kestrix subscription",
    "cabinet: cloud mode - the plan is read-only for the owner (PATCH plan -> forbidden)",
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct CabinetRun {
  Report report;
  std::vector<std::string> lines;
};

CabinetRun RunCapturing(bool verbose, const std::function<uint16_t()>& drawPort = {}) {
  CabinetRun run;
  ::testing::internal::CaptureStdout();
  RunCabinetTest(run.report, verbose, drawPort);
  run.lines = Lines(::testing::internal::GetCapturedStdout());
  return run;
}

// Against the real cabinet and hub in this process: every check passes, in
// order, under its exact name, and nothing but the check lines is printed.
TEST(CabinetSelfTest, EveryCheckPassesInOrder) {
  const CabinetRun run = RunCapturing(false);
  EXPECT_EQ(run.report.failed, 0);
  EXPECT_EQ(run.report.passed, static_cast<int32_t>(kCheckNames.size()));
  ASSERT_EQ(run.lines.size(), kCheckNames.size());
  for (size_t i = 0; i < kCheckNames.size(); ++i) {
    const std::string pass = "PASS  " + kCheckNames[i];
    EXPECT_TRUE(run.lines[i] == pass || run.lines[i].rfind(pass + " - ", 0) == 0) << run.lines[i];
  }
}

// A verbose run keeps its state directory for a look and says where.
TEST(CabinetSelfTest, VerboseRunKeepsTheStateDirectory) {
  const CabinetRun run = RunCapturing(true);
  EXPECT_EQ(run.report.failed, 0);
  ASSERT_FALSE(run.lines.empty());
  const std::string head = "(state kept in ";
  const std::string& last = run.lines.back();
  ASSERT_EQ(last.rfind(head + "/tmp/kestrix-cloud-cabinet.", 0), 0u) << last;
  ASSERT_EQ(last.back(), ')');
  const std::string dir = last.substr(head.size(), last.size() - head.size() - 1);
  EXPECT_TRUE(std::filesystem::exists(dir + "/users.json")) << dir;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// A port the script reserved and another server took before the script's
// own server bound it: the check that depends on that server fails and its
// detail names the lost port, whichever reservation it was. The stranger
// answers every request, so the checks that reach it instead fail at once.
TEST(CabinetSelfTest, ReservedPortTakenByAnotherServerIsAClearFail) {
  setenv("QUORLEDGER_BIND", "127.0.0.1", 1);
  struct Case {
    int draw;  // which reservation the stranger holds, in the script's order
    const char* failing;
  } cases[] = {
      {1, "cabinet: mock AccountServer up"},
      {2, "cabinet: cloud mode - login proxied to AccountServer, wrong password refused, plan pro "
          "from the kestrix subscription"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    kx::HttpServer stranger;
    const uint16_t held = kx::testing::StartOnFreePort(
        stranger, [](const kx::HttpRequest&, kx::HttpResponse& res) { res.status = 404; });
    ASSERT_NE(held, 0);
    int drawn = 0;
    const CabinetRun run =
        RunCapturing(false, [&] { return drawn++ == c.draw ? held : FreeLoopbackPort(); });
    stranger.stop();

    const std::string head = std::string("FAIL  ") + c.failing + " - ";
    size_t at = 0;
    while (at < run.lines.size() && run.lines[at].rfind(head, 0) != 0) ++at;
    ASSERT_LT(at, run.lines.size()) << "no line starts with: " << head;
    EXPECT_NE(run.lines[at].find(":" + std::to_string(held), head.size()), std::string::npos)
        << run.lines[at];
    // Everything before it passed: the lost port is the only cause.
    for (size_t i = 0; i < at; ++i) EXPECT_EQ(run.lines[i].rfind("PASS  ", 0), 0u) << run.lines[i];
    EXPECT_GT(run.report.failed, 0);
  }
}

}  // namespace
}  // namespace kx::cloud
