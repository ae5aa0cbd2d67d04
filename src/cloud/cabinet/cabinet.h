// The web cabinet of a running hub: a JSON API under "/api/v1" and the
// static pages of the web interface, served by one kx::HttpServer on the
// administrative address. The cabinet keeps only sign-in sessions and
// WebAuthn challenges in memory; everything else it reads and changes in the
// hub's state store through the hub, under Hub::lock, inside its handlers.
//
// Locking: `sessionsMutex` guards `sessions` and `challenges` and nothing
// else. Hub::lock guards the hub and its store. The two are never held at
// the same time: a handler takes one, releases it, and may then take the
// other. No lock is held while the account server is asked or a sign-in
// password is checked; the organisation API holds Hub::lock for the whole
// request, the password hash of a member's new login included. The
// configuration view, the static files and the request entry take no lock.
//
// Threads: handle() and everything it calls run on the HTTP server's
// connection threads, any number at once. start() and stop() are called by
// the owner from one thread. The destructor waits for handlers still
// running, so the cabinet (and the hub it points at) stays valid for them.
//
// Sources: cabinet.cpp (frame, router, envelope, static files), auth.cpp
// (authentication, sessions, logout), signin.cpp (sign-in, account server,
// plans), orgs_create.cpp (organisation creation), views.h (record views),
// me.cpp (the caller's own views and keys), fido.cpp (FIDO key
// registration), org_api.cpp (the organisation API's frame, the
// organisation, its key, status and journal), members.cpp, rules.cpp and
// gates.cpp (its member, access-rule and gate routes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "cloud/http/server.h"

namespace kx {

// The text with ASCII A-Z lower-cased; every other byte, UTF-8 included, is
// kept.
std::string LowerCopy(std::string text);

// True when `text` is at least as long as `suffix` and ends with it, byte for
// byte.
bool EndsWith(std::string_view text, std::string_view suffix);

}  // namespace kx

namespace kx::cloud {

// The cabinet's connection cap unless its owner sets another.
inline constexpr size_t kCabinetMaxConnections = 1024;

class Hub;
class StoreChange;
struct Org;

// The WebAuthn relying party, fixed in the program: the host name under
// which keys are registered, its https origin and the name shown to users.
// The web pages use the same host name.
inline constexpr std::string_view kRelyingPartyId = "kestrix.cloud";
inline constexpr std::string_view kRelyingPartyOrigin = "https://kestrix.cloud";
inline constexpr std::string_view kRelyingPartyName = "Kestrix Cloud";

// One signed-in session, kept in memory under its id.
struct CabinetSession {
  std::string id;                    // session token: 64 lower-case hex digits
  std::string account;               // trimmed, lower case
  std::string name;                  // display name; may be empty
  std::string csrf;                  // CSRF token: 32 lower-case hex digits
  std::string accountServerSession;  // the account server's token; empty when self-hosted
  int64_t expiresAt = 0;             // valid while the time is before this (Unix seconds)
  int64_t checkedAt = 0;             // last successful account-server check (sign-in time at first)
};

// A WebAuthn registration challenge, kept under the lower-case hex of its
// bytes until used or swept.
struct PendingChallenge {
  std::string account;
  int64_t expiresAt = 0;  // Unix seconds
};

// The level (RoleRank) each organisation route requires of its caller.
inline constexpr int kLevelMember = 1;
inline constexpr int kLevelAuditor = 2;
inline constexpr int kLevelAdmin = 3;
inline constexpr int kLevelOwner = 4;

// Organisation names, and labels and display names, are clipped to these
// many bytes.
inline constexpr size_t kMaxOrgNameBytes = 96;
inline constexpr size_t kMaxLabelBytes = 64;

// Wipes the text of every member `key` of a request body that carried a
// secret, so it does not linger in freed memory once the body is dropped.
void WipeSecretMember(kx::json::Value& object, std::string_view key);

// True for 1 to 32 bytes of A-Z, a-z, 0-9, "-" and "_".
bool ValidGroupName(std::string_view text);

// True for 1 to 128 bytes none of which is a control byte or blank
// (0x00-0x20), 0x7F, '"', '/' or '\'. Bytes from 0x80 on pass, so UTF-8
// names and e-mail addresses are accepted.
bool ValidAccount(std::string_view text);

// kx::Trim of the text, then cut to at most maxBytes bytes. A cut never
// falls inside a UTF-8 character: a character that would straddle the limit
// is left out whole (the names end up in signed manifests).
std::string ClipText(std::string_view text, size_t maxBytes);

// The field as one CSV field: unchanged when it holds no comma, double
// quote, line feed or carriage return; otherwise in double quotes with
// every double quote doubled.
std::string CsvField(std::string_view text);

// The journal export: the header line "ts,actor,type,gateId,member,detail"
// and one line per event (those members read as text, through CsvField),
// every line ended by CR LF, in the order given.
std::string EventsCsv(const std::vector<kx::json::Value>& events);

// The decoded segments of a request path: split at every "/", empty pieces
// dropped; in each piece "%" and two hex digits (either case) become that
// byte, "+" becomes a blank, and a "%" without two hex digits stays as it
// is. Never fails.
std::vector<std::string> DecodePathSegments(std::string_view path);

// The error code of a change that was not made because the store could not
// be saved.
inline constexpr std::string_view kStateNotSaved = "state_not_saved";

class Cabinet {
 public:
  // The context of one request, built by handle() and passed to every
  // handler. req and res belong to the HTTP server and outlive the context.
  struct Ctx {
    Ctx(const HttpRequest& request, HttpResponse& response) : req(request), res(response) {}

