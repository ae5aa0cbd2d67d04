// The organisation API's frame: every request under "/api/v1/orgs/<id>/"
// finds its organisation, works out the caller's role there and is
// dispatched with Hub::lock held for the whole request. Also the routes on
// the organisation itself: its view, change and deletion, its signing key
// and the key's export to the owner, the live status of its gates, and its
// journal with the CSV export.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "cloud/cabinet/cabinet.h"
#include "cloud/cabinet/views.h"
#include "cloud/hub/change.h"
#include "cloud/hub/hub.h"
#include "cloud/state/conditions.h"
#include "cloud/state/plans.h"
#include "cloud/state/store.h"
#include "cloud/trust/org_key.h"

namespace kx::cloud {

namespace {

using kx::json::Value;

// Exported keys are protected by a password of at least this many bytes.
constexpr size_t kMinExportPasswordBytes = 8;
// Journal reads: the default and the largest number of events per reply.
constexpr int64_t kDefaultEventLimit = 200;
constexpr int64_t kMaxEventLimit = 1000;
constexpr const char* kCsvHeader = "ts,actor,type,gateId,member,detail\r\n";
constexpr const char* kCsvContentType = "text/csv; charset=utf-8";

// Index of the first path segment after the organisation id
// ("api", "v1", "orgs", id, section, item, sub-item, detail).
constexpr size_t kSectionSegment = 4;

std::string SegmentOr(const std::vector<std::string>& segments, size_t index) {
  return index < segments.size() ? segments[index] : std::string();
}

// PATCH of the organisation. Every field is checked before any is applied,
// so a refused request leaves the organisation exactly as it was (no
// changed policy whose manifests were never rebuilt).
void UpdateOrg(Cabinet& cab, Cabinet::Ctx& ctx, Cabinet::OrgCall& call) {
  if (!cab.requireRole(call.level, ctx, kLevelOwner)) return;
  const Value& body = ctx.body;
  Org& org = *call.org;

  const bool hasName = body.has("name");
  std::string name;
  if (hasName) {
    name = ClipText(body.get("name").asString(""), kMaxOrgNameBytes);
    if (name.empty()) {
      ctx.error(400, "bad_request", "name is empty");
      return;
    }
  }
  const bool hasPlan = body.has("plan");
  std::string plan;
  if (hasPlan) {
    plan = body.get("plan").asString("");
    if (!IsValidPlan(plan)) {
      ctx.error(400, "bad_request", "plan must be free, pro or self");
      return;
    }
    if (cab.cloudMode() && !ctx.admin) {
      ctx.error(403, "forbidden", "the plan follows the subscription in cloud mode");
      return;
    }
  }
  const bool hasPolicy = body.has("policy");
  const Value& policy = body.get("policy");
  const bool hasManaged = policy.has("managedOnly");
  const bool hasLeaderLeft = policy.has("leaderLeft");
  const std::string leaderLeft = policy.get("leaderLeft").asString("");
  if (hasLeaderLeft && !IsLeaderLeftPolicy(leaderLeft)) {
    ctx.error(400, "bad_request", "policy.leaderLeft must be host or next");
    return;
  }

  StateStore& store = *cab.hub->store;
  StoreChange change(*cab.hub);
  if (hasName) org.name = name;
  if (hasPlan) {
    if (plan != org.plan) {
      change.logEvent(org.id, call.actor, "org.plan", "", "", org.plan + " -> " + plan);
    }
    org.plan = plan;
  }
  if (hasManaged) org.managedOnly = policy.get("managedOnly").asBool(false);
  if (hasLeaderLeft) org.leaderLeft = leaderLeft;
  change.logEvent(org.id, call.actor, "org.updated", "", "", body.dump());
  if (hasPolicy) cab.hub->policyChanged(org.id, "");
  if (!CommitChange(change, ctx)) return;
  ctx.ok(OrgJson(store, org, call.role));
}

void DeleteOrg(Cabinet& cab, Cabinet::Ctx& ctx, Cabinet::OrgCall& call) {
  if (!cab.requireRole(call.level, ctx, kLevelOwner)) return;
  StateStore& store = *cab.hub->store;
  const std::string id = call.org->id;
  const std::string name = call.org->name;
  // Each gate is removed, and once the one save covering them all has
  // worked, journaled and its live link told it is unlinked.
  StoreChange change(*cab.hub);
  for (const std::string& gateId : store.gatesOfOrg(id)) {
    cab.hub->unlinkGate(gateId, call.actor, change);
  }
  change.logEvent(id, call.actor, "org.deleted", "", "", name);
  store.orgs.erase(id);
  call.org = nullptr;
  if (!CommitChange(change, ctx)) return;
  ctx.ok(Value(Value::Type::Object));
}

// Hands the signing key to the owner, encrypted under their password; the
// hub keeps no copy and from then on leaves manifests to the owner's
// signature.
void ExportKey(Cabinet& cab, Cabinet::Ctx& ctx, Cabinet::OrgCall& call) {
  if (!cab.requireRole(call.level, ctx, kLevelOwner)) return;
  Org& org = *call.org;
  SigningKey& key = org.signingKey;
  if (key.holder != "cloud" || key.privateKeyPem.empty()) {
    ctx.error(409, "conflict", "the key has already been handed to the owner");
    return;
  }
  std::string password = ctx.body.get("password").asString("");
  WipeSecretMember(ctx.body, "password");
  if (password.size() < kMinExportPasswordBytes) {
    SecureClear(password);
    ctx.error(400, "bad_request", "a password of at least 8 characters protects the exported key");
    return;
  }
  std::string pem, err;
  const bool encrypted = EncryptPrivateKeyPem(key.privateKeyPem, password, pem, err);
  SecureClear(password);
  if (!encrypted) {
    ctx.error(500, "internal_error", err);
    return;
  }
  // Unsaved, the hub would sign with the key again after a restart while
  // the owner holds the only copy they know of: the export is saved first
  // and undone (the key kept) when that fails.
  StoreChange change(*cab.hub);
  SecureClear(key.privateKeyPem);
  key.holder = "owner";
  change.logEvent(org.id, call.actor, "org.key_exported", "", "", key.kid);
  if (!CommitChange(change, ctx)) {
    SecureClear(pem);
    return;
  }

  Value reply(Value::Type::Object);
  reply.set("kid", key.kid);
  reply.set("fileName", "org-" + org.id + "-signing.key");
  reply.set("privateKeyPem", pem);
  reply.set("holder", "owner");
  SecureClear(pem);
  ctx.ok(std::move(reply));
}

void Status(Cabinet& cab, Cabinet::Ctx& ctx, Cabinet::OrgCall& call) {
  if (!cab.requireRole(call.level, ctx, kLevelMember)) return;
  StateStore& store = *cab.hub->store;
  Value gates(Value::Type::Array);
  for (const std::string& gateId : store.gatesOfOrg(call.org->id)) {
    Value status = cab.hub->gateLinkJson(gateId);
    status.set("gateId", gateId);
    status.set("label", store.gates.at(gateId).label);
    gates.push(std::move(status));
  }
  Value reply(Value::Type::Object);
  reply.set("gates", std::move(gates));
  ctx.ok(std::move(reply));
}

// The journal: listed, queried or exported. The caller's level was checked
// at dispatch.
void Events(Cabinet& cab, Cabinet::Ctx& ctx, Cabinet::OrgCall& call) {
  const bool query = ctx.method == "POST" && call.section == "events" && call.item == "query";
  const bool list = ctx.method == "GET" && call.item.empty();
  if (!query && !list) {
    ctx.error(404, "not_found");
    return;
  }
  const bool csv = list && call.section == "events.csv";
  int64_t from = 0, to = 0;
  std::string type;
  int64_t limit = csv ? kMaxEventLimit : kDefaultEventLimit;
  if (query) {
    from = ctx.body.get("from").asInt(0);
    to = ctx.body.get("to").asInt(0);
    type = ctx.body.get("type").asString("");
    limit = ctx.body.get("limit").asInt(kDefaultEventLimit);
    if (limit > kMaxEventLimit) limit = kMaxEventLimit;
    if (limit < 1) limit = 1;
  }
  std::vector<Value> events =
      cab.hub->store->queryEvents(call.org->id, from, to, type, static_cast<size_t>(limit));
  if (csv) {
    ctx.res.status = 200;
    ctx.res.contentType = kCsvContentType;
    ctx.res.body = EventsCsv(events);
    return;
  }
  Value found(Value::Type::Array);
  for (Value& event : events) found.push(std::move(event));
  Value reply(Value::Type::Object);
  reply.set("events", std::move(found));
  ctx.ok(std::move(reply));
}

}  // namespace

std::string CsvField(std::string_view text) {
  if (text.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string EventsCsv(const std::vector<Value>& events) {
  static const char* const kFields[] = {"ts", "actor", "type", "gateId", "member", "detail"};
  std::string out = kCsvHeader;
  for (const Value& event : events) {
    bool first = true;
    for (const char* field : kFields) {
      if (!first) out.push_back(',');
      first = false;
      out += CsvField(event.get(field).asString(""));
    }
    out += "\r\n";
  }
  return out;
}

bool Cabinet::requireRole(int level, Ctx& ctx, int minimum) {
  if (level >= minimum) return true;
  ctx.error(403, "forbidden", "this needs a higher role");
  return false;
}

void Cabinet::organisationApi(Ctx& ctx) {
  const std::vector<std::string>& s = ctx.segments;
  OrgCall call;
  call.section = SegmentOr(s, kSectionSegment);
  call.item = SegmentOr(s, kSectionSegment + 1);
  call.subItem = SegmentOr(s, kSectionSegment + 2);
  call.detail = SegmentOr(s, kSectionSegment + 3);
  call.now = now();

  std::lock_guard<std::mutex> guard(hub->lock);
  call.org = hub->store->findOrg(SegmentOr(s, kSectionSegment - 1));
  if (call.org == nullptr) {
    ctx.error(404, "not_found", "no such organisation");
    return;
  }
  // The admin token acts as the owner of every organisation; a disabled
  // member is a stranger.
  if (ctx.admin) {
    call.role = "owner";
  } else if (const Member* member = call.org->findMember(ctx.account);
             member != nullptr && !member->disabled) {
    call.role = member->role;
  }
  call.level = RoleRank(call.role);
  if (call.level == 0) {
    ctx.error(403, "forbidden", "you are not a member of this organisation");
    return;
  }
  call.actor = ctx.admin ? "admin" : ctx.account;

  const std::string& section = call.section;
  if (section.empty() || section == "events" || section == "events.csv" || section == "status" ||
      section == "key") {
    orgItself(ctx, call);
  } else if (section == "members") {
    orgMembers(ctx, call);
  } else if (section == "access") {
    orgAccess(ctx, call);
  } else if (section == "gates") {
    orgGates(ctx, call);
  } else {
    ctx.error(404, "not_found");
  }
}

void Cabinet::orgItself(Ctx& ctx, OrgCall& call) {
  const std::string& method = ctx.method;
  const std::string& section = call.section;
  if (section.empty()) {
    if (method == "GET") {
      ctx.ok(OrgJson(*hub->store, *call.org, call.role));
    } else if (method == "PATCH") {
      UpdateOrg(*this, ctx, call);
    } else if (method == "DELETE") {
      DeleteOrg(*this, ctx, call);
    } else {
      ctx.error(404, "not_found");
    }
    return;
  }
  if (section == "events" || section == "events.csv") {
    // Before the path is matched: the journal is closed to users whatever
    // they ask of it.
    if (!requireRole(call.level, ctx, kLevelAuditor)) return;
    Events(*this, ctx, call);
    return;
  }
  if (section == "status" && method == "GET" && call.item.empty()) {
    Status(*this, ctx, call);
    return;
  }
  if (section == "key" && method == "GET" && call.item.empty()) {
    if (!requireRole(call.level, ctx, kLevelAdmin)) return;
    ctx.ok(SigningKeyJson(call.org->signingKey));
    return;
  }
  if (section == "key" && method == "POST" && call.item == "export") {
    ExportKey(*this, ctx, call);
    return;
  }
  ctx.error(404, "not_found");
}

}  // namespace kx::cloud
