// Parse and write speed of a state file shaped like orgs.json (about 100 KB
// when indented): organisations with members, access rules and signing keys,
// and FIDO credentials per account.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.h"

namespace {

using kx::json::Value;

constexpr size_t kTargetBytes = 100 * 1024;
constexpr int64_t kBaseTime = 1700000000;

// Deterministic filler so every run measures the same document.
struct Lcg {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint64_t next() { return s = s * 6364136223846793005ull + 1442695040888963407ull; }
  std::string hex(size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) out += kHex[next() >> 60];
    return out;
  }
  std::string b64(size_t n) {
    static const char kB64[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (size_t i = 0; i < n; ++i) out += kB64[next() >> 58];
    return out;
  }
};

Value MakeOrg(Lcg& rng, int index, Value& credentials) {
  static const char* const kRoles[] = {"owner", "admin", "auditor", "user"};
  static const char* const kPlans[] = {"free", "self", "pro"};
  Value org(Value::Type::Object);
  org.set("name", "Organisation " + std::to_string(index));
  std::string owner = "owner" + std::to_string(index) + "@example.com";
  org.set("ownerAccount", owner);
  org.set("createdAt", kBaseTime + index * 3600);
  org.set("plan", kPlans[index % 3]);
  Value key(Value::Type::Object);
  key.set("kid", rng.hex(16));
  key.set("publicKey", rng.b64(87));
  key.set("publicKeyPem", "-----BEGIN PUBLIC KEY-----\n" + rng.b64(64) + "\n" + rng.b64(56) +
                              "\n-----END PUBLIC KEY-----\n");
  if (index % 2) {
    key.set("privateKeyPem", Value());
  } else {
    key.set("privateKeyPem", "-----BEGIN PRIVATE KEY-----\n" + rng.b64(64) + "\n" + rng.b64(64) +
                                 "\n" + rng.b64(56) + "\n-----END PRIVATE KEY-----\n");
  }
  key.set("holder", index % 2 ? "owner" : "hub");
  org.set("signingKey", std::move(key));
  org.set("manifestVersion", static_cast<int64_t>(rng.next() % 500));
  Value policy(Value::Type::Object);
  policy.set("managedOnly", index % 3 == 0);
  policy.set("leaderLeft", "keep");
  org.set("policy", std::move(policy));

  Value members(Value::Type::Array);
  Value access(Value::Type::Array);
  int memberCount = 3 + index % 5;
  for (int m = 0; m < memberCount; ++m) {
    std::string account = m == 0 ? owner
                                 : "user" + std::to_string(index) + "-" + std::to_string(m) +
                                       "@example.com";
    Value member(Value::Type::Object);
    member.set("account", account);
    member.set("role", m == 0 ? "owner" : kRoles[1 + rng.next() % 3]);
    member.set("label", "Member \xC3\xA9quipe " + std::to_string(m));
    member.set("addedAt", kBaseTime + index * 3600 + m * 60);
    member.set("disabled", rng.next() % 7 == 0);
    members.push(std::move(member));

    Value rule(Value::Type::Object);
    rule.set("id", rng.hex(16));
    rule.set("memberAccount", account);
    rule.set("target", "gate:" + rng.hex(32));
    rule.set("role", "user");
    Value conditions(Value::Type::Object);
    conditions.set("until", kBaseTime + 86400 * 30);
    Value hours(Value::Type::Array);
    hours.push(8);
    hours.push(18);
    conditions.set("hours", std::move(hours));
    rule.set("conditions", std::move(conditions));
    rule.set("grantedBy", owner);
    rule.set("grantedAt", kBaseTime + index * 3600 + m * 61);
    access.push(std::move(rule));

    Value creds(Value::Type::Array);
    for (uint64_t c = 0; c < 1 + rng.next() % 2; ++c) {
      Value cred(Value::Type::Object);
      cred.set("id", rng.b64(43));
      cred.set("publicKey", "{\"kty\":2,\"alg\":-7,\"crv\":1,\"x\":\"" + rng.b64(43) +
                                "\",\"y\":\"" + rng.b64(43) + "\"}");
      cred.set("aaguid", rng.hex(32));
      cred.set("label", "Security key " + std::to_string(c + 1));
      cred.set("addedAt", kBaseTime + static_cast<int64_t>(rng.next() % 1000000));
      creds.push(std::move(cred));
    }
    credentials.set(account, std::move(creds));
  }
  org.set("members", std::move(members));
  org.set("access", std::move(access));
  return org;
}

const Value& OrgsDocument() {
  static const Value doc = [] {
    Lcg rng;
    Value orgs(Value::Type::Object);
    Value credentials(Value::Type::Object);
    for (int i = 0;; ++i) {
      char id[40];
      std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(i),
                    static_cast<unsigned long long>(rng.next()));
      orgs.set(id, MakeOrg(rng, i, credentials));
      Value probe(Value::Type::Object);
      probe.set("orgs", orgs);
      probe.set("credentials", credentials);
      if (probe.dump(2).size() >= kTargetBytes) return probe;
    }
  }();
  return doc;
}

void BM_JsonParse(benchmark::State& state) {
  const std::string text = OrgsDocument().dump(2);
  for (auto _ : state) {
    Value v;
    if (!kx::json::Parse(text, v)) std::abort();
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonParse);

void BM_JsonDump(benchmark::State& state, int indent) {
  const Value& doc = OrgsDocument();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = doc.dump(indent);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes));
}
BENCHMARK_CAPTURE(BM_JsonDump, compact, -1);
BENCHMARK_CAPTURE(BM_JsonDump, indented, 2);

}  // namespace
