// The hub engine: one object that owns the public TCP listener, the Unix
// control socket, a wake-up pipe, every accepted connection, the table of
// gate links, the tunnel tickets, the handshake failure records, the
// counters and the state store. All network work runs on one thread inside
// run(), an epoll loop that holds `lock` except while it waits. The epoll
// set is kept in step with the table (added at accept, interest changed for
// the Conns touched in a pass, removed at reaping), so a pass costs what
// the ready connections cost, not what the linked ones do.
//
// Locking: `lock` (ordinary, non-recursive) guards every field below it and
// the store. The loop thread holds it for everything but the epoll wait; any
// other thread takes it around every access to the hub or its store and
// around every hub operation it calls. Exceptions are stated per function:
// stop() takes no lock; snapshot(), logStats() and command() take it
// themselves and must be called without it. Lock order: Hub::lock, then an
// AeadChannel's mutex, then kx::logMutex.
//
// Ownership: the hub owns its Conns (in `conns`), each Conn owns its link
// state and the client side of its stream; the links table and a link's
// stream table only point. A Conn's descriptor is closed only when the loop
// reaps it at the end of a pass, so within one pass a descriptor number is
// never reused and a pointer to a closed Conn stays valid.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "base/json.h"
#include "cloud/hub/address_cap.h"
#include "cloud/link/frame.h"
#include "cloud/link/handshake.h"
#include "cloud/link/record_channel.h"
#include "cloud/state/config.h"

struct sockaddr_storage;

namespace kx::cloud {

class StateStore;
class StoreChange;
struct Gate;

// Client bytes waiting for the gate on one stream: the hub stops reading the
// client at this many, and a read never raises them above it.
inline constexpr size_t kMaxWaitingClientBytes = 65536;
// A tunnel ticket opens at most this many tunnels.
inline constexpr int32_t kMaxTicketUses = 4;

// The longest control-socket path: a sockaddr_un path holds 108 bytes
// including the final zero byte.
inline constexpr size_t kMaxControlSocketPath = 107;

// The hub's control socket, "<stateDir>/control.sock" (UTF-8); "" when that
// is longer than kMaxControlSocketPath, each caller saying so in its own words.
std::string ControlSocketPath(const std::string& stateDir);

// The traffic counters, in the order of the status reply. They start at 0,
// only grow, and change only under Hub::lock.
struct HubCounters {
  uint64_t accepted = 0;        // TCP connections accepted (not control ones)
  uint64_t tlsRouted = 0;       // TLS connections routed to a gate
  uint64_t tlsRefused = 0;      // TLS connections refused
  uint64_t handshakesOk = 0;    // link handshakes completed
  uint64_t handshakesFailed = 0;
  uint64_t refusedRate = 0;     // ClientHellos refused by the failure rate limit
  uint64_t junk = 0;            // unclassifiable, malformed or too slow first bytes
  uint64_t links = 0;           // gate links that came up
  uint64_t streams = 0;         // TLS streams opened
  uint64_t tunnels = 0;         // ticket tunnels opened
  uint64_t tunnelsRefused = 0;
  uint64_t claims = 0;
  uint64_t claimsFailed = 0;
  uint64_t bytesToGates = 0;    // Data payload bytes sent to gates
  uint64_t bytesFromGates = 0;  // Data payload bytes accepted from gates
};

// What snapshot() returns.
struct HubStats {
  HubCounters counters;
  size_t connections = 0;  // entries in the connection table
  size_t links = 0;        // live links (open, with link state)
  size_t streams = 0;      // streams on those links
  size_t tickets = 0;
};

class Hub {
 public:
  enum class ConnKind : int32_t {
    New = 0,          // first bytes not yet classified
    Handshaking = 1,  // ServerHello queued, waiting for the ClientFinish
    Link = 2,         // a gate's link
    Tunnel = 3,       // a ticket tunnel; its records carry raw client bytes
    Claim = 4,        // a link-code claim in progress
    Https = 5,        // a TLS connection routed by server name
    Control = 6,      // a connection on the control socket
  };

  struct Conn;

