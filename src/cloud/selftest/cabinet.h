// The cabinet half of the self test: a hub and a web cabinet of its own on
// loopback ports, driven over the cabinet's HTTP API by the test client and
// a fake gate, then a second hub and cabinet in cloud mode against the mock
// account server. The checks record the API contract the product relies on:
// sign-in, sessions and CSRF, organisations and plans, link codes and
// claims, members, FIDO keys, access rules, manifests signed by the cloud or
// the owner, the journal, the admin token, unlinking and cloud sign-in.
//
// The script is strictly sequential on the calling thread; the hubs run
// their loops on threads of their own, the cabinets and the mock server
// serve on their connection threads, and the fake gate's reader fills its
// lists under its stateMutex, which the script reads only through copies.
//
// Sources: cabinet.cpp (frame, set-up, sign-in, the organisation and the
// gate link), cabinet_access.cpp (members, keys, access rules and
// manifests), cabinet_owner.cpp (journal, admin token, owner-held key,
// unlink, logout), cabinet_cloud.cpp (cloud mode).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "cloud/selftest/api_client.h"
#include "cloud/state/config.h"

namespace kx {
class HttpServer;
}

namespace kx::cloud {

class Cabinet;
class FakeGate;
class Hub;
struct Report;

// How long a cabinet check waits for the gate or the journal to catch up.
inline constexpr int kCabinetWaitMs = 3000;
// Replies shown as a check's detail are cut to this many bytes.
inline constexpr size_t kCabinetDetailBytes = 200;

// Runs the cabinet checks, each reported through `report` as one PASS or
// FAIL line. Ends early, leaving its temporary directory on disk, when the
// directory, the hub or the cabinet cannot be made or the first sign-in
// fails; otherwise removes the directory unless `verbose`, in which case it
// prints "(state kept in <dir>)". An exception (the random source failing)
// is reported as one failed check; whatever was started is stopped first.
// `drawPort` draws the loopback ports the script reserves, in this order:
// the cabinet's, the mock account server's (drawn again while it equals the
// cabinet's) and the cloud cabinet's; empty means FreeLoopbackPort. Tests
// hand out a port another socket holds, to show that a reserved port lost
// before its bind is a failed check.
void RunCabinetTest(Report& report, bool verbose, const std::function<uint16_t()>& drawPort = {});

// A hub with its loop thread and its cabinet, as the script runs them.
struct CabinetHub {
  std::unique_ptr<Hub> hub;
  std::thread loop;  // runs Hub::run; started only when the hub started
  std::unique_ptr<Cabinet> cabinet;

  CabinetHub();
  // stop(), then destroys the cabinet before the hub.
  ~CabinetHub();
  CabinetHub(const CabinetHub&) = delete;
  CabinetHub& operator=(const CabinetHub&) = delete;

  // Stops the cabinet, then the hub, and joins the loop; harmless when
  // either never started or has already stopped.
  void stop();
};

// The script's state from check to check and its steps in order, shared by
// the selftest_cabinet*.cpp files. Only RunCabinetTest uses it.
class CabinetScript {
 public:
  CabinetScript(Report& report, bool verbose, std::function<uint16_t()> drawPort);
  // Stops whatever still runs; the objects go in reverse order of creation.
  ~CabinetScript();
  CabinetScript(const CabinetScript&) = delete;
  CabinetScript& operator=(const CabinetScript&) = delete;

  // The whole script, clean-up included.
  void run();

 private:
  // cabinet.cpp
  bool setUp();          // checks 1 to 3; false ends the script
  bool signIn();         // checks 4 to 8; false ends the script
  void gateLink();       // checks 9 to 16
  void cleanUp();
  // cabinet_access.cpp
  void membersAndKeys();      // checks 17 to 22
  void accessAndManifests();  // checks 23 to 31
  // cabinet_owner.cpp
  void journalAndTokens();   // checks 32 to 37
  void ownerKeyAndUnlink();  // checks 38 to 43
  // cabinet_cloud.cpp
  void cloudMode();  // checks 44 to 46 with their own hub, cabinet and mock

  // "/api/v1/orgs/" + orgId + rest.
  std::string orgPath(const std::string& rest) const;
  // The number of manifest messages the fake gate has received.
  size_t manifestCount();
  // manifestCount once the fake gate has the version the hub last shipped
  // on its link (waiting at most kCabinetWaitMs): a manifest still on its
  // way from an earlier step would otherwise be taken for the next one.
  size_t settledManifestCount();
  // The fake gate's last manifest message; null when none came.
  kx::json::Value lastManifest();
  void check(const std::string& name, bool ok, const std::string& detail);
  // The next loopback port to reserve (RunCabinetTest's drawPort).
  uint16_t drawPort();

  Report& report_;
  const bool verbose_;
  const std::function<uint16_t()> drawPort_;

  std::string dir_;  // state, log and web directory of the self-hosted hub
  uint16_t adminPort_ = 0;
  uint16_t mockPort_ = 0;
  HubConfig config_;
  std::unique_ptr<CabinetHub> selfHosted_;
  std::unique_ptr<FakeGate> gate_;
  ApiClient owner_;
  ApiClient member_;
  ApiClient admin_;

  std::string orgId_;
  std::string kid_;
  std::string orgPublicKey_;  // COSE key JSON text
  std::string gateId_;
  std::string err_;  // the script's one error text; nothing clears it

  std::vector<uint8_t> challenge_;
  TestRegistration registration_;
  std::string credentialId_;
  std::string ruleId_;
  int64_t manifestVersion_ = 0;

  std::string exportedKeyPem_;
  size_t manifestsBefore_ = 0;  // counted by checks 24, 30, 38 and 40
  kx::json::Value unsignedReply_;
  int unsignedStatus_ = 0;

  // Cloud mode.
  std::unique_ptr<kx::HttpServer> mock_;
  std::string dir2_;  // empty unless made for the cloud hub
  std::unique_ptr<CabinetHub> cloud_;
};

}  // namespace kx::cloud