    const HttpRequest& req;
    HttpResponse& res;
    std::string method;                 // UTF-8
    std::string path;                   // UTF-8, not decoded
    std::vector<std::string> segments;  // decoded (DecodePathSegments)
    kx::json::Value body{kx::json::Value::Type::Object};  // the request body; {} when empty
    bool authenticated = false;
    bool admin = false;       // the configured admin token was presented
    bool cookieAuth = false;  // the session token came from the cookie
    bool csrfOk = false;      // the request may change state
    std::string account;      // signed-in account (lower case); empty for the admin token
    std::string name;         // its display name; empty for the admin token
    std::string token;        // the session token used; empty for the admin token

    // Replies 200 "OK" with the object and "ok": true (replacing an "ok"
    // member in place, else appended). The content type is left as it is.
    void ok(kx::json::Value object);
    // Replies {"ok":false,"error":code,"message":message} with the status;
    // "message" is left out when empty. Reasons: 200 "OK", 400 "Bad
    // Request", 401 "Unauthorized", 403 "Forbidden", 404 "Not Found", 409
    // "Conflict", any other "Error". The content type is left as it is.
    void error(uint16_t status, std::string_view code, std::string_view message = {});
  };

  // What the organisation API's frame works out for one request and hands
  // to its routes. Built and used under Hub::lock only: `org` points into
  // the store and is valid while the lock is held and `orgs` unchanged.
  struct OrgCall {
    Org* org = nullptr;
    std::string role;   // the caller's role there ("owner" for the admin token); empty: none
    int level = 0;      // RoleRank(role)
    std::string actor;  // journal actor: "admin" for the admin token, else the account
    int64_t now = 0;    // the request's time, read once before the lock
    // Path segments after the organisation id; empty when absent.
    std::string section, item, subItem, detail;
  };

  // An API handler. It replies through Ctx::ok or Ctx::error (or fills the
  // response itself); it takes the locks it needs.
  using Handler = void (Cabinet::*)(Ctx&);

  // One row of the router's table (cabinet.cpp). Open rows are tried before
  // the caller's session and CSRF token are checked, the others after; the
  // first row whose method, segment count and segments 2 to 4 match
  // decides. Comparisons are exact and case-sensitive; null texts match
  // anything.
  struct Route {
    bool open;           // needs no session
    const char* method;  // null: any method
    size_t minSegments;  // inclusive
    size_t maxSegments;  // inclusive
    const char* s2;
    const char* s3;
    const char* s4;
    Handler handler;
  };

  Hub* hub;                             // not owned; its configuration and store are read through it
  std::unique_ptr<HttpServer> server;   // null until start succeeds and after stop
  std::mutex sessionsMutex;             // guards sessions and challenges only
  std::map<std::string, CabinetSession> sessions;      // by session token
  std::map<std::string, PendingChallenge> challenges;  // by challenge hex
  int64_t sessionLifetime = 43200;      // seconds a new session lives
  int64_t accountRecheck = 600;         // seconds before a cloud session is rechecked
  std::string webDir;                   // static pages; copied from the configuration by start
  // Connections the HTTP server serves at once (HttpServer::maxConnections).
  // Read by start; serve sizes it to the cabinet's share of descriptors.
  size_t maxConnections = kCabinetMaxConnections;
  // The cabinet's wall clock in Unix seconds (kx::NowUnix unless replaced).
  // Every session, challenge and record time of the cabinet is read from
  // it. Replace it only before start (tests move time with it).
  std::function<int64_t()> clock;

  // No server, empty maps. `hub` must outlive the cabinet; it is started
  // before the cabinet and its configuration is not changed afterwards.
  explicit Cabinet(Hub* hub);
  // As stop(), then waits for handlers still running on connection threads
  // (they end once their account-server call or lock wait ends).
  ~Cabinet();
  Cabinet(const Cabinet&) = delete;
  Cabinet& operator=(const Cabinet&) = delete;

  // Starts the HTTP server on the configuration's adminPort and adminBind
  // (exported as QUORLEDGER_BIND for this and every later server of the
  // process) with a body limit of 1 MiB. False with errorText "adminPort is
  // 0" or the server's own text; the cabinet then has no server.
  bool start(std::string& errorText);
  // Stops and releases the server; nothing when there is none. Call before
  // the hub stops.
  void stop();