  // One client byte stream carried over a gate link. Owned by the client's
  // Conn; the link's stream table only points at it. When the client ends
  // while bytes still wait for credit, the hub takes the stream over (client
  // null) until those bytes reached the gate.
  struct Stream {
    uint32_t id = 0;                       // odd, from the link
    StreamKind kind = StreamKind::Https;
    Conn* link = nullptr;                  // null once detached
    Conn* client = nullptr;                // null once the client has ended
    uint32_t sendCredit = 0;               // bytes the hub may still send to the gate
    uint32_t recvWindow = 0;               // bytes the gate may still send
    uint32_t unacked = 0;                  // received from the gate, not yet granted back
    std::vector<uint8_t> toGate;           // client bytes waiting for the gate
    size_t toGateOff = 0;                  // leading bytes of toGate already sent
    uint64_t bytesToGate = 0;
    uint64_t bytesFromGate = 0;
    int64_t openedMs = 0;
    std::string endReason;                 // why the client ended (client null)
    int64_t endedMs = 0;                   // when it ended

    // Client bytes not yet sent to the gate.
    size_t waiting() const { return toGate.size() - toGateOff; }
  };

  // The state of one gate link, owned by its Conn.
  struct Link {
    std::string gateId;                    // 32 lower-case hex digits
    bool hello = false;                    // the gate said hello: live from then on
    std::map<uint32_t, Stream*> streams;   // by stream id, not owned
    uint32_t nextStreamId = 1;             // hub stream ids are odd
    int64_t lastRecvMs = 0;
    int64_t lastPingMs = 0;
    int64_t lastSeenWrittenMs = 0;
    int64_t since = 0;                     // Unix seconds of link up
    std::string machine, platform, version, thumbprint;  // from the hello
    int64_t manifestSent = 0;              // manifest version last shipped here
  };

  // A tunnel ticket a gate announced. The secret is wiped when the ticket
  // goes.
  struct Ticket {
    std::vector<uint8_t> secret;           // 32 bytes
    int64_t expiresAt = 0;                 // Unix seconds
    std::string gateId;
    int32_t uses = 0;                      // tunnels opened with it, 0 to 4
    Ticket() = default;
    Ticket(const Ticket&) = default;
    Ticket(Ticket&&) = default;
    Ticket& operator=(const Ticket&) = default;
    Ticket& operator=(Ticket&&) = default;
    ~Ticket();
  };

  // One accepted connection.
  struct Conn {
    int fd = -1;
    ConnKind kind = ConnKind::New;
    std::string ip;                        // dotted IPv4, IPv6 text, or "local"
    uint16_t port = 0;
    std::string peer;                      // ip:port, or "control"
    int64_t acceptedMs = 0;
    int64_t lastReadMs = 0;
    std::vector<uint8_t> in;               // unconsumed input: New, Handshaking, Control
    kx::OutBytes out;                      // output not yet sent (from outOff on)
    size_t outOff = 0;
    bool draining = false;                 // closes once out is sent; input dropped
    int64_t drainSinceMs = 0;
    bool closed = false;                   // waits to be reaped
    bool inFlushCallback = false;          // re-entry guard of flush's after-work
    uint32_t interest = 0;                 // epoll events registered for fd
    bool touched = false;                  // in the pass's list of Conns whose interest may change
    bool flushOwed = false;                // in the batch's list of Conns to flush at its end
    uint8_t handshakeKind = 1;
    std::vector<uint8_t> handshakeId;      // 16 bytes
    HandshakeServer handshake;
    RecordChannel channel;                 // Link, Tunnel, Claim
    std::unique_ptr<Link> link;            // Link only
    std::unique_ptr<Stream> stream;        // Https and Tunnel only

    // Output not yet sent.
    size_t unsent() const { return out.size() - outOff; }
  };

  // --- Set by start, then only read (the cabinet reads config under lock) --

  HubConfig config;                        // the hub's own copy
  int tcpFd = -1;
  int controlFd = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  uint16_t boundPort = 0;                  // the TCP port really bound (0 before start)
  std::string controlPath;                 // set once the control socket is bound
  std::atomic<bool> stopRequested{false};  // set by stop() and the destructor

