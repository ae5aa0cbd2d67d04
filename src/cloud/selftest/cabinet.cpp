// The frame of the cabinet checks (set-up, order, clean-up) and the checks
// of the sign-in, the organisation and the gate link.
#include "cloud/selftest/cabinet.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "cloud/cabinet/cabinet.h"
#include "cloud/http/client.h"
#include "cloud/http/server.h"
#include "cloud/hub/hub.h"
#include "cloud/selftest/fake_gate.h"
#include "cloud/selftest/selftest.h"
#include "cloud/selftest/util.h"
#include "cloud/state/store.h"
#include "cloud/state/users.h"
#include "cloud/trust/cose_key.h"
#include "cloud/trust/manifest.h"
#include "cloud/trust/org_key.h"

namespace kx::cloud {
namespace {

using kx::json::Value;

constexpr char kDirTemplate[] = "/tmp/kestrix-cloud-cabinet.XXXXXX";
// signIn looks for kIndexTitle in the served page, so the title inside this page and that constant
// must stay identical.
constexpr char kIndexPage[] = "<!doctype html><title>cabinet</title>";
constexpr char kIndexTitle[] = "<title>cabinet</title>";
constexpr char kOwnerLogin[] = "heron";
constexpr char kOwnerPassword[] = "gust-wave-17";
constexpr char kOwnerName[] = "Heron";
constexpr char kWrongPassword[] = "faulty-phrase9";
constexpr char kCabinetHubName[] = "cabinet-selftest";
// A RandomHex suffix of 8 bytes makes each run's admin bearer token different.
constexpr char kAdminTokenPrefix[] = "trialrun-opkey-stamp-";
constexpr size_t kAdminTokenRandomBytes = 8;
constexpr char kGateLabel[] = "office-pc";
constexpr char kSecondLabel[] = "second";
// Used only in the request that must be refused for a missing CSRF header.
constexpr char kRefusedLabel[] = "x";
// Tries for a mock port other than the cabinet's.
constexpr int kPortTries = 5;

}  // namespace

CabinetHub::CabinetHub() = default;

// stop runs first, so the API and the hub's loop thread are down before the objects are freed. The
// cabinet is freed before the hub because its handlers point at the hub.
CabinetHub::~CabinetHub() {
  stop();
  cabinet.reset();
  hub.reset();
}

void CabinetHub::stop() {
  // The cabinet's handlers use the hub, so it goes first.
  if (cabinet) cabinet->stop();
  // After the join the thread is no longer joinable, so a second stop, such as the one from the
  // destructor, does not stop the hub again.
  if (loop.joinable()) {
    hub->stop();
    loop.join();
  }
}

CabinetScript::CabinetScript(Report& report, bool verbose, std::function<uint16_t()> drawPort)
    : report_(report), verbose_(verbose), drawPort_(std::move(drawPort)) {}

// Servers are stopped before any object is freed. The fake gate is dropped before the self-hosted
// hub it is linked to, and the exported key PEM is wiped.
CabinetScript::~CabinetScript() {
  if (cloud_) cloud_->stop();
  if (mock_) mock_->stop();
  if (selfHosted_) selfHosted_->stop();
  cloud_.reset();
  mock_.reset();
  gate_.reset();
  selfHosted_.reset();
  SecureClear(exportedKeyPem_);
}

std::string CabinetScript::orgPath(const std::string& rest) const {
  // With orgId_ "o1" and rest "/gates" this gives "/api/v1/orgs/o1/gates". Before signIn succeeds
  // the id is empty.
  return "/api/v1/orgs/" + orgId_ + rest;
}

size_t CabinetScript::manifestCount() { return gate_->manifestSnapshot().size(); }

// Polls until the newest manifest the fake gate holds has a version at least the hub's
// manifestSent for the gate's live link. shipped() takes the hub lock on every poll. With no live
// link shipped() is 0, which any state satisfies at once. The WaitUntil result is ignored and the
// count is returned either way.
size_t CabinetScript::settledManifestCount() {
  Hub* hub = selfHosted_ ? selfHosted_->hub.get() : nullptr;
  if (!hub) return manifestCount();
  auto shipped = [&] {
    std::lock_guard<std::mutex> guard(hub->lock);
    Hub::Conn* link = hub->liveLink(gateId_);
    return link ? link->link->manifestSent : int64_t(0);
  };
  WaitUntil([&] { return lastManifest().get("manifest").get("version").asInt(0) >= shipped(); },
            kCabinetWaitMs);
  return manifestCount();
}

Value CabinetScript::lastManifest() {
  // Returns a null Value when none arrived, so chained get() calls read defaults.
  const std::vector<Value> all = gate_->manifestSnapshot();
  return all.empty() ? Value() : all.back();
}

void CabinetScript::check(const std::string& name, bool ok, const std::string& detail) {
  report_.check(name, ok, detail);
}

// Without a supplied drawer each call asks FreeLoopbackPort.
uint16_t CabinetScript::drawPort() { return drawPort_ ? drawPort_() : FreeLoopbackPort(); }

// The stages must run in this order: each one relies on orgId_, gateId_, gate_ or session state
// that an earlier stage left behind. The self-hosted hub is stopped before cloudMode starts its
// own.
void CabinetScript::run() {
  if (!setUp()) return;
  if (!signIn()) {
    // Without a session and an organisation nothing after this can pass.
    selfHosted_->stop();
    return;
  }
  gateLink();
  membersAndKeys();
  accessAndManifests();
  journalAndTokens();
  ownerKeyAndUnlink();
  selfHosted_->stop();
  cloudMode();
  cleanUp();
}

bool CabinetScript::setUp() {
  dir_ = MakeTempDirectory(kDirTemplate);
  if (dir_.empty()) {
    check("cabinet: temporary directory", false, "");
    return false;
  }
  adminPort_ = drawPort();
  mockPort_ = drawPort();
  // A clash is redrawn at most five times, so the two ports can still be equal after the loop.
  for (int i = 0; i < kPortTries && mockPort_ == adminPort_; ++i) mockPort_ = drawPort();

  WriteFile(Utf8ToWide(dir_ + "/index.html"), kIndexPage);
  {
    // A store of its own only to write users.json; the hub loads later.
    StateStore seed(dir_);
    UserMap users;
    users[kOwnerLogin] = User{kOwnerLogin, HashPassword(kOwnerPassword), kOwnerName, NowUnix()};
    std::string ignored;
    (void)seed.saveUsers(users, ignored);
  }

  config_ = SelfTestHubConfig(kCabinetHubName, dir_);
  config_.webDir = dir_;
  config_.adminPort = adminPort_;
  config_.adminBind = kSelfTestLoopback;
  config_.adminToken = kAdminTokenPrefix + RandomHex(kAdminTokenRandomBytes);

  selfHosted_ = std::make_unique<CabinetHub>();
  selfHosted_->hub = std::make_unique<Hub>();
  // selfHosted_ is reset on failure, so neither run nor the destructor touches a hub that never
  // started.
  if (!selfHosted_->hub->start(config_, err_)) {
    check("cabinet: hub starts", false, err_);
    selfHosted_.reset();
    return false;
  }
  Hub* hub = selfHosted_->hub.get();
  // hub->run blocks, so it gets its own thread, which CabinetHub::stop joins.
  selfHosted_->loop = std::thread([hub] { hub->run(); });

  selfHosted_->cabinet = std::make_unique<Cabinet>(hub);
  const bool started = selfHosted_->cabinet->start(err_);
  check("cabinet: API on 127.0.0.1:<adminPort> (self-hosted mode)", started,
        started ? "port " + std::to_string(adminPort_) : err_);
  if (!started) {
    selfHosted_.reset();
    return false;
  }

  owner_.port = adminPort_;
  owner_.sendCsrf = true;
  // member_ and admin_ are copied before any login, so they carry the port and CSRF flag but no
  // session. admin_'s token then replaces any cookie.
  member_ = owner_;
  admin_ = owner_;
  admin_.token = config_.adminToken;
  return true;
}

bool CabinetScript::signIn() {
  {
    HttpFetchResult page;
    const bool fetched =
        HttpFetch(LoopbackUrl(adminPort_) + "/cabinet/", "GET", {}, "", page, kApiTimeoutMs);
    check("cabinet: GET /cabinet/ serves index.html from webDir",
          fetched && page.status == 200 && page.body.find(kIndexTitle) != std::string::npos, "");
  }
  int status = 0;
  {
    const Value reply = ApiGet(owner_, "/api/v1/config", status);
    check("cabinet: GET /api/v1/config says self-hosted",
          status == 200 && reply.get("mode").asString() == "self", "");
  }
  check("cabinet: login with a wrong password is refused",
        !ApiLogin(owner_, kOwnerLogin, kWrongPassword), "");
  {
    const Value reply = ApiGet(owner_, "/api/v1/me", status);
    check("cabinet: unauthenticated /me is 401", IsApiError(reply, status, 401, "unauthorized"),
          "");
  }

  const bool loggedIn = ApiLogin(owner_, kOwnerLogin, kOwnerPassword);
  const Value me = ApiGet(owner_, "/api/v1/me", status);
  const Value& orgs = me.get("orgs");
  const Value& org = orgs.at(0);
  const bool ok = loggedIn && status == 200 && me.get("account").asString() == kOwnerLogin &&
                  orgs.size() == 1 && org.get("role").asString() == "owner" &&
                  org.get("plan").asString() == "self";
  // orgId_ and kid_ are stored only on success; every later orgPath depends on them.
  if (ok) {
    orgId_ = org.get("id").asString();
    kid_ = org.get("kid").asString();
  }
  check("cabinet: self-hosted login -> session, personal organisation (owner, plan self)", ok,
        ok ? "org " + orgId_ + ", kid " + kid_ : me.dump());
  return ok;
}

void CabinetScript::gateLink() {
  int status = 0;
  {
    const Value org = ApiGet(owner_, orgPath(""), status);
    const Value& key = org.get("signingKey");
    orgPublicKey_ = key.get("publicKey").asString();
    webauthn::CoseKey cose;
    const bool coseOk = webauthn::CoseKeyFromJson(orgPublicKey_, cose) && !cose.x.empty() &&
                        cose.crv == webauthn::kCrvP256;
    check("cabinet: the organisation has a P-256 signing key held by the cloud",
          status == 200 && coseOk && key.get("holder").asString() == "cloud" &&
              KeyId(orgPublicKey_) == kid_,
          "");
  }
  {
    // CSRF is switched off for exactly one request and restored, because every later cookie
    // mutation needs the header.
    owner_.sendCsrf = false;
    const Value reply =
        ApiPost(owner_, orgPath("/gates/code"), JsonObject({{"label", kRefusedLabel}}), status);
    owner_.sendCsrf = true;
    check("cabinet: a cookie mutation without X-Jvx-Csrf is refused (403 csrf)",
          IsApiError(reply, status, 403, "csrf"), "");
  }
  {
    // Switching to the free plan is what makes the empty relay list and the plan_limit refusal
    // below the expected results.
    const Value reply =
        ApiCall(owner_, "PATCH", orgPath(""), JsonObject({{"plan", "free"}}), status);
    check("cabinet: PATCH plan -> free (self-hosted may)",
          status == 200 && reply.get("plan").asString() == "free", "");
  }

  // The fake gate dials the port the hub actually bound, not a configured one.
  gate_ = std::make_unique<FakeGate>(selfHosted_->hub->boundPort);
  {
    const Value minted =
        ApiPost(owner_, orgPath("/gates/code"), JsonObject({{"label", kGateLabel}}), status);
    const std::string code = minted.get("code").asString();
    const bool mintedOk = status == 200 && !code.empty();
    Value reply;
    // The claim is attempted only when minting returned a code, so err_ can hold an older message
    // on failure.
    const bool claimed = mintedOk && gate_->claim(code, reply, err_);
    const Value& orgKey = reply.get("orgKey");
    const bool ok = claimed && reply.get("t").asString() == "claimed" &&
                    reply.get("orgId").asString() == orgId_ &&
                    orgKey.get("kid").asString() == kid_ &&
                    orgKey.get("publicKey").asString() == orgPublicKey_;
    check("cabinet: code minted in the organisation -> claim -> claimed carries orgKey {kid, "
          "publicKey}",
          ok, ok ? "" : err_ + " " + reply.dump());
  }
  {
    const bool linked = gate_->connectAndLink(err_);
    const Value welcome = gate_->welcomeSnapshot();
    const size_t relays = welcome.get("relays").size();
    check("cabinet: link up; the free plan gets no relays in welcome", linked && relays == 0,
          linked ? "relays " + std::to_string(relays) : err_);
  }
  {
    const Value reply = ApiGet(owner_, orgPath("/gates"), status);
    const Value& gates = reply.get("gates");
    const Value& entry = gates.at(0);
    // gateId_ is taken only when exactly one gate is listed; the condition below then rejects any
    // other count.
    if (gates.size() == 1) gateId_ = entry.get("id").asString();
    const bool ok = status == 200 && gates.size() == 1 && gateId_ == gate_->gateIdHex &&
                    entry.get("label").asString() == kGateLabel &&
                    entry.get("live").get("connected").asBool(false) &&
                    entry.get("thumbprint").asString() == kFakeGateThumbprint &&
                    entry.get("publicHost").asString() ==
                        gateId_ + "." + std::string(kSelfTestDomainSuffix);
    check("cabinet: GET gates shows the gate connected, with the thumbprint from hello", ok,
          reply.dump().substr(0, kCabinetDetailBytes));
  }
  {
    const Value reply =
        ApiPost(owner_, orgPath("/gates/code"), JsonObject({{"label", kSecondLabel}}), status);
    check("cabinet: a second gate on the free plan is refused (plan_limit)",
          IsApiError(reply, status, 403, "plan_limit"), "");
  }
  {
    // The first manifest must list no credentials yet. It is checked by re-deriving ManifestText
    // and verifying its signature with the organisation's public key.
    const bool arrived = WaitUntil([this] { return manifestCount() > 0; }, kCabinetWaitMs);
    bool ok = false;
    std::string detail = "no manifest";
    if (arrived) {
      const Value message = gate_->manifestSnapshot().front();
      Manifest manifest;
      const bool parsed = ParseManifest(message.get("manifest"), manifest, err_, 0);
      ok = parsed && manifest.credentials.empty() && manifest.gateId == gateId_ &&
           manifest.orgId == orgId_ && message.get("kid").asString() == kid_ &&
           VerifyEs256(ManifestText(manifest), orgPublicKey_, message.get("signature").asString());
      detail = "v" + std::to_string(parsed ? manifest.version : 0);
    }
    check("cabinet: the gate receives the initial signed manifest on link up (verified with "
          "orgKey)",
          ok, detail);
  }
}

void CabinetScript::cleanUp() {
  // In verbose mode the directory is kept and its path printed, so the state can be inspected.
  if (!verbose_) {
    RemoveTree(dir_);
  } else {
    std::printf("(state kept in %s)\n", dir_.c_str());
    std::fflush(stdout);
  }
}

void RunCabinetTest(Report& report, bool verbose, const std::function<uint16_t()>& drawPort) {
  // The script lives inside the try, so unwinding destroys it, and with it stops its hubs and
  // servers, before the catch reports the error as one failed check.
  try {
    CabinetScript script(report, verbose, drawPort);
    script.run();
  } catch (const std::exception& e) {
    // Reached after the script's destructor stopped its hubs and servers.
    report.check("cabinet checks ended by an error", false, e.what());
  }
}

}  // namespace kx::cloud
