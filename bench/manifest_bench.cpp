// What a policy change costs the hub: building and signing the manifest of
// every gate of an organisation with 50 members holding 3 FIDO keys each,
// beside a bare library ECDSA sign of one manifest-sized text on an already
// loaded key (the floor signing alone could reach). Each build makes and
// drops a JSON tree of several hundred kilobytes; where the allocator hands
// that memory back to the system after every build (glibc's heap trimming),
// the page faults of the next build can cost more than the build itself.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/codec.h"
#include "cloud/state/store.h"
#include "cloud/trust/manifest.h"
#include "cloud/trust/org_key.h"

namespace {

constexpr int kMembers = 50;
constexpr int kKeysPerMember = 3;
constexpr int kGates = 10;
constexpr int64_t kNow = 1700000000;

struct Org {
  kx::cloud::StateStore store{"/nonexistent"};
  std::vector<kx::cloud::Gate> gates;
  std::string privateKeyPem;
};

std::string HexId(int n, size_t digits) {
  std::string id = std::to_string(n);
  return std::string(digits - id.size(), '0') + id;
}

// Every member may use every gate through a group rule; every fifth member
// also holds a rule for one gate with a time window, which wins there.
const Org& TheOrg() {
  static const Org* org = [] {
    auto* o = new Org;
    std::string err;
    kx::cloud::SigningKeyPem orgKey;
    if (!kx::cloud::GenerateSigningKey(orgKey, err)) std::abort();
    o->privateKeyPem = orgKey.privateKeyPem;

    kx::cloud::Org rec;
    rec.id = "0123456789abcdef";
    rec.ownerAccount = "member0@example.com";
    rec.manifestVersion = 42;
    rec.signingKey.publicKey = orgKey.publicKey;
    for (int g = 0; g < kGates; ++g) {
      kx::cloud::Gate gate;
      gate.id = HexId(g, 32);
      gate.orgId = rec.id;
      gate.groups = {"staff", "site" + std::to_string(g % 3)};
      o->gates.push_back(gate);
    }
    for (int m = 0; m < kMembers; ++m) {
      const std::string account = "member" + std::to_string(m) + "@example.com";
      rec.members.push_back({account, m == 0 ? "owner" : "user", "Member " + std::to_string(m), kNow, false});
      kx::cloud::AccessRule group;
      group.id = HexId(2 * m, 16);
      group.memberAccount = account;
      group.target = "group:staff";
      group.role = "watch";
      rec.access.push_back(group);
      if (m % 5 == 0) {
        kx::cloud::AccessRule exact = group;
        exact.id = HexId(2 * m + 1, 16);
        exact.target = o->gates[m % kGates].id;
        exact.role = "lead";
        exact.conditions.days = {1, 2, 3, 4, 5};
        exact.conditions.from = "08:00";
        exact.conditions.to = "18:00";
        exact.conditions.tz = "Europe/Berlin";
        exact.conditions.countries = {"DE", "FR"};
        rec.access.push_back(exact);
      }
      auto& list = o->store.credentials[account];
      for (int k = 0; k < kKeysPerMember; ++k) {
        kx::cloud::SigningKeyPem credKey;
        if (!kx::cloud::GenerateSigningKey(credKey, err)) std::abort();
        std::vector<uint8_t> rawId(32, static_cast<uint8_t>(m * kKeysPerMember + k));
        list.push_back({kx::Base64UrlEncode(rawId), credKey.publicKey, std::string(32, '0'),
                        "Key " + std::to_string(k + 1), kNow});
      }
    }
    o->store.orgs.emplace(rec.id, std::move(rec));
    return o;
  }();
  return *org;
}

std::string BuildText(const Org& org, const kx::cloud::Gate& gate) {
  kx::cloud::Manifest manifest;
  if (!BuildManifest(org.store, gate, kNow, manifest)) std::abort();
  return kx::cloud::ManifestText(manifest);
}

void BM_BuildManifests(benchmark::State& state) {
  const Org& org = TheOrg();
  size_t bytes = 0;
  for (auto _ : state) {
    for (const kx::cloud::Gate& gate : org.gates) {
      std::string text = BuildText(org, gate);
      bytes += text.size();
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetItemsProcessed(state.iterations() * kGates);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_BuildManifests)->Unit(benchmark::kMillisecond);

void BM_BuildAndSignManifests(benchmark::State& state) {
  const Org& org = TheOrg();
  std::string signature, err;
  for (auto _ : state) {
    for (const kx::cloud::Gate& gate : org.gates) {
      const std::string text = BuildText(org, gate);
      if (!kx::cloud::SignEs256(text, org.privateKeyPem, "", signature, err)) {
        state.SkipWithError(err.c_str());
        return;
      }
      benchmark::DoNotOptimize(signature);
    }
  }
  state.SetItemsProcessed(state.iterations() * kGates);
}
BENCHMARK(BM_BuildAndSignManifests)->Unit(benchmark::kMillisecond);

// One signature per iteration over one gate's manifest text.
void BM_BareOpensslEcdsaSign(benchmark::State& state) {
  const Org& org = TheOrg();
  const std::string text = BuildText(org, org.gates[0]);
  state.counters["manifest_bytes"] = static_cast<double>(text.size());
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "prime256v1");
  if (key == nullptr) std::abort();
  std::vector<unsigned char> sig(80);
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = sig.size();
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx, sig.data(), &len, data, text.size()) != 1) {
      state.SkipWithError("EVP_DigestSign failed");
    }
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig.data());
  }
  state.SetItemsProcessed(state.iterations());
  EVP_PKEY_free(key);
}
BENCHMARK(BM_BareOpensslEcdsaSign)->Unit(benchmark::kMicrosecond);

}  // namespace