  // Time limits in monotonic milliseconds. Public so that tests and the self
  // test can shorten them; change them only before start.
  int32_t pingAfterMs = 25000;             // link silence after which the hub pings
  int32_t silenceLimitMs = 75000;          // link silence after which the link closes
  int32_t handshakeLimitMs = 10000;        // New and Handshaking, from accept
  int32_t helloLimitMs = 10000;            // a link without hello, from accept
  int32_t claimLimitMs = 30000;            // a claim connection, from accept
  int32_t controlLimitMs = 5000;           // a control connection, from accept
  int32_t drainLimitMs = 30000;            // a draining Conn or an ended client's tail
  int32_t failureWindowMs = 300000;        // how long handshake failures count
  int32_t lastSeenEveryMs = 60000;         // refresh of a linked gate's lastSeen
  int32_t saveEveryMs = 60000;             // periodic save of a dirty store
  int32_t timerEveryMs = 1000;             // the timer pass runs this often

  // Connection limits, with the same rule: change them only before start.
  size_t maxConns = 4096;                  // public connections in the table
  size_t maxControlConns = 16;             // control connections, on top of maxConns
  // Public connections from one address that are not routed or linked yet
  // (New, Handshaking, Claim); a further one from it is closed at once.
  size_t maxUnroutedPerAddress = 256;
  int32_t unroutedLogEveryMs = 60000;      // one such refusal logged per address in this time
  // After accept ran out of descriptors, the listeners stay out of the epoll
  // set this long instead of being retried (and logged) on every pass.
  int32_t acceptBackoffMs = 100;
  // While the public table (or the control budget) is full, a new
  // connection waits this long in the listen queue for a slot to free;
  // then what waits there is accepted and closed at once, so no connection
  // waits unanswered for as long as the table stays full.
  int32_t fullWaitMs = 1000;
  int32_t fullLogEveryMs = 60000;          // one refusal at a full table logged in this time

  // --- Guarded by lock ----------------------------------------------------

  std::mutex lock;
  std::unique_ptr<StateStore> store;       // null until start
  bool dirty = false;                      // the store changed since the last save
  int64_t lastSaveMs = 0;                  // monotonic ms of the last successful save
  std::map<int, std::unique_ptr<Conn>> conns;       // by descriptor, until reaped
  std::map<std::string, Conn*> links;               // gate id -> its current link
  std::map<std::string, Ticket> tickets;            // by ticket id (lower-case hex)
  std::map<std::string, std::deque<int64_t>> failures;  // "a:<ip>" / "i:<id>" -> times
  HubCounters counters;
  int64_t lastTickMs = 0;
  // Streams whose client ended while bytes still waited for credit; each
  // stays attached to its link until those bytes are out, then closes.
  std::vector<std::unique_ptr<Stream>> tails;

  Hub();
  // Requires that run() has returned (the owner stops and joins the loop
  // thread first). Closes every descriptor without any protocol goodbye and
  // removes the control socket; does not save the store.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Copies and validates the configuration, loads the store from stateDir,
  // opens the wake-up pipe, the TCP listener and the control socket. Called
  // once, before run(), without the lock. Returns false with err set on the
  // first failure; the object is then fit only for destruction.
  bool start(const HubConfig& cfg, std::string& err);

  // The epoll loop; returns after stop() (saving a dirty store first). Runs
  // on a thread of its own; takes and releases the lock itself.
  void run();

  // Asks run() to return: an atomic flag and one byte on the wake-up pipe.
  // Lock-free; callable from any thread and from signal-free contexts.
  void stop();

  // One byte on the wake-up pipe so the loop brings its epoll set up to date
  // with output queued meanwhile. Called after output was queued from a
  // thread other than the loop's. No lock needed.
  void wake();

  // Sets dirty; with saveNow, saves at once. Caller holds lock.
  void markDirty(bool saveNow);

  // Saves the store; on failure logs "state not saved: %s" and keeps dirty,
  // so the timer pass tries again. Returns false on failure, with the
  // store's message kept for lastSaveError(). Caller holds lock.
  bool saveState();
  // The message of the last failed save; empty after a successful one.
  // Caller holds lock.
  const std::string& lastSaveError() const { return saveError_; }

