// A simulated gate for the self test: over loopback it claims a link code,
// links with the secret it got, says hello, answers the hub's control
// messages and echoes every byte of every stream the hub opens to it, never
// beyond the stream's credit. Everything it sees is recorded for the checks.
// Beside it, the client-side pieces the checks also use on their own
// sockets: the blocking handshake, a sealed control record and a minimal TLS
// ClientHello (a code's id and claim secret come from state/link_code.h,
// which the hub uses too).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "cloud/link/frame.h"
#include "cloud/link/handshake.h"
#include "cloud/link/record_channel.h"

namespace kx::cloud {

// The identity a fake gate announces in its hello and claim.
inline constexpr const char* kFakeGateVersion = "1.22.0";
inline constexpr const char* kFakeGatePlatform = "linux";
inline constexpr const char* kFakeGateMachine = "selftest-gate";
inline constexpr int kFakeGateListenPort = 7440;
inline constexpr int kFakeGateRdpPort = 3389;
inline constexpr const char* kFakeGateThumbprint =
    "AB12CD34EF56AB12CD34EF56AB12CD34EF56AB12CD34EF56AB12CD34EF56AB12";

// Two threads use a fake gate: the test thread (every public operation) and
// the reader, which runs while a link is up. Lock order: stateMutex before
// sendMutex; every sealed record is made and written under sendMutex, so
// records leave in sequence-number order.
class FakeGate {
 public:
  struct StreamState {
    uint32_t credit = kInitialStreamWindow;  // what the gate may still send to the hub
    uint32_t window = kInitialStreamWindow;  // what the hub may still send to the gate
    std::vector<uint8_t> pending;            // received and not yet fully echoed
    uint64_t echoed = 0;                     // bytes of pending already sent back
  };

  // Draws a random gate id; no connection yet.
  explicit FakeGate(uint16_t hubPort);
  // Ends the link (disconnect).
  ~FakeGate();
  FakeGate(const FakeGate&) = delete;
  FakeGate& operator=(const FakeGate&) = delete;

  // Drops any earlier link, links with linkSecret, starts the reader, says
  // hello and waits up to 5 s for the welcome. Returns false with "connect",
  // a handshake error (the socket is then closed) or "no welcome" (the link
  // and reader then stay up).
  bool connectAndLink(std::string& error);

  // Claims `code` on a connection of its own and keeps the link secret; the
  // link is not touched. Returns true when the hub replied: with "claimed"
  // (linkSecret then holds 32 bytes) or any other message, which the caller
  // inspects in `reply`. Returns false with "connect", a handshake error,
  // "send claim", a record-channel error, "no reply to the claim" or
  // "claimed without a proper link secret".
  bool claim(const std::string& code, kx::json::Value& reply, std::string& error);

  // Ends the reader and closes the link; harmless without one.
  void disconnect();

  // Seals a control message and writes it on the link; a write error or a
  // missing link drops it silently.
  void send(const kx::json::Value& message);

  // Copies taken under stateMutex, for callers that do not hold it.
  std::vector<OpenRequest> streamSnapshot();
  std::vector<kx::json::Value> manifestSnapshot();
  kx::json::Value welcomeSnapshot();
  std::vector<kx::json::Value> controlSnapshot();
  // How many streams are open now; takes stateMutex.
  size_t streamCount();
  // Manifests that arrive later are rejected with `reason` (empty: acked).
  void setRejectReason(const std::string& reason);

  const uint16_t hubPort;
  const std::vector<uint8_t> gateId;
  const std::string gateIdHex;
  std::vector<uint8_t> linkSecret;  // test thread only

  // Counters the checks read without a lock.
  std::atomic<int32_t> pings{0};
  std::atomic<int32_t> pongs{0};
  std::atomic<bool> unlinked{false};
  std::atomic<int32_t> windowViolations{0};

  std::mutex stateMutex;
  std::condition_variable welcomeCv;  // with stateMutex; signalled on a welcome
  // Guarded by stateMutex.
  kx::json::Value welcome;
  std::vector<OpenRequest> opened;  // every Open received, also of closed streams
  std::map<uint32_t, StreamState> streams;
  std::vector<kx::json::Value> manifests;
  std::vector<kx::json::Value> controls;

 private:
  void loop();
  void onFrame(const Frame& frame);
  void onControl(const kx::json::Value& message);
  // Seals one record and writes it on the link; sendMutex held.
  void writeRecord(const std::vector<uint8_t>& plaintext);
  // Echoes what the stream's credit allows; stateMutex and sendMutex held.
  void sendData(uint32_t streamId, StreamState& stream);

  int sock = -1;  // written by the test thread only while no reader runs
  std::unique_ptr<RecordChannel> channel;  // a fresh one per link; used under sendMutex
  std::thread reader;
  std::atomic<bool> stopping{false};
  std::mutex sendMutex;
  std::string rejectReason;  // guarded by stateMutex
};

// The client half of the link handshake over a blocking socket: ClientHello,
// ServerHello (5 s), ClientFinish. On success `channel` is ready, client
// side; pass a fresh channel, since its replay window carries over. Returns
// false with the handshake client's error, "send ClientHello",
// "no ServerHello", "send ClientFinish" or the record channel's error.
bool GateHandshake(int fd, HandshakeKind kind, const std::vector<uint8_t>& id,
                   const std::vector<uint8_t>& secret, RecordChannel& channel, std::string& error);

// Appends `message` (compact JSON in a Control frame on stream 0) as one
// sealed record to `out`. A channel that is not ready or a message beyond one
// record leaves `out` as it was.
void SealControl(RecordChannel& channel, const kx::json::Value& message, std::vector<uint8_t>& out);

// One TLS record holding a ClientHello with only a server-name extension for
// `host` (61 + n bytes for an n-byte name). Meant for DNS names (at most 255
// bytes); longer names would overflow the record's length fields.
std::vector<uint8_t> BuildClientHello(const std::string& host);

}  // namespace kx::cloud
