/*
 * Tests the three-message link handshake and its use with a record channel. HandshakeClient::begin
 * builds a 102-byte ClientHello, and HandshakeServer::onClientHello answers with a 113-byte
 * ServerHello carrying its key, a nonce and an HMAC proof of the shared secret. The client checks
 * that proof in onServerHello and produces a 32-byte finish, which the server's verifyFinish
 * checks before it yields its result. Both sides then hold the same connection id and
 * per-direction keys. Expected proofs and ids are recomputed with OpenSSL HMAC and SHA-256
 * directly, and the last test runs both roles over a Unix socket pair with the hub on a thread.
 */
#include "cloud/link/handshake.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cloud/link/record_channel.h"
#include "stream/record/key_agreement.h"

namespace kx::cloud {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes Text(const char* text) { return Bytes(text, text + std::strlen(text)); }

// Copies n bytes starting at offset at; callers keep at + n within the vector.
Bytes Slice(const Bytes& bytes, size_t at, size_t n) {
  return Bytes(bytes.begin() + at, bytes.begin() + at + n);
}

// Computed with the library directly, not through the code under test.
Bytes Hmac(const Bytes& key, const Bytes& data) {
  // HMAC-SHA-256 yields 32 bytes, so the output is sized up front and the length written back is
  // not needed.
  Bytes out(32);
  unsigned length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &length);
  return out;
}