  // Counters and table sizes. Takes lock itself.
  HubStats snapshot();

  // Logs the one-line statistics at Info. Takes lock itself.
  void logStats();

  // The gate's live link (open, not closing, with link state, hello said),
  // else null. Caller holds lock.
  Conn* liveLink(const std::string& gateId);

  // Sends what Conn::out holds without blocking; after it emptied, grants
  // stream windows and resumes a link's streams. May close the Conn. Caller
  // holds lock (the loop, or a thread that queued output, then wake()).
  // While the loop hands one read of a link or tunnel to its handlers, a
  // Link or Tunnel Conn's flush is put off to the end of that read, so the
  // records it produced leave in one write.
  void flush(Conn* conn);
  // Writes as much of data to the socket as it takes now; sent tells how
  // much. False after a write error, which closed the Conn "write failed".
  bool sendNow(Conn* conn, const uint8_t* data, size_t length, size_t& sent);
  // flush unless conn is null or closed.
  void flushIfOpen(Conn* conn);

  // A Control frame on stream 0 holding the message's compact JSON. A text
  // that does not fit one record closes the Conn "cannot seal a record".
  // Does not flush. Caller holds lock.
  void sendControl(Conn* conn, const kx::json::Value& message);
  // True when a control message with this many bytes of JSON text fits one
  // record (at most 16377 bytes).
  static bool ControlFits(size_t textLength);

  // --- Operations for the cabinet, the control socket and the self test.
  // Caller holds lock unless said; output they queue is flushed by them and
  // the loop is woken, so they may run on any thread.

  // Sends the message to the gate's live link (open, not closing, hello
  // said). False, sending nothing, when the gate has no live link or the
  // message does not fit one record.
  bool sendToGate(const std::string& gateId, const kx::json::Value& message);
  // Removes the gate's record as part of `change`. Once the change is
  // saved, "gate.unlinked" is journaled for a gate of an organisation and
  // its link (hello said or not) is told {"t":"unlinked"} and closes once
  // that is out; a change that is not saved tells nobody. False, changing
  // nothing, when no record has the id (lower case).
  bool unlinkGate(const std::string& gateId, const std::string& actor, StoreChange& change);
  // Builds the gate's manifest from its organisation's current policy into
  // the record (version = the organisation's revision, raised from 0 to 1),
  // signed when the hub holds the key, else awaiting the owner's signature.
  // Nothing changes when the organisation is missing or the build fails.
  // Ships nothing.
  void rebuildManifest(Gate& gate);
  // Ships the gate's current signed manifest on its link unless this link
  // already got that version. Does nothing for a null, closed or closing
  // Conn, one without hello or without gate record, or an unsigned
  // manifest. A manifest too large for one record is not sent: logged,
  // journaled once per version, and the link stays up. Flushes the link but
  // does not wake the loop (its callers from other threads do).
  void shipManifest(Conn* link);
  // Raises the organisation's revision and rebuilds the manifest of every
  // gate of it (only `gateId` when not empty); marks the state dirty. Saves
  // and ships nothing: the caller's StoreChange does both when it commits.
  // Does nothing at all when the organisation is missing.
  void policyChanged(const std::string& orgId, const std::string& gateId);
  // Stores the owner's signature of the gate's manifest `version`; the
  // caller's StoreChange saves and ships it. False with err = "not_found",
  // "no_manifest", "old_version" or "bad_signature", changing nothing.
  bool acceptSignature(const std::string& gateId, int64_t version, const std::string& signature,
                       std::string& err);
  // Ships each live link the current signed manifest it has not had yet
  // (shipManifest on every link). Called once a change is saved.
  void shipNewManifests();
  // The reply object to one control-socket request ("status", "gates",
  // "code", "unlink"); errors are {"ok":false,"error":<code>}, and a code
  // or unlink whose save failed gets {"ok":false,"error":"state not saved:
  // <reason>"} and is undone (no code minted, the gate kept and not told). Throws kx::Error only when no
  // random bytes can be drawn for a code.
  kx::json::Value adminCommand(const kx::json::Value& request);
  // adminCommand for callers in this process, on a started hub. Takes lock
  // itself: must not be called with it held.
  kx::json::Value command(const kx::json::Value& request);
  // What the cabinet shows of one gate's link; the id must be lower case.
  // Exactly {"connected":false,"streams":[]} without a live link.
  kx::json::Value gateLinkJson(const std::string& gateId);

