// Seal and open throughput of the record layer next to a bare OpenSSL
// AES-256-GCM loop doing the same per-record work (new IV, 13 bytes of
// associated data, in-place encryption, 16-byte tag), and full link
// handshakes per second with both sides in one thread.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "cloud/link/handshake.h"
#include "stream/aead_channel.h"
#include "stream/record_header.h"

namespace {

using kx::stream::kRecordHeaderSize;
using kx::stream::kRecordOverhead;

std::vector<uint8_t> BenchKey() {
  std::vector<uint8_t> key(kx::stream::kDirectionKeySize);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 3 + 1);
  return key;
}

void WriteHeader(std::vector<uint8_t>& packet, uint64_t sequence) {
  kx::stream::WriteRecordHeader(packet.data(), {2, 0x01020304, sequence});
}

void BM_AeadChannelSeal(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  kx::stream::AeadChannel channel;
  std::string error;
  if (!channel.init(BenchKey().data(), error)) state.SkipWithError(error.c_str());
  std::vector<uint8_t> packet(n + kRecordOverhead, 0x5a);
  uint64_t sequence = 0;
  for (auto _ : state) {
    WriteHeader(packet, ++sequence);
    if (channel.seal(packet.data(), n, packet.size()) == 0) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Opening decrypts in place, so each round starts from a pristine copy of
// one sealed record; the bare loop below copies the same way.
void BM_AeadChannelOpen(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  kx::stream::AeadChannel channel;
  std::string error;
  if (!channel.init(BenchKey().data(), error)) state.SkipWithError(error.c_str());
  std::vector<uint8_t> sealed(n + kRecordOverhead, 0x5a);
  WriteHeader(sealed, 1);
  channel.seal(sealed.data(), n, sealed.size());
  std::vector<uint8_t> packet(sealed.size());
  for (auto _ : state) {
    std::memcpy(packet.data(), sealed.data(), sealed.size());
    uint8_t* plaintext = nullptr;
    if (channel.open(packet.data(), packet.size(), &plaintext) < 0) {
      state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(plaintext);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

struct BareGcm {
  BareGcm() {
    const std::vector<uint8_t> key = BenchKey();
    encrypt = EVP_CIPHER_CTX_new();
    decrypt = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(encrypt, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
    EVP_DecryptInit_ex(decrypt, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  }
  ~BareGcm() {
    EVP_CIPHER_CTX_free(encrypt);
    EVP_CIPHER_CTX_free(decrypt);
  }
  EVP_CIPHER_CTX* encrypt;
  EVP_CIPHER_CTX* decrypt;
};

void IvFor(const std::vector<uint8_t>& packet, uint8_t* iv) {
  std::memset(iv, 0x11, 4);
  std::memcpy(iv + 4, packet.data() + 5, 8);
}

void BM_BareEvpSeal(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  BareGcm gcm;
  std::vector<uint8_t> packet(n + kRecordOverhead, 0x5a);
  uint64_t sequence = 0;
  uint8_t iv[12];
  int length = 0;
  for (auto _ : state) {
    WriteHeader(packet, ++sequence);
    IvFor(packet, iv);
    uint8_t* payload = packet.data() + kRecordHeaderSize;
    EVP_EncryptInit_ex(gcm.encrypt, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(gcm.encrypt, nullptr, &length, packet.data(), kRecordHeaderSize);
    EVP_EncryptUpdate(gcm.encrypt, payload, &length, payload, static_cast<int>(n));
    EVP_EncryptFinal_ex(gcm.encrypt, payload + n, &length);
    EVP_CIPHER_CTX_ctrl(gcm.encrypt, EVP_CTRL_GCM_GET_TAG, 16, payload + n);
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_BareEvpOpen(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  BareGcm gcm;
  std::vector<uint8_t> sealed(n + kRecordOverhead, 0x5a);
  WriteHeader(sealed, 1);
  uint8_t iv[12];
  int length = 0;
  IvFor(sealed, iv);
  uint8_t* sealedPayload = sealed.data() + kRecordHeaderSize;
  EVP_EncryptInit_ex(gcm.encrypt, nullptr, nullptr, nullptr, iv);
  EVP_EncryptUpdate(gcm.encrypt, nullptr, &length, sealed.data(), kRecordHeaderSize);
  EVP_EncryptUpdate(gcm.encrypt, sealedPayload, &length, sealedPayload, static_cast<int>(n));
  EVP_EncryptFinal_ex(gcm.encrypt, sealedPayload + n, &length);
  EVP_CIPHER_CTX_ctrl(gcm.encrypt, EVP_CTRL_GCM_GET_TAG, 16, sealedPayload + n);
  std::vector<uint8_t> packet(sealed.size());
  for (auto _ : state) {
    std::memcpy(packet.data(), sealed.data(), sealed.size());
    IvFor(packet, iv);
    uint8_t* payload = packet.data() + kRecordHeaderSize;
    EVP_DecryptInit_ex(gcm.decrypt, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(gcm.decrypt, nullptr, &length, packet.data(), kRecordHeaderSize);
    EVP_DecryptUpdate(gcm.decrypt, payload, &length, payload, static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(gcm.decrypt, EVP_CTRL_GCM_SET_TAG, 16, payload + n);
    if (EVP_DecryptFinal_ex(gcm.decrypt, payload + n, &length) != 1) {
      state.SkipWithError("open failed");
    }
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// One complete handshake per iteration: ClientHello, ServerHello,
// ClientFinish and both key derivations (two key pairs, two ECDH).
void BM_Handshake(benchmark::State& state) {
  const std::vector<uint8_t> id(16, 0x42);
  const std::vector<uint8_t> secret(32, 0x24);
  std::vector<uint8_t> hello, serverHello, finish;
  std::string error;
  for (auto _ : state) {
    kx::cloud::HandshakeClient client;
    kx::cloud::HandshakeServer server;
    kx::cloud::HandshakeResult clientResult, hubResult;
    if (!client.begin(kx::cloud::HandshakeKind::Link, id, secret, hello, error) ||
        !server.onClientHello(hello.data(), secret, serverHello, error) ||
        !client.onServerHello(serverHello.data(), finish, clientResult, error) ||
        !server.verifyFinish(finish.data(), hubResult)) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

#define RECORD_SIZES Arg(64)->Arg(1400)->Arg(16384)
BENCHMARK(BM_AeadChannelSeal)->RECORD_SIZES;
BENCHMARK(BM_BareEvpSeal)->RECORD_SIZES;
BENCHMARK(BM_AeadChannelOpen)->RECORD_SIZES;
BENCHMARK(BM_BareEvpOpen)->RECORD_SIZES;
BENCHMARK(BM_Handshake);

}  // namespace
