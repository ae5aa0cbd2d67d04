// Load and save of a full state directory: 1000 gates (each with a manifest
// text) and 200 organisations of 50 members each, with a few access rules
// and credentials. Reports the time per load and per save of both files.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "cloud/state/store.h"

namespace {

using kx::cloud::StateStore;

constexpr int kGates = 1000;
constexpr int kOrgs = 200;
constexpr int kMembersPerOrg = 50;
constexpr int kRulesPerOrg = 5;
constexpr int64_t kBaseTime = 1700000000;

// Deterministic filler so every run measures the same store.
struct Lcg {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint64_t next() { return s = s * 6364136223846793005ull + 1442695040888963407ull; }
  std::string hex(size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) out += kHex[next() >> 60];
    return out;
  }
};

void Fill(StateStore& s) {
  Lcg rng;
  std::string orgIds[kOrgs];
  for (int o = 0; o < kOrgs; ++o) {
    orgIds[o] = rng.hex(16);
    kx::cloud::Org& org = s.orgs[orgIds[o]];
    org.id = orgIds[o];
    org.name = "Organisation " + std::to_string(o);
    org.ownerAccount = "owner" + std::to_string(o) + "@example.com";
    org.createdAt = kBaseTime + o;
    org.plan = o % 2 ? "pro" : "free";
    org.signingKey = {rng.hex(16), "{\"kty\":2,\"crv\":1,\"x\":\"" + rng.hex(43) + "\",\"y\":\"" + rng.hex(43) + "\"}",
                      "-----BEGIN PUBLIC KEY-----\n" + rng.hex(120) + "\n-----END PUBLIC KEY-----\n",
                      "-----BEGIN PRIVATE KEY-----\n" + rng.hex(200) + "\n-----END PRIVATE KEY-----\n", "cloud"};
    for (int m = 0; m < kMembersPerOrg; ++m) {
      const std::string account = "member" + std::to_string(m) + "." + std::to_string(o) + "@example.com";
      org.members.push_back({account, m == 0 ? "owner" : "user", "Member " + std::to_string(m), kBaseTime + m, false});
      if (m < kRulesPerOrg) {
        kx::cloud::AccessRule r;
        r.id = rng.hex(16);
        r.memberAccount = account;
        r.target = "group:office";
        r.role = "lead";
        r.conditions.days = {1, 2, 3, 4, 5};
        r.conditions.from = "08:00";
        r.conditions.to = "18:00";
        r.conditions.tz = "Europe/Berlin";
        r.grantedBy = "admin";
        r.grantedAt = kBaseTime;
        org.access.push_back(r);
        s.credentials[account].push_back({rng.hex(43), "{\"kty\":2,\"x\":\"" + rng.hex(43) + "\"}", rng.hex(32),
                                          "key", kBaseTime});
      }
    }
  }
  for (int g = 0; g < kGates; ++g) {
    const std::string id = rng.hex(32);
    kx::cloud::Gate& gate = s.gates[id];
    gate.id = id;
    gate.linkSecret = rng.hex(64);
    gate.machine = "host-" + std::to_string(g);
    gate.platform = "windows";
    gate.version = "1.22.0";
    gate.label = "Gate " + std::to_string(g);
    gate.linkedAt = kBaseTime + g;
    gate.lastSeen = kBaseTime + 2 * g;
    gate.orgId = orgIds[g % kOrgs];
    gate.groups = {"office"};
    gate.thumbprint = rng.hex(64);
    gate.manifestJson = "{\"v\":1,\"gateId\":\"" + id + "\",\"credentials\":[" + std::string(400, ' ') + "]}";
    gate.manifestVersion = 3;
    gate.manifestSignature = rng.hex(128);
    gate.manifestKid = rng.hex(16);
    gate.manifestAckedVersion = 3;
  }
  for (int c = 0; c < 20; ++c) s.codes.push_back({rng.hex(4) + "-" + rng.hex(4) + "-" + rng.hex(4), "code", kBaseTime,
                                                   kBaseTime + 900, orgIds[c]});
}

std::string MakeTempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "kx-state-bench-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) return std::string();
  return templ;
}

void BM_StateStoreSave(benchmark::State& state) {
  const std::string dir = MakeTempDir();
  StateStore s(dir);
  Fill(s);
  std::string err;
  for (auto _ : state) {
    if (!s.save(err)) state.SkipWithError(err.c_str());
  }
  state.counters["stateBytes"] = static_cast<double>(std::filesystem::file_size(s.statePath()));
  state.counters["orgsBytes"] = static_cast<double>(std::filesystem::file_size(s.orgsPath()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StateStoreSave)->Unit(benchmark::kMillisecond);

void BM_StateStoreLoad(benchmark::State& state) {
  const std::string dir = MakeTempDir();
  std::string err;
  {
    StateStore s(dir);
    Fill(s);
    if (!s.save(err)) state.SkipWithError(err.c_str());
  }
  StateStore s(dir);
  for (auto _ : state) {
    if (!s.load(err)) state.SkipWithError(err.c_str());
    benchmark::DoNotOptimize(s.gates.size());
  }
  state.counters["gates"] = static_cast<double>(s.gates.size());
  state.counters["orgs"] = static_cast<double>(s.orgs.size());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StateStoreLoad)->Unit(benchmark::kMillisecond);

}  // namespace
