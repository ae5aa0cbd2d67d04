// The in-process end-to-end self test: a hub on loopback ports with short
// keepalive limits, driven by a fake gate over the link protocol, then the
// cabinet checks. Prints one "PASS" or "FAIL" line per check on standard
// output and a summary.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kx::cloud {

class Hub;
class FakeGate;
struct HubConfig;
struct Report;

// The test hub's DNS suffix: a name under a domain reserved for testing.
inline constexpr char kSelfTestDomainSuffix[] = "gates.selftest.test";
// The address of every test listener and of every check's connection.
inline constexpr char kSelfTestLoopback[] = "127.0.0.1";
// The one relay the test hubs announce.
inline constexpr char kSelfTestRelayAddress[] = "127.0.0.1:7443";
inline constexpr char kSelfTestRelayName[] = "self";
// The display name of the hub run's hub (the cabinet run names its own).
inline constexpr char kSelfTestHubName[] = "selftest";
// The test hub's keepalive: a ping after this much link silence, a drop
// after the second (the service uses 25000 and 75000).
inline constexpr int kSelfTestPingAfterMs = 1500;
inline constexpr int kSelfTestSilenceLimitMs = 6000;

// Seams for tests that make a run fail on purpose; the product leaves both
// empty.
struct SelfTestOptions {
  // Called with the test hub's configuration just before the hub starts.
  std::function<void(HubConfig&)> adjustHubConfig;
  // Draws each loopback port the cabinet checks reserve (see
  // RunCabinetTest); empty: FreeLoopbackPort.
  std::function<uint16_t()> drawCabinetPort;
};

// The configuration the test hubs share: named `hubName`, on a port the
// system picks, bound to kSelfTestLoopback, under kSelfTestDomainSuffix,
// announcing kSelfTestLoopback as tunnel host and the self-test relay, with
// state and log in `dir`. Every other field keeps its default (tunnelPort
// 443 among them).
HubConfig SelfTestHubConfig(const std::string& hubName, const std::string& dir);

// Runs the self test on the calling thread: the hub checks and then the
// cabinet checks, or only the cabinet checks when `cabinetOnly`. Without
// `verbose` standard error goes to /dev/null for the rest of the process.
// Returns the exit status: 0 when no check failed, else 1 (also when the
// temporary directory cannot be made, the test hub does not start or the
// fake gate cannot link, which end the run without a summary).
int RunSelfTest(bool verbose, bool cabinetOnly, const SelfTestOptions& options = {});

// The hub checks, in order, each reported through `report`. `hub` runs its
// loop on another thread; `gate` is unlinked and has no link secret yet;
// `suffix` is the hub's domainSuffix; `error` is the run's error text, shown
// by the checks that fail on an operation's error. Returns false when the
// fake gate could not link, after which the run cannot go on.
bool RunHubChecks(Hub& hub, FakeGate& gate, const std::string& suffix, std::string& error,
                  Report& report);

}  // namespace kx::cloud