 private:
  // --- The loop's handlers. All run with lock held, on the loop thread ----

  // hub.cpp
  bool listenTcp(std::string& err);
  int openListener(int family, const void* address, size_t addressLength, std::string& err);
  bool listenControl(std::string& err);
  void acceptAll(int listenFd, bool control);
  // While a listener's table is full it is not watched; every fullWaitMs
  // (from when it filled) this says the loop should accept and refuse what
  // waits on it. drainAtMs is the next such moment, 0 while not full;
  // waitMs is shortened to it.
  bool drainDue(bool full, int64_t& drainAtMs, int64_t now, int& waitMs);
  // A connection accepted past its listener's cap is closed at once; one
  // line per fullLogEveryMs says why.
  void refuseFull(int fd, bool control, const sockaddr_storage& addr);
  // Out of descriptors: gives up the spare descriptor for a moment to
  // accept and close what waits on the listener, so that no client waits
  // with no reply until descriptors free.
  void shedQueue(int listenFd);
  // Brings the touched Conns' interest up to date, then closes and forgets
  // the Conns closed since the last reaping (only those) and the tails
  // whose bytes are out.
  void reap();
  // Notes that the Conn's wanted epoll events may have changed; the loop
  // brings them up to date at the end of the pass. Cheap enough for every
  // flush.
  void touch(Conn* conn);
  // The events the loop waits for on an open Conn: input unless draining or
  // its stream holds kMaxWaitingClientBytes client bytes, output while
  // output is unsent.
  static uint32_t WantedEvents(const Conn* conn);
  // Applies WantedEvents to every touched open Conn and empties the list.
  void syncInterest();
  // The listeners' interest: off while resting or full.
  void syncListeners(bool acceptTcp, bool acceptControl);
  void setInterest(int fd, uint32_t& registered, uint32_t wanted);
  // Changes a Conn's kind, keeping the per-address count of connections
  // that are not routed or linked yet in step.
  void setKind(Conn* conn, ConnKind kind);
  static bool Unrouted(ConnKind kind);

  // conn.cpp
  // Reads what the Conn has, several times while the reads come back full.
  void onReadable(Conn* conn);
  // One read of at most 64 KiB handed to the Conn's kind; true when the read
  // filled what was asked (more may wait).
  bool readOnce(Conn* conn);
  void closeConn(Conn* conn, const char* reason);
  // From now on the Conn drops its input and closes once its output is out,
  // or when drainLimitMs passed.
  void drain(Conn* conn);
  void onTimer(int64_t now);
  // Feeds link-protocol bytes through the Conn's record channel and hands
  // each record to its handler; a feed failure closes the Conn.
  void feedChannel(Conn* conn, const uint8_t* data, size_t length);
  // Ends the batch of one read: flushes every Conn whose flush was put off.
  void flushOwed();

  // routing.cpp
  void classify(Conn* conn);
  void routeTls(Conn* conn, const std::string& name);

  // handshake.cpp
  void onClientHello(Conn* conn);
  void onClientFinish(Conn* conn);
  bool rateLimited(const std::string& ip, const std::string& idHex, uint8_t kind, int64_t now);
  void noteFailure(const std::string& ip, const std::string& idHex, uint8_t kind, int64_t now);
  // The secret that proves the id (idHex: the same id in hex); false with
  // why set when there is none.
  bool handshakeKey(uint8_t kind, const std::vector<uint8_t>& id, const std::string& idHex,
                    std::vector<uint8_t>& key, std::string& why);
  void onLinkUp(Conn* conn);
  void onLinkLost(Conn* conn);
  void openTunnel(Conn* conn);

