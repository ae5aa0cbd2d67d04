// ES256 manifest signing and verification throughput, beside a bare library
// ECDSA sign on an already loaded key: the gap is what reading the PEM on
// every signature costs.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "cloud/trust/org_key.h"

namespace {

const std::string kManifest(2048, 'm');  // a mid-sized manifest text

kx::cloud::SigningKeyPem MakeKey() {
  kx::cloud::SigningKeyPem key;
  std::string err;
  if (!kx::cloud::GenerateSigningKey(key, err)) std::abort();
  return key;
}

void BM_SignEs256(benchmark::State& state) {
  kx::cloud::SigningKeyPem key = MakeKey();
  std::string sig, err;
  for (auto _ : state) {
    if (!kx::cloud::SignEs256(kManifest, key.privateKeyPem, "", sig, err)) {
      state.SkipWithError(err.c_str());
      break;
    }
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignEs256);

void BM_VerifyEs256(benchmark::State& state) {
  kx::cloud::SigningKeyPem key = MakeKey();
  std::string sig, err;
  if (!kx::cloud::SignEs256(kManifest, key.privateKeyPem, "", sig, err)) std::abort();
  for (auto _ : state) {
    bool ok = kx::cloud::VerifyEs256(kManifest, key.publicKey, sig);
    if (!ok) {
      state.SkipWithError("verification failed");
      break;
    }
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyEs256);

void BM_BareOpensslEcdsaSign(benchmark::State& state) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "prime256v1");
  std::vector<unsigned char> sig(80);
  const auto* data = reinterpret_cast<const unsigned char*>(kManifest.data());
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = sig.size();
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx, sig.data(), &len, data, kManifest.size()) != 1) {
      state.SkipWithError("EVP_DigestSign failed");
    }
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig.data());
  }
  state.SetItemsProcessed(state.iterations());
  EVP_PKEY_free(key);
}
BENCHMARK(BM_BareOpensslEcdsaSign);

}  // namespace
