// The organisation API's test rig: the cabinet rig with organisations,
// members, gates and rules stored directly, sessions made without a
// sign-in, and gates linked to the hub with the library's own link client,
// so that what a route ships can be read at the gate.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "cloud/cabinet/test_fixture.h"
#include "cloud/hub/test_util.h"
#include "cloud/state/store.h"
#include "cloud/trust/org_key.h"

namespace kx::cloud::org_testing {

using cabinet_testing::kAdminToken;
using cabinet_testing::Reply;
using cabinet_testing::Session;
using kx::json::Value;

// The admin token as a bearer "session".
inline Session AdminSession() { return {kAdminToken, "", ""}; }

class OrgRig : public cabinet_testing::CabinetRig {
 public:
  // A bearer session for the account, stored as sign-in would store it.
  Session sessionFor(const std::string& account, const std::string& name = "") {
    CabinetSession s;
    s.id = kx::RandomHex(32);
    s.account = account;
    s.name = name;
    s.csrf = kx::RandomHex(16);
    s.expiresAt = clockNow + 43200;
    s.checkedAt = clockNow;
    std::lock_guard<std::mutex> g(cabinet->sessionsMutex);
    cabinet->sessions[s.id] = s;
    return {s.id, s.csrf, account};
  }

  // An organisation with a fresh key held by the hub and its owner as the
  // only member.
  void makeOrg(const std::string& id, const std::string& owner, const std::string& plan = "self") {
    SigningKeyPem key;
    std::string err;
    ASSERT_TRUE(GenerateSigningKey(key, err)) << err;
    withStore([&](StateStore& s) {
      Org org;
      org.id = id;
      org.name = "Org " + id;
      org.ownerAccount = owner;
      org.plan = plan;
      org.signingKey.kid = key.kid;
      org.signingKey.publicKey = key.publicKey;
      org.signingKey.publicKeyPem = key.publicKeyPem;
      org.signingKey.privateKeyPem = key.privateKeyPem;
      Member m;
      m.account = owner;
      m.role = "owner";
      m.label = owner;
      org.members.push_back(m);
      s.orgs[id] = org;
      return 0;
    });
  }

  void addMember(const std::string& orgId, const std::string& account, const std::string& role,
                 bool disabled = false, const std::string& label = "") {
    withStore([&](StateStore& s) {
      Member m;
      m.account = account;
      m.role = role;
      m.disabled = disabled;
      m.label = label;
      s.orgs.at(orgId).members.push_back(m);
      return 0;
    });
  }

  // A gate record of the organisation (seed picks its id and secret).
  testing::GateRecord addGate(const std::string& orgId, uint8_t seed, const std::string& label = "",
                              const std::vector<std::string>& groups = {}) {
    testing::GateRecord rec = testing::MakeGate(seed);
    rec.orgId = orgId;
    withStore([&](StateStore& s) {
      Gate g;
      g.id = rec.id;
      g.linkSecret = rec.secret;
      g.orgId = orgId;
      g.label = label;
      g.machine = "machine-" + std::to_string(seed);
      g.platform = "linux";
      g.groups = groups;
      s.gates[g.id] = g;
      return 0;
    });
    return rec;
  }

  // A rule stored directly; returns its id.
  std::string addRule(const std::string& orgId, const std::string& account, const std::string& target,
                      const std::string& role = "watch", int64_t until = 0) {
    return withStore([&](StateStore& s) {
      AccessRule r;
      r.id = kx::RandomHex(8);
      r.memberAccount = account;
      r.target = target;
      r.role = role;
      r.conditions.until = until;
      s.orgs.at(orgId).access.push_back(r);
      return r.id;
    });
  }

  void addCredential(const std::string& account, const std::string& id, const std::string& label = "key") {
    SigningKeyPem key;
    std::string err;
    ASSERT_TRUE(GenerateSigningKey(key, err)) << err;
    withStore([&](StateStore& s) {
      Credential c;
      c.id = id;
      c.publicKey = key.publicKey;
      c.aaguid = std::string(32, '0');
      c.label = label;
      c.addedAt = 1;
      s.credentials[account].push_back(c);
      return 0;
    });
  }

  // A request to "/api/v1/orgs/<orgId><rest>" as the session.
  Reply org(const Session& who, const std::string& method, const std::string& orgId,
            const std::string& rest = "", const std::string& body = "") {
    return callBearer(who, method, "/api/v1/orgs/" + orgId + rest, body);
  }

  Org orgCopy(const std::string& id) {
    return withStore([&](StateStore& s) {
      const Org* o = s.findOrg(id);
      return o != nullptr ? *o : Org();
    });
  }

  Gate gateCopy(const std::string& id) {
    return withStore([&](StateStore& s) {
      auto it = s.gates.find(id);
      return it != s.gates.end() ? it->second : Gate();
    });
  }

  // The organisation's manifest revision (-1 when it does not exist).
  int64_t revision(const std::string& orgId) {
    return withStore([&](StateStore& s) {
      const Org* o = s.findOrg(orgId);
      return o != nullptr ? o->manifestVersion : int64_t{-1};
    });
  }

  // Links the gate and says hello; the peer is kept until the rig goes.
  testing::LinkPeer& link(const testing::GateRecord& gate) {
    peers_.push_back(std::make_unique<testing::LinkPeer>(hub.boundPort));
    testing::LinkPeer& peer = *peers_.back();
    EXPECT_EQ(peer.linkAndHello(gate).get("t").asString(), "welcome") << peer.error;
    return peer;
  }

 private:
  std::vector<std::unique_ptr<testing::LinkPeer>> peers_;
};

// Body text of a JSON object given as pairs of key and value.
inline std::string Body(std::initializer_list<std::pair<const char*, Value>> members) {
  Value v(Value::Type::Object);
  for (const auto& [key, value] : members) v.set(key, value);
  return v.dump();
}

}  // namespace kx::cloud::org_testing