Bytes Sha(const Bytes& data) {
  Bytes out(32);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Bytes Filled(uint8_t value, size_t n) { return Bytes(n, value); }

// Holds the three wire messages and the result each side derived, for checks after a full
// exchange.
struct Exchange {
  Bytes clientHello, serverHello, finish;
  HandshakeResult client, hub;
};

// Runs all three messages in memory; fails the test on any error.
Exchange Handshake(HandshakeKind kind, const Bytes& id, const Bytes& secret) {
  Exchange x;
  HandshakeClient client;
  HandshakeServer server;
  std::string error;
  // The calls run in the order the classes need: begin, onClientHello, onServerHello,
  // verifyFinish, each consuming the message the previous step produced.
  EXPECT_TRUE(client.begin(kind, id, secret, x.clientHello, error)) << error;
  EXPECT_TRUE(server.onClientHello(x.clientHello.data(), secret, x.serverHello, error)) << error;
  EXPECT_TRUE(client.onServerHello(x.serverHello.data(), x.finish, x.client, error)) << error;
  EXPECT_TRUE(server.verifyFinish(x.finish.data(), x.hub));
  return x;
}

TEST(Handshake, MessagesAndProofsForEveryKind) {
  for (HandshakeKind kind : {HandshakeKind::Link, HandshakeKind::Tunnel, HandshakeKind::Claim}) {
    // Derives a distinct id and secret from each kind's enum value so the kinds never share
    // inputs.
    const Bytes id = Filled(static_cast<uint8_t>(0x40 + static_cast<int>(kind)), 16);
    const Bytes secret = Filled(static_cast<uint8_t>(0x90 + static_cast<int>(kind)), 32);
    const Exchange x = Handshake(kind, id, secret);
    SCOPED_TRACE(static_cast<int>(kind));

    // ClientHello layout: the magic JVX1 (4 bytes), kind (1), id (16), an uncompressed public key
    // starting with 0x04 (65) and a 16-byte nonce, so 4+1+16+65+16 = 102.
    ASSERT_EQ(x.clientHello.size(), 102u);
    EXPECT_EQ(Slice(x.clientHello, 0, 4), Text("JVX1"));
    EXPECT_EQ(x.clientHello[4], static_cast<uint8_t>(kind));
    EXPECT_EQ(Slice(x.clientHello, 5, 16), id);
    EXPECT_EQ(x.clientHello[21], 0x04);  // uncompressed point

    // ServerHello layout: hub public key (65 bytes), hub nonce (16) and a 32-byte proof, so
    // 65+16+32 = 113.
    ASSERT_EQ(x.serverHello.size(), 113u);
    EXPECT_EQ(x.serverHello[0], 0x04);
    const Bytes hubKey = Slice(x.serverHello, 0, 65);
    const Bytes hubNonce = Slice(x.serverHello, 65, 16);
    // The proof is HMAC-SHA-256 under the secret over the server label, the whole ClientHello, the
    // hub key and the hub nonce; ServerProof must give the same bytes.
    EXPECT_EQ(Slice(x.serverHello, 81, 32),
              Hmac(secret, Concat({Text("kestrix-cloud v1 server"), x.clientHello, hubKey,
                                   hubNonce})));
    EXPECT_EQ(ServerProof(secret, x.clientHello.data(), hubKey.data(), hubNonce.data()),
              Slice(x.serverHello, 81, 32));

    ASSERT_EQ(x.finish.size(), 32u);
    // The finish is an HMAC under the secret over the client label and both whole hellos, so it
    // covers everything sent before it.
    EXPECT_EQ(x.finish,
              Hmac(secret, Concat({Text("kestrix-cloud v1 client"), x.clientHello, x.serverHello})));

    // The connection id is the first four bytes, little-endian, of SHA-256 over the secret, the
    // client nonce at offset 86 and the hub nonce.
    const Bytes transcript = Sha(Concat({secret, Slice(x.clientHello, 86, 16), hubNonce}));
    const uint32_t connectionId = transcript[0] | transcript[1] << 8 | transcript[2] << 16 |
                                  static_cast<uint32_t>(transcript[3]) << 24;
    for (const HandshakeResult* r : {&x.client, &x.hub}) {
      EXPECT_EQ(r->connectionId, connectionId);
      EXPECT_EQ(r->kind, kind);
      EXPECT_EQ(Bytes(r->id.begin(), r->id.end()), id);
    }
    // Both sides agree on each direction's key, and the two directions' keys differ.
    EXPECT_EQ(x.client.keys.hostToViewer, x.hub.keys.hostToViewer);
    EXPECT_EQ(x.client.keys.viewerToHost, x.hub.keys.viewerToHost);
    EXPECT_NE(x.hub.keys.hostToViewer, x.hub.keys.viewerToHost);
  }
}

TEST(Handshake, FreshKeysAndNoncesEveryTime) {
  const Exchange a = Handshake(HandshakeKind::Link, Filled(1, 16), Filled(2, 32));
  const Exchange b = Handshake(HandshakeKind::Link, Filled(1, 16), Filled(2, 32));
  // Keys and nonces are fresh on every run, so two handshakes with the same id and secret differ
  // from offset 21 onward and in their derived keys.
  EXPECT_NE(Slice(a.clientHello, 21, 81), Slice(b.clientHello, 21, 81));
  EXPECT_NE(Slice(a.serverHello, 0, 81), Slice(b.serverHello, 0, 81));
  EXPECT_NE(a.hub.keys.hostToViewer, b.hub.keys.hostToViewer);
}

TEST(Handshake, ClientWithTheWrongSecretRefusesTheHub) {
  HandshakeClient client;
  HandshakeServer server;
  Bytes hello, serverHello, finish;
  std::string error;
  ASSERT_TRUE(client.begin(HandshakeKind::Link, Filled(1, 16), Filled(0xAA, 32), hello, error));
  // The hub cannot tell: it answers with its proof of its own secret.
  ASSERT_TRUE(server.onClientHello(hello.data(), Filled(0xBB, 32), serverHello, error)) << error;
  HandshakeResult result;
  // The proof was made under the hub's secret, so the client's check under its own secret fails
  // and it returns no finish.
  EXPECT_FALSE(client.onServerHello(serverHello.data(), finish, result, error));
  EXPECT_EQ(error, "the hub did not prove the secret");
}

TEST(Handshake, HubRefusesAForgedFinish) {
  const Bytes secret = Filled(0x33, 32);
  HandshakeClient client;
  HandshakeServer server;
  Bytes hello, serverHello, finish;
  std::string error;
  ASSERT_TRUE(client.begin(HandshakeKind::Tunnel, Filled(7, 16), secret, hello, error));
  ASSERT_TRUE(server.onClientHello(hello.data(), secret, serverHello, error));
  HandshakeResult clientResult;
  ASSERT_TRUE(client.onServerHello(serverHello.data(), finish, clientResult, error));

  // The forgeries are the right transcript under the wrong secret, the server label in place of
  // the client one, one flipped bit, and all zeros; each must fail without writing to the result.
  const Bytes wrongSecret =
      Hmac(Filled(0x34, 32), Concat({Text("kestrix-cloud v1 client"), hello, serverHello}));
  const Bytes serverLabel =
      Hmac(secret, Concat({Text("kestrix-cloud v1 server"), hello, serverHello}));
  Bytes flipped = finish;
  flipped[31] ^= 1;
  for (const Bytes& forged : {wrongSecret, serverLabel, flipped, Filled(0, 32)}) {
    HandshakeResult result;
    result.connectionId = 77;
    EXPECT_FALSE(server.verifyFinish(forged.data(), result));
    EXPECT_EQ(result.connectionId, 77u);  // untouched
  }
  HandshakeResult result;
  // The genuine finish still passes after the refused ones, so a failed check does not discard the
  // server's state.
  EXPECT_TRUE(server.verifyFinish(finish.data(), result));
}

TEST(Handshake, VerifyFinishNeedsASuccessfulHello) {
  HandshakeServer fresh;
  HandshakeResult result;
  const Bytes finish(32, 0);
  // A server that has seen no hello accepts no finish.
  EXPECT_FALSE(fresh.verifyFinish(finish.data(), result));

  // A failed second hello must not leave the first one acceptable.
  const Bytes secret = Filled(0x21, 32);
  HandshakeClient client;
  HandshakeServer server;
  Bytes hello, serverHello, clientFinish;
  std::string error;
  ASSERT_TRUE(client.begin(HandshakeKind::Link, Filled(1, 16), secret, hello, error));
  ASSERT_TRUE(server.onClientHello(hello.data(), secret, serverHello, error));
  ASSERT_TRUE(client.onServerHello(serverHello.data(), clientFinish, result, error));
  Bytes bad = hello;
  // Breaking the magic makes the second hello fail, and that failure must also drop the state the
  // first hello left.
  bad[0] = 'X';
  EXPECT_FALSE(server.onClientHello(bad.data(), secret, serverHello, error));
  EXPECT_FALSE(server.verifyFinish(clientFinish.data(), result));
}

TEST(Handshake, MalformedClientHello) {
  HandshakeClient client;
  Bytes hello;
  std::string error;
  ASSERT_TRUE(client.begin(HandshakeKind::Link, Filled(5, 16), Filled(6, 32), hello, error));

  std::vector<Bytes> bad;
  for (size_t i = 0; i < 4; ++i) {
    bad.push_back(hello);
    bad.back()[i] ^= 0x20;  // "jVX1", "JvX1", ...
  }
  // Kind bytes 0, 4 and 0xff are refused as well as each broken magic byte.
  for (uint8_t kind : {0, 4, 0xff}) {
    bad.push_back(hello);
    bad.back()[4] = kind;
  }
  for (const Bytes& b : bad) {
    HandshakeKind kind;
    std::array<uint8_t, 16> id;
    EXPECT_FALSE(PeekClientHello(b.data(), b.size(), kind, id));
    HandshakeServer server;
    Bytes serverHello;
    // PeekClientHello and onClientHello must refuse the same hellos, and the server reports one
    // fixed error text for all of them.
    EXPECT_FALSE(server.onClientHello(b.data(), Filled(6, 32), serverHello, error));
    EXPECT_EQ(error, "malformed ClientHello");
  }
}

TEST(Handshake, PeekNeedsTheWholeHelloAndReadsOnlyIt) {
  HandshakeClient client;
  Bytes hello;
  std::string error;
  ASSERT_TRUE(client.begin(HandshakeKind::Claim, Filled(9, 16), Filled(6, 32), hello, error));
  HandshakeKind kind = HandshakeKind::Link;
  std::array<uint8_t, 16> id{};
  // 101 bytes, one short of the hello, are refused, while bytes after a whole hello are ignored.
  EXPECT_FALSE(PeekClientHello(hello.data(), 101, kind, id));
  Bytes longer = hello;
  longer.insert(longer.end(), {0xde, 0xad});  // records that follow at once
  ASSERT_TRUE(PeekClientHello(longer.data(), longer.size(), kind, id));
  EXPECT_EQ(kind, HandshakeKind::Claim);
  EXPECT_EQ(Bytes(id.begin(), id.end()), Filled(9, 16));
}

TEST(Handshake, ArgumentAndOrderErrors) {
  std::string error;
  // serverHello is 113 zero bytes, the right size, so the refusal below comes from the missing
  // begin().
  Bytes hello, serverHello(113, 0), finish;
  HandshakeResult result;
  struct Case {
    Bytes id, secret;
    const char* error;
  } cases[] = {
      {Filled(1, 15), Filled(2, 32), "the id must be 16 bytes"},
      {Filled(1, 17), Filled(2, 32), "the id must be 16 bytes"},
      {Filled(1, 16), {}, "no secret"},
  };
  // After a refused begin(), onServerHello reports that begin() was not called.
  for (const Case& c : cases) {
    HandshakeClient client;
    EXPECT_FALSE(client.begin(HandshakeKind::Link, c.id, c.secret, hello, error));
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(client.onServerHello(serverHello.data(), finish, result, error));
    EXPECT_EQ(error, "begin() was not called");
  }

  HandshakeServer server;
  ASSERT_TRUE(HandshakeClient().begin(HandshakeKind::Link, Filled(1, 16), Filled(2, 32), hello,
                                      error));
  // The server also refuses an empty secret.
  EXPECT_FALSE(server.onClientHello(hello.data(), {}, serverHello, error));
  EXPECT_EQ(error, "no secret");

  // After a success the client holds no key pair or secret: a second
  // ServerHello is refused.
  const Bytes secret = Filled(3, 32);
  HandshakeClient client;
  ASSERT_TRUE(client.begin(HandshakeKind::Link, Filled(1, 16), secret, hello, error));
  ASSERT_TRUE(server.onClientHello(hello.data(), secret, serverHello, error));
  ASSERT_TRUE(client.onServerHello(serverHello.data(), finish, result, error));
  EXPECT_FALSE(client.onServerHello(serverHello.data(), finish, result, error));
  EXPECT_EQ(error, "begin() was not called");
}

TEST(Handshake, BadPublicKeysAreRefusedAfterTheProof) {
  const Bytes secret = Filled(0x5a, 32);
  // Two 65-byte keys that key agreement refuses: the uncompressed prefix with all-zero
  // coordinates, and prefix 0x02 on a full 65-byte field.
  Bytes notAPoint(65, 0);
  notAPoint[0] = 0x04;
  Bytes compressed(65, 0x11);
  compressed[0] = 0x02;

  for (const Bytes& badKey : {notAPoint, compressed}) {
    // A hub key with a valid proof: the proof passes, ECDH refuses.
    HandshakeClient client;
    Bytes hello, finish;
    std::string error;
    ASSERT_TRUE(client.begin(HandshakeKind::Link, Filled(1, 16), secret, hello, error));
    const Bytes nonce = Filled(0x77, 16);
    // Builds a ServerHello by hand with a genuine proof over the bad key, so the check that fails
    // must be the key check.
    const Bytes serverHello =
        Concat({badKey, nonce, ServerProof(secret, hello.data(), badKey.data(), nonce.data())});
    HandshakeResult result;
    EXPECT_FALSE(client.onServerHello(serverHello.data(), finish, result, error));
    // rfind at position 0 checks that the error starts with the prefix.
    EXPECT_TRUE(error.rfind("peer public key is not ", 0) == 0) << error;

    // A client key that is no point ends the hub's side at ECDH.
    Bytes badHello = hello;
    // The client key sits at offset 21; replacing it keeps the magic, kind and id valid.
    std::copy(badKey.begin(), badKey.end(), badHello.begin() + 21);
    HandshakeServer server;
    Bytes reply;
    EXPECT_FALSE(server.onClientHello(badHello.data(), secret, reply, error));
    EXPECT_TRUE(error.rfind("peer public key is not ", 0) == 0) << error;
  }
}

// Writes and reads whole buffers on a blocking socket.
bool WriteAll(int fd, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the buffer, so the loop resumes at done; zero or a negative
    // return gives false.
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadExact(int fd, Bytes& bytes, size_t n) {
  bytes.resize(n);
  size_t done = 0;
  while (done < n) {
    // read may return fewer bytes than asked; 0 means the peer closed, and that or an error gives
    // false.
    const ssize_t got = read(fd, bytes.data() + done, n - done);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// A hub and a client on two ends of a socket: the handshake, then records
// both ways through their record channels.
TEST(Handshake, ClientAndHubOverASocketPair) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const Bytes gateId = Filled(0xC1, 16);
  // The hub finds the secret by the id it peeks from the hello.
  const std::map<Bytes, Bytes> secrets = {{gateId, Filled(0xD2, 32)}};

  std::string hubError;
  std::string hubReceived;
  HandshakeResult hubResult;
  auto runHub = [&] {
    const int fd = fds[1];
    Bytes hello, finish;
    // The hub reads exactly kClientHelloSize bytes, then peeks the kind and id before it has any
    // secret.
    if (!ReadExact(fd, hello, kClientHelloSize)) return void(hubError = "no hello");
    HandshakeKind kind;
    std::array<uint8_t, 16> id;
    if (!PeekClientHello(hello.data(), hello.size(), kind, id)) return void(hubError = "peek");
    const auto found = secrets.find(Bytes(id.begin(), id.end()));
    if (found == secrets.end()) return void(hubError = "unknown id");
    HandshakeServer server;
    Bytes serverHello;
    if (!server.onClientHello(hello.data(), found->second, serverHello, hubError)) return;
    if (!WriteAll(fd, serverHello)) return void(hubError = "write");
    if (!ReadExact(fd, finish, kClientFinishSize)) return void(hubError = "no finish");
    if (!server.verifyFinish(finish.data(), hubResult)) return void(hubError = "bad client MAC");
    RecordChannel channel;
    // init takes the handshake result; the hub passes true and the client false.
    if (!channel.init(hubResult, true, hubError)) return;
    // Read until one record arrives, then answer it.
    Bytes chunk(7);
    while (hubReceived.empty()) {
      const ssize_t n = read(fd, chunk.data(), chunk.size());
      if (n <= 0) return void(hubError = "closed");
      if (!channel.feed(chunk.data(), static_cast<size_t>(n),
                        [&](const uint8_t* p, size_t len) { hubReceived.assign(p, p + len); },
                        hubError)) {
        return;
      }
    }
    Bytes out;
    const Bytes reply = Text("welcome");
    if (!channel.send(reply.data(), reply.size(), out) || !WriteAll(fd, out)) {
      hubError = "send";
    }
  };
  // Whatever happens, neither side is left waiting on the other: the hub
  // shuts its end when it is done, the client its end when the test ends.
  std::thread hub([&] {
    runHub();
    shutdown(fds[1], SHUT_RDWR);
  });
  // If an ASSERT returns early, the destructor still shuts the client end so a hub blocked in read
  // wakes, and then joins it; destroying a joinable std::thread would call std::terminate.
  struct Cleanup {
    int* fds;
    std::thread& hub;
    void finish() {
      if (!hub.joinable()) return;
      // Shutting the client end makes the hub's pending read return 0, so join cannot hang.
      shutdown(fds[0], SHUT_RDWR);
      hub.join();
    }
    ~Cleanup() {
      finish();
      close(fds[0]);
      close(fds[1]);
    }
  } cleanup{fds, hub};

  const int fd = fds[0];
  HandshakeClient client;
  Bytes hello, serverHello, finish;
  std::string error;
  HandshakeResult result;
  ASSERT_TRUE(client.begin(HandshakeKind::Link, gateId, secrets.at(gateId), hello, error));
  ASSERT_TRUE(WriteAll(fd, hello));
  ASSERT_TRUE(ReadExact(fd, serverHello, kServerHelloSize));
  ASSERT_TRUE(client.onServerHello(serverHello.data(), finish, result, error)) << error;
  ASSERT_TRUE(WriteAll(fd, finish));

  RecordChannel channel;
  ASSERT_TRUE(channel.init(result, false, error)) << error;
  Bytes out;
  const Bytes message = Text("hello from the gate");
  ASSERT_TRUE(channel.send(message.data(), message.size(), out));
  ASSERT_TRUE(WriteAll(fd, out));
  std::string reply;
  Bytes chunk(5);
  // Loops until the callback has delivered the hub's reply; n <= 0 means the hub closed early, and
  // its error is printed.
  while (reply.empty()) {
    const ssize_t n = read(fd, chunk.data(), chunk.size());
    ASSERT_GT(n, 0) << hubError;
    ASSERT_TRUE(channel.feed(chunk.data(), static_cast<size_t>(n),
                             [&](const uint8_t* p, size_t len) { reply.assign(p, p + len); },
                             error))
        << error;
  }
  // Joins the hub before reading the variables its thread writes.
  cleanup.finish();
  EXPECT_EQ(hubError, "");
  EXPECT_EQ(hubReceived, "hello from the gate");
  EXPECT_EQ(reply, "welcome");
  // Both ends derived the same connection id on their own.
  EXPECT_EQ(hubResult.connectionId, result.connectionId);
}

}  // namespace
}  // namespace kx::cloud
