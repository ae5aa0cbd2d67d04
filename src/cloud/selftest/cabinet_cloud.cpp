// The cloud-mode checks: a second hub and cabinet that sign users in
// through the mock account server, where the plan follows the subscription
// and the owner may not change it.
#include <stdlib.h>

#include <string>

#include "base/json.h"
#include "cloud/cabinet/cabinet.h"
#include "cloud/http/server.h"
#include "cloud/hub/hub.h"
#include "cloud/selftest/cabinet.h"
#include "cloud/selftest/selftest.h"
#include "cloud/selftest/util.h"

namespace kx::cloud {
namespace {

using kx::json::Value;

constexpr char kCloudDirTemplate[] = "/tmp/kestrix-cloud-cabinet2.XXXXXX";
constexpr char kBindVariable[] = "QUORLEDGER_BIND";
constexpr char kWrongPassword[] = "qaxi";
constexpr uint64_t kMockBodyLimit = 262144;

}  // namespace

void CabinetScript::cloudMode() {
  // The mock must answer on loopback only, whatever the caller's
  // environment said.
  setenv(kBindVariable, kSelfTestLoopback, 1);
  mock_ = std::make_unique<kx::HttpServer>();
  std::string mockError;
  const bool mockUp = mock_->start(mockPort_, MockAccountServer, mockError, kMockBodyLimit);
  check("cabinet: mock AccountServer up", mockUp,
        mockUp ? "port " + std::to_string(mockPort_) : mockError);

  dir2_ = MakeTempDirectory(kCloudDirTemplate);
  HubConfig cloudConfig = config_;
  cloudConfig.stateDir = dir2_.empty() ? dir_ : dir2_;
  cloudConfig.logDir = cloudConfig.stateDir;
  cloudConfig.adminPort = drawPort();
  cloudConfig.accountServer = LoopbackUrl(mockPort_);

  cloud_ = std::make_unique<CabinetHub>();
  cloud_->hub = std::make_unique<Hub>();
  Hub* hub = cloud_->hub.get();
  const bool hubUp = hub->start(cloudConfig, err_);
  if (hubUp) cloud_->loop = std::thread([hub] { hub->run(); });
  cloud_->cabinet = std::make_unique<Cabinet>(hub);
  const bool cabinetUp = hubUp && cloud_->cabinet->start(err_);

  ApiClient cloudUser;
  cloudUser.port = cloudConfig.adminPort;
  cloudUser.sendCsrf = true;
  int status = 0;
  Value me2;
  {
    bool ok = false;
    if (!ApiLogin(cloudUser, kMockAccountEmail, kWrongPassword) && cabinetUp) {
      ok = ApiLogin(cloudUser, kMockAccountEmail, kMockAccountPassword);
    }
    me2 = ApiGet(cloudUser, "/api/v1/me", status);
    const Value& orgs = me2.get("orgs");
    // Without a cloud cabinet its port answers with whatever took it, if
    // anything: the start error says what went wrong, that reply does not.
    check("cabinet: cloud mode - login proxied to AccountServer, wrong password refused, plan "
          "pro from the kestrix subscription",
          ok && status == 200 && me2.get("mode").asString() == "cloud" && orgs.size() == 1 &&
              orgs.at(0).get("plan").asString() == "pro" &&
              me2.get("name").asString() == kMockAccountName,
          cabinetUp ? me2.dump().substr(0, kCabinetDetailBytes) : err_);
  }
  {
    int configStatus = 0;
    const Value config = ApiGet(cloudUser, "/api/v1/config", configStatus);
    const std::string firstOrg = me2.get("orgs").at(0).get("id").asString();
    const Value reply = ApiCall(cloudUser, "PATCH", "/api/v1/orgs/" + firstOrg,
                                JsonObject({{"plan", "self"}}), status);
    check("cabinet: cloud mode - the plan is read-only for the owner (PATCH plan -> forbidden)",
          IsApiError(reply, status, 403, "forbidden") &&
              config.get("mode").asString() == "cloud",
          "");
  }

  cloud_->stop();
  mock_->stop();
  if (!dir2_.empty()) RemoveTree(dir2_);
  cloud_.reset();
  mock_.reset();
}

}  // namespace kx::cloud
