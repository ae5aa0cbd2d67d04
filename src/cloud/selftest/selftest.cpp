#include "cloud/selftest/selftest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "cloud/hub/hub.h"
#include "cloud/selftest/cabinet.h"
#include "cloud/selftest/fake_gate.h"
#include "cloud/selftest/util.h"
#include "cloud/state/config.h"

namespace kx::cloud {
namespace {

constexpr char kTempTemplate[] = "/tmp/kestrix-cloud-selftest.XXXXXX";
constexpr wchar_t kLogName[] = L"selftest";

// Standard output carries the result lines and is never redirected.
void SilenceStandardError() {
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  dup2(fd, STDERR_FILENO);
  close(fd);
}

// The hub checks with the hub running; false when the run must end early.
// An exception (the random source failing) is one failed check, so the hub
// is still stopped and joined.
bool HubChecksGuarded(Hub& hub, FakeGate& gate, std::string& error, Report& report) {
  try {
    return RunHubChecks(hub, gate, kSelfTestDomainSuffix, error, report);
  } catch (const std::exception& e) {
    report.check("hub checks ended by an error", false, e.what());
    return true;
  }
}

}  // namespace

HubConfig SelfTestHubConfig(const std::string& hubName, const std::string& dir) {
  HubConfig config;
  config.port = 0;  // the system picks a free port
  config.bind = kSelfTestLoopback;
  config.hub = hubName;
  config.domainSuffix = kSelfTestDomainSuffix;
  config.tunnelHost = kSelfTestLoopback;
  config.relays = {Relay{kSelfTestRelayAddress, kSelfTestRelayName}};
  config.stateDir = dir;
  config.logDir = dir;
  return config;
}

int RunSelfTest(bool verbose, bool cabinetOnly, const SelfTestOptions& options) {
  if (!verbose) SilenceStandardError();
  const std::string dir = MakeTempDirectory(kTempTemplate);
  Report report;

  if (cabinetOnly) {
    // Without a directory of its own the run still goes on, only unlogged.
    if (!dir.empty()) kx::InitLog(kx::Utf8ToWide(dir), kLogName);
    RunCabinetTest(report, verbose, options.drawCabinetPort);
    if (!dir.empty()) RemoveTree(dir);
  } else {
    if (dir.empty()) {
      std::printf("FAIL  cannot create a temporary directory\n");
      std::fflush(stdout);
      return 1;
    }
    kx::InitLog(kx::Utf8ToWide(dir), kLogName);

    auto hub = std::make_unique<Hub>();
    hub->pingAfterMs = kSelfTestPingAfterMs;
    hub->silenceLimitMs = kSelfTestSilenceLimitMs;
    HubConfig config = SelfTestHubConfig(kSelfTestHubName, dir);
    config.tunnelPort = 0;
    if (options.adjustHubConfig) options.adjustHubConfig(config);
    std::string error;
    const bool started = hub->start(config, error);
    report.check("hub starts on an ephemeral port", started,
                 started ? "port " + std::to_string(hub->boundPort) : error);
    if (!started) return 1;  // the directory and its log stay for a look

    std::thread loop([&hub] { hub->run(); });
    auto gate = std::make_unique<FakeGate>(hub->boundPort);
    const bool goOn = HubChecksGuarded(*hub, *gate, error, report);
    hub->stop();
    loop.join();
    gate.reset();  // closes its link
    hub.reset();
    RemoveTree(dir);
    if (!goOn) return 1;
    RunCabinetTest(report, verbose, options.drawCabinetPort);
  }

  std::printf("\npassed %d, failed %d\n", report.passed, report.failed);
  std::fflush(stdout);
  return report.failed != 0 ? 1 : 0;
}

}  // namespace kx::cloud