  // The server's handler: the request entry (path, body check, then
  // authentication and routing inside one exception guard).
  void handle(const HttpRequest& req, HttpResponse& res);
  // The "/api/v1" router; runs after authenticate.
  void route(Ctx& ctx);
  // The static pages of webDir; no session needed.
  void serveStatic(Ctx& ctx);
  // GET "/api/v1/config": mode, hub name, domain suffix, relying-party id.
  void configView(Ctx& ctx);

  // Fills the context's identity and flags from the admin token, a bearer
  // session or the session cookie; true when the caller is authenticated.
  // Never replies. Takes sessionsMutex, and in cloud mode may ask the
  // account server (no lock held) and then apply the plan (Hub::lock).
  bool authenticate(Ctx& ctx);
  // POST "/api/v1/logout": ends the caller's session.
  void logout(Ctx& ctx);

  // POST "/api/v1/login".
  void login(Ctx& ctx);
  // Cloud sign-in: the account server's login, then its session check.
  // True with name, session and plan ("pro", "free", or empty when the plan
  // could not be learned). False with errorCode ("account_server" or the
  // server's own code) and message. Holds no lock.
  bool accountServerLogin(const std::string& account, const std::string& password,
                          std::string& name, std::string& session, std::string& plan,
                          std::string& errorCode, std::string& message);
  // The account server's session check of session.accountServerSession.
  // True when the session stays valid: on success (checkedAt set to now,
  // plan "pro" or "free") and when the server cannot be used (plan empty,
  // checkedAt untouched). False when the server refused the session; plan
  // is then untouched. Holds no lock.
  bool accountServerMe(CabinetSession& session, std::string& plan);
  // Self-hosted check against users.json, read afresh under Hub::lock and
  // hashed with no lock held. True with the display name in `name`.
  bool checkLocalPassword(const std::string& account, const std::string& password,
                          std::string& name);
  // Moves the account's organisations (except those on "self") to `plan`,
  // journaling each change; nothing for an empty plan. Takes Hub::lock.
  void applyPlan(const std::string& account, const std::string& plan);

  // Makes a personal organisation for an account that owns none. Takes
  // Hub::lock for the whole of it, key generation included.
  void ensurePersonalOrganisation(const std::string& account, const std::string& name,
                                  const std::string& plan);
  // POST "/api/v1/orgs".
  void createOrganisation(Ctx& ctx);

  // GET "/api/v1/me": the caller, their mode and organisations.
  void me(Ctx& ctx);
  // GET "/api/v1/me/gates": one tile per gate an access rule grants the
  // caller.
  void myGates(Ctx& ctx);
  // GET "/api/v1/me/credentials" lists the caller's keys; DELETE
  // ".../credentials/<id>" removes one and rebuilds the manifests of the
  // caller's organisations. Refuses the admin token. Takes Hub::lock.
  void myCredentials(Ctx& ctx);

  // POST "/api/v1/me/credentials/begin": a one-use WebAuthn challenge (kept
  // 120 s under sessionsMutex) and the creation options. Refuses the admin
  // token.
  void registrationBegin(Ctx& ctx);
  // POST "/api/v1/me/credentials/finish": checks the registration against
  // its challenge and the relying party, stores the key and ships new
  // manifests to the gates of the caller's organisations. Takes
  // sessionsMutex, then (released) Hub::lock.
  void registrationFinish(Ctx& ctx);

  // Every route under "/api/v1/orgs/<id>/...": looks the organisation up,
  // works out the caller's role, and dispatches with Hub::lock held from
  // the lookup until the reply is built.
  void organisationApi(Ctx& ctx);
  // True when level >= minimum; otherwise replies 403 "forbidden" "this
  // needs a higher role" and returns false.
  bool requireRole(int level, Ctx& ctx, int minimum);

  // True when the configuration names an account server.
  bool cloudMode() const;
  // The hub's public TCP port as really bound (the configured port when the
  // hub has not bound one). For replies that tell gates where to link.
  uint16_t hubPort() const;
  // clock().
  int64_t now() const;

 private:
  struct InFlight;

  // The router's table, in order (cabinet.cpp).
  static const std::vector<Route>& routes();

  // Sections of the organisation API, called by organisationApi with
  // Hub::lock held; each matches its own methods and paths and answers 404
  // for the rest.
  void orgItself(Ctx& ctx, OrgCall& call);  // org_api.cpp: the organisation, key, status, journal
  void orgMembers(Ctx& ctx, OrgCall& call);  // members.cpp
  void orgAccess(Ctx& ctx, OrgCall& call);   // rules.cpp
  void orgGates(Ctx& ctx, OrgCall& call);    // gates.cpp

  // Counts handlers running on connection threads; shared with the server's
  // handler so the destructor can wait for them.
  std::shared_ptr<InFlight> inFlight;
};

// Commits a route's change (StoreChange::commit) before the route answers;
// true when it was saved. When it was not, the change is undone, the reply
// is 500 {"ok":false,"error":"state_not_saved","message":...} and the result
// false: pointers into the store taken before are then invalid. Caller
// holds Hub::lock.
bool CommitChange(StoreChange& change, Cabinet::Ctx& ctx);

}  // namespace kx::cloud