  // streams.cpp
  // A new stream on the link for the client; null at maxStreamsPerGate.
  Stream* openStream(Conn* client, Conn* link, StreamKind kind, const std::vector<uint8_t>& extra);
  // One frame as one sealed record into conn's output; a null or closed
  // Conn is ignored; a sealing failure closes it. Does not flush.
  void sendFrame(Conn* conn, uint32_t streamId, FrameType type, const void* payload,
                 size_t length);
  void pumpStream(Stream* stream);
  // Frames client bytes for the gate as far as the stream's credit and the
  // link's backlog allow (the link open, not draining); returns how many
  // went. Counts them; does not flush.
  size_t frameData(Stream* stream, const uint8_t* data, size_t length);
  void pumpLink(Conn* link);
  void onClientBytes(Conn* client, const uint8_t* data, size_t length);
  void onGateData(Stream* stream, const uint8_t* data, size_t length);
  void grantWindow(Stream* stream);
  void closeStream(Stream* stream, uint8_t code, bool sendClose);
  // Takes the stream off its link (nothing when it has none), first sending
  // Close `code` there when sendClose. Does not flush.
  void detachStream(Stream* stream, uint8_t code, bool sendClose);
  // The client's side of the stream is over: Close 0 to the gate, the link
  // flushed, and the stream's totals logged with `reason`.
  void endStream(Stream* stream, const char* reason);
  void onFrames(Conn* conn, const uint8_t* plaintext, size_t length);
  // An ended client's stream whose bytes are all out: Close 0 to the gate.
  void finishTail(Stream* stream);

  // streams.cpp: the text as a Control frame; see sendControl.
  void sendControlText(Conn* conn, const std::string& text);

  // control.cpp
  void onGateControl(Conn* link, const std::string& text);
  void sendWelcome(Conn* link);
  // Tells a link {"t":"unlinked"} and lets it close once that is out.
  void sendUnlinked(Conn* link);

  // claims.cpp: one claim per connection, answered once; the Conn then
  // drains and closes.
  void onClaim(Conn* claim, const std::string& text);
  void refuseClaim(Conn* claim, const char* code);

  // admin.cpp
  void onControlLine(Conn* conn, const std::string& line);
  kx::json::Value statusReply();
  kx::json::Value gatesReply();
  kx::json::Value codeReply(const kx::json::Value& request);
  kx::json::Value unlinkReply(const kx::json::Value& request);

  // Whether a new public connection from ip may stay under the per-address
  // cap; an admitted one is counted until it is routed, linked or closed.
  bool admitFrom(const std::string& ip);

  int epollFd_ = -1;                       // the loop's epoll set (set by start)
  uint32_t tcpInterest_ = 0;               // events registered for tcpFd (under lock)
  uint32_t controlInterest_ = 0;           // events registered for controlFd (under lock)
  std::vector<Conn*> touched_;             // Conns whose interest may have changed (under lock)
  std::vector<Conn*> closed_;              // Conns closed since the last reaping (under lock)
  bool batching_ = false;                  // flushes of Link and Tunnel Conns are put off (loop thread)
  std::vector<Conn*> owedFlushes_;         // Conns to flush when the batch ends (loop thread)
  size_t controlConns_ = 0;                // Control Conns in conns (under lock)
  int64_t acceptRestUntilMs_ = 0;          // listeners rest until then (under lock)
  int64_t tcpDrainAtMs_ = 0;               // see drainDue (under lock)
  int64_t controlDrainAtMs_ = 0;
  int64_t tcpFullLoggedMs_ = -1;           // last refusal line of each listener, -1: none (under lock)
  int64_t controlFullLoggedMs_ = -1;
  int spareFd_ = -1;                       // held for shedQueue; -1 while given up
  AddressCap addressCap_{256, 60000};      // set up by start (under lock)
  std::string saveError_;                  // message of the last failed save (under lock)
  // Gate id -> the manifest version whose oversize was journaled, so a
  // gate that reconnects does not fill the journal (under lock).
  std::map<std::string, int64_t> oversizeJournaled_;
};

}  // namespace kx::cloud
