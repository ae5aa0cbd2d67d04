// The gate routes of the organisation API: the gates with their live link
// and the pending link codes, minting a code within the plan's gate quota,
// renaming and grouping a gate, unlinking it, a control message for a
// session participant, the gate's manifest and the owner's signature of it.
// They run inside the organisation API's frame with Hub::lock held; what
// reaches a gate goes through the hub's operations.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "cloud/cabinet/cabinet.h"
#include "cloud/hub/change.h"
#include "cloud/hub/hub.h"
#include "cloud/state/config.h"
#include "cloud/state/plans.h"
#include "cloud/state/store.h"

namespace kx::cloud {

namespace {

using kx::json::Value;

Value Empty() { return Value(Value::Type::Object); }

Value GateEntry(Hub& hub, const Gate& gate) {
  const HubConfig& cfg = hub.config;
  Value groups(Value::Type::Array);
  for (const std::string& group : gate.groups) groups.push(group);
  Value entry(Value::Type::Object);
  entry.set("id", gate.id);
  entry.set("label", gate.label);
  entry.set("machine", gate.machine);
  entry.set("platform", gate.platform);
  entry.set("version", gate.version);
  entry.set("linkedAt", gate.linkedAt);
  entry.set("lastSeen", gate.lastSeen);
  entry.set("publicHost", LowerCopy(gate.id) + "." + cfg.domainSuffix);
  entry.set("publicPort", cfg.publicPort);
  entry.set("thumbprint", gate.thumbprint);
  entry.set("groups", std::move(groups));
  entry.set("manifestVersion", gate.manifestVersion);
  entry.set("manifestSigned", !gate.manifestSignature.empty());
  entry.set("manifestAckedVersion", gate.manifestAckedVersion);
  entry.set("live", hub.gateLinkJson(gate.id));
  return entry;
}

void ListGates(Cabinet& cab, Cabinet::Ctx& ctx, Cabinet::OrgCall& call) {
  if (!cab.requireRole(call.level, ctx, kLevelMember)) return;
  StateStore& store = *cab.hub->store;
  Value gates(Value::Type::Array);
  for (const std::string& id : store.gatesOfOrg(call.org->id)) {
    gates.push(GateEntry(*cab.hub, store.gates.at(id)));
  }
  // Expired codes are left out here and purged at the next mint.
  Value codes(Value::Type::Array);
  for (const LinkCode& code : store.codes) {
    if (code.orgId != call.org->id || code.expiresAt <= call.now) continue;
    Value entry(Value::Type::Object);
    entry.set("code", code.code);
    entry.set("label", code.label);
    entry.set("expiresAt", code.expiresAt);
    codes.push(std::move(entry));
  }
  Value reply(Value::Type::Object);
  reply.set("gates", std::move(gates));
  reply.set("codes", std::move(codes));
  ctx.ok(std::move(reply));
}

void MintCode(Cabinet& cab, Cabinet::Ctx& ctx, Cabinet::OrgCall& call) {
  if (!cab.requireRole(call.level, ctx, kLevelAdmin)) return;
  StateStore& store = *cab.hub->store;
  Org& org = *call.org;
  // Pending codes are not counted: the claim checks the quota again.
  const PlanLimits limits = PlanLimitsFor(org.plan);
  if (!GateQuotaAllows(limits, static_cast<int64_t>(store.countGatesOfOrg(org.id)))) {
    ctx.error(403, "plan_limit", "the plan allows " + std::to_string(limits.gates) + " gate(s)");
    return;
  }
  const std::string label = ClipText(ctx.body.get("label").asString(""), kMaxLabelBytes);
  StoreChange change(*cab.hub);
  const LinkCode code = store.mintCode(label, call.now, org.id);
  change.logEvent(org.id, call.actor, "gate.code", "", "", code.label);
  if (!CommitChange(change, ctx)) return;
  Value reply(Value::Type::Object);
  reply.set("code", code.code);
  reply.set("label", code.label);
  reply.set("expiresAt", code.expiresAt);
  // The port the hub really listens on, which is where the gate must link.
  reply.set("hubPort", cab.hubPort());
  ctx.ok(std::move(reply));
}

// PATCH of a gate. Every field is checked before any is applied, so a
// refused request changes nothing.
void ChangeGate(Cabinet& cab, Cabinet::Ctx& ctx, Cabinet::OrgCall& call, Gate& gate) {
  if (!cab.requireRole(call.level, ctx, kLevelAdmin)) return;
  const Value& body = ctx.body;
  const bool hasGroups = body.has("groups");
  std::vector<std::string> groups;
  if (hasGroups) {
    // An object gives its member values; a scalar or null gives no groups.
    static const std::vector<Value> kNoItems;
    const Value& given = body.get("groups");
    const bool container = given.type == Value::Type::Array || given.type == Value::Type::Object;
    for (const Value& item : container ? given.items : kNoItems) {
      std::string name = item.asString("");
      if (!ValidGroupName(name)) {
        ctx.error(400, "bad_request", "group names: letters, digits, - and _ (up to 32)");
        return;
      }
      if (std::find(groups.begin(), groups.end(), name) == groups.end()) {
        groups.push_back(std::move(name));
      }
    }
  }
  StoreChange change(*cab.hub);
  if (body.has("label")) gate.label = ClipText(body.get("label").asString(""), kMaxLabelBytes);
  if (hasGroups) gate.groups = std::move(groups);
  change.logEvent(call.org->id, call.actor, "gate.updated", gate.id, "", body.dump());
  // Groups decide which "group:" rules reach this gate; its label is not
  // in its manifest.
  if (hasGroups) cab.hub->policyChanged(call.org->id, gate.id);
  if (!CommitChange(change, ctx)) return;
  ctx.ok(Empty());
}

void UnlinkGate(Cabinet& cab, Cabinet::Ctx& ctx, Cabinet::OrgCall& call, const std::string& gateId) {
  if (!cab.requireRole(call.level, ctx, kLevelAdmin)) return;
  // Removes the record; once saved, journals and tells a live link.
  StoreChange change(*cab.hub);
  cab.hub->unlinkGate(gateId, call.actor, change);
  if (!CommitChange(change, ctx)) return;
  ctx.ok(Empty());
}

void Control(Cabinet& cab, Cabinet::Ctx& ctx, Cabinet::OrgCall& call, const std::string& gateId) {
  if (!cab.requireRole(call.level, ctx, kLevelAdmin)) return;
  const int64_t participant = ctx.body.get("participantId").asInt(-1);
  if (participant < 0) {
    ctx.error(400, "bad_request", "participantId is required (0 = the host)");
    return;
  }
  Value message(Value::Type::Object);
  message.set("t", "control");
  message.set("id", participant);
  if (!cab.hub->sendToGate(gateId, message)) {
    ctx.error(409, "gate_offline", "the gate is not linked now");
    return;
  }
  cab.hub->store->logEvent(call.org->id, call.actor, "gate.control", gateId, "",
                           "participant " + std::to_string(participant));
  ctx.ok(Empty());
}

void ManifestView(Cabinet& cab, Cabinet::Ctx& ctx, Cabinet::OrgCall& call, const Gate& gate) {
  if (!cab.requireRole(call.level, ctx, kLevelAdmin)) return;
  // Null when there is no manifest or its text does not parse; "canonical"
  // still shows the text.
  Value manifest;
  if (!gate.manifestJson.empty() && !kx::json::Parse(gate.manifestJson, manifest)) manifest = Value();
  Value view(Value::Type::Object);
  view.set("manifest", std::move(manifest));
  view.set("canonical", gate.manifestJson);
  view.set("version", gate.manifestVersion);
  view.set("signed", !gate.manifestSignature.empty());
  view.set("signature", gate.manifestSignature);
  view.set("kid", gate.manifestKid);
  view.set("ackedVersion", gate.manifestAckedVersion);
  view.set("keyHolder", call.org->signingKey.holder);
  ctx.ok(std::move(view));
}

void UploadSignature(Cabinet& cab, Cabinet::Ctx& ctx, Cabinet::OrgCall& call,
                     const std::string& gateId) {
  if (!cab.requireRole(call.level, ctx, kLevelAdmin)) return;
  const std::string signature = ctx.body.get("signature").asString("");
  const int64_t version = ctx.body.get("version").asInt(0);
  std::string code;
  // Checks and stores; the commit saves and ships to a live gate.
  StoreChange change(*cab.hub);
  if (!cab.hub->acceptSignature(gateId, version, signature, code)) {
    ctx.error(code == "not_found" ? 404 : 409, code, "the signature was not accepted: " + code);
    return;
  }
  StateStore& store = *cab.hub->store;
  auto it = store.gates.find(gateId);
  const int64_t stored = it != store.gates.end() ? it->second.manifestVersion : version;
  change.logEvent(call.org->id, call.actor, "manifest.signed", gateId, "", "v" + std::to_string(stored));
  if (!CommitChange(change, ctx)) return;
  ctx.ok(Empty());
}

}  // namespace

void Cabinet::orgGates(Ctx& ctx, OrgCall& call) {
  const std::string& method = ctx.method;
  if (call.item.empty() && method == "GET") {
    ListGates(*this, ctx, call);
    return;
  }
  if (call.item == "code" && method == "POST") {
    MintCode(*this, ctx, call);
    return;
  }
  // Anything else names a gate; "code" with another method too.
  StateStore& store = *hub->store;
  auto it = store.gates.find(call.item);
  if (it == store.gates.end() || it->second.orgId != call.org->id) {
    ctx.error(404, "not_found", "no such gate in this organisation");
    return;
  }
  Gate& gate = it->second;
  const std::string gateId = gate.id;
  if (call.subItem.empty() && method == "PATCH") {
    ChangeGate(*this, ctx, call, gate);
  } else if (call.subItem.empty() && method == "DELETE") {
    UnlinkGate(*this, ctx, call, gateId);
  } else if (call.subItem == "control" && method == "POST") {
    Control(*this, ctx, call, gateId);
  } else if (call.subItem == "manifest" && call.detail.empty() && method == "GET") {
    ManifestView(*this, ctx, call, gate);
  } else if (call.subItem == "manifest" && call.detail == "signature" && method == "POST") {
    UploadSignature(*this, ctx, call, gateId);
  } else {
    ctx.error(404, "not_found");
  }
}

}  // namespace kx::cloud
