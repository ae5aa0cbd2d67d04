// The cabinet's frame: start and stop, the request entry, the "/api/v1"
// router and its table, the reply envelope, the configuration view, the
// static pages and the small validators the handlers share.
#include "cloud/cabinet/cabinet.h"

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <limits>
#include <utility>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/hub/change.h"
#include "cloud/hub/hub.h"
#include "cloud/state/config.h"

namespace kx {

std::string LowerCopy(std::string text) { return ToLower(std::move(text)); }

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace kx

namespace kx::cloud {

namespace {

// Largest request body the cabinet's server reads (1 MiB).
constexpr uint64_t kMaxBodyBytes = 1048576;
constexpr size_t kMaxGroupNameBytes = 32;
constexpr size_t kMaxAccountBytes = 128;
// A static file name is 1 to this many bytes.
constexpr size_t kMaxStaticNameBytes = 64;
// A UTF-8 character has at most this many continuation bytes.
constexpr size_t kMaxUtf8Continuation = 3;
constexpr const char* kJsonContentType = "application/json; charset=utf-8";
constexpr size_t kAnyCount = std::numeric_limits<size_t>::max();

std::string DecodeSegment(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  for (size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (c == '%' && i + 2 < piece.size()) {
      const int hi = HexDigitValue(piece[i + 1]);
      const int lo = HexDigitValue(piece[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(c == '+' ? ' ' : c);
  }
  return out;
}

bool IsReadMethod(std::string_view method) { return method == "GET" || method == "HEAD"; }

bool Matches(const Cabinet::Route& row, const Cabinet::Ctx& ctx) {
  const std::vector<std::string>& s = ctx.segments;
  if (row.method != nullptr && ctx.method != row.method) return false;
  if (s.size() < row.minSegments || s.size() > row.maxSegments) return false;
  const char* wanted[3] = {row.s2, row.s3, row.s4};
  for (size_t i = 0; i < 3; ++i) {
    if (wanted[i] == nullptr) continue;
    if (s.size() <= i + 2 || s[i + 2] != wanted[i]) return false;
  }
  return true;
}

// Static names are single path components of a closed alphabet, so no name
// can climb out of webDir or name a hidden path of another folder.
bool ValidStaticName(std::string_view name) {
  if (name.empty() || name.size() > kMaxStaticNameBytes) return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

const char* StaticContentType(std::string_view name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "application/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".json", "application/json; charset=utf-8"},
  };
  for (const auto& [suffix, type] : kTypes) {
    if (EndsWith(name, suffix)) return type;
  }
  return "application/octet-stream";
}

const char* ReasonFor(uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    default: return "Error";
  }
}

}  // namespace

// --- Shared free functions ------------------------------------------------

bool ValidGroupName(std::string_view text) {
  if (text.empty() || text.size() > kMaxGroupNameBytes) return false;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool ValidAccount(std::string_view text) {
  if (text.empty() || text.size() > kMaxAccountBytes) return false;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F || b == '"' || b == '/' || b == '\\') return false;
  }
  return true;
}

std::string ClipText(std::string_view text, size_t maxBytes) {
  std::string out = Trim(text);
  if (out.size() <= maxBytes) return out;
  // Step back over the continuation bytes of the character that straddles
  // the limit, so it is left out whole; a run longer than a character can
  // hold is malformed anyway and is cut where the limit falls.
  size_t cut = maxBytes;
  for (size_t back = 0; back < kMaxUtf8Continuation && cut > 0; ++back) {
    if ((static_cast<unsigned char>(out[cut]) & 0xC0) != 0x80) break;
    --cut;
  }
  if ((static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) cut = maxBytes;
  out.resize(cut);
  return out;
}

void WipeSecretMember(kx::json::Value& object, std::string_view key) {
  for (size_t i = 0; i < object.keys.size() && i < object.items.size(); ++i) {
    if (object.keys[i] == key) SecureClear(object.items[i].text);
  }
}

std::vector<std::string> DecodePathSegments(std::string_view path) {
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) segments.push_back(DecodeSegment(path.substr(start, end - start)));
    start = end + 1;
  }
  return segments;
}

// --- Reply envelope --------------------------------------------------------

void Cabinet::Ctx::ok(kx::json::Value object) {
  object.set("ok", true);
  res.status = 200;
  res.reason = "OK";
  res.body = object.dump();
}

void Cabinet::Ctx::error(uint16_t status, std::string_view code, std::string_view message) {
  kx::json::Value reply(kx::json::Value::Type::Object);
  reply.set("ok", false);
  reply.set("error", std::string(code));
  if (!message.empty()) reply.set("message", std::string(message));
  res.status = status;
  res.reason = ReasonFor(status);
  res.body = reply.dump();
}

bool CommitChange(StoreChange& change, Cabinet::Ctx& ctx) {
  std::string err;
  if (change.commit(err)) return true;
  // The reason names server paths; the hub's log has it.
  ctx.error(500, kStateNotSaved, "the change could not be saved and was not made");
  return false;
}

// --- Life cycle --------------------------------------------------------------

// Handlers in progress. The server's handler holds this by shared pointer,
// so a connection thread that outlives the server's own stop wait never
// touches a destroyed cabinet: it either is counted, and the destructor
// waits for it, or finds the cabinet closed and leaves at once.
struct Cabinet::InFlight {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
  bool closed = false;
};

Cabinet::Cabinet(Hub* hubIn) : hub(hubIn), clock(kx::NowUnix), inFlight(std::make_shared<InFlight>()) {}

Cabinet::~Cabinet() {
  stop();
  std::unique_lock<std::mutex> guard(inFlight->mutex);
  inFlight->closed = true;
  inFlight->idle.wait(guard, [this] { return inFlight->running == 0; });
}

bool Cabinet::start(std::string& errorText) {
  const HubConfig& cfg = hub->config;
  if (cfg.adminPort == 0) {
    errorText = "adminPort is 0";
    return false;
  }
  webDir = cfg.webDir;
  setenv("QUORLEDGER_BIND", cfg.adminBind.c_str(), 1);
  stop();
  server = std::make_unique<HttpServer>();
  server->maxConnections = maxConnections;
  std::shared_ptr<InFlight> flight = inFlight;
  auto forward = [this, flight](const HttpRequest& req, HttpResponse& res) {
    {
      std::lock_guard<std::mutex> guard(flight->mutex);
      if (flight->closed) {
        res.status = 503;
        res.reason = "Service Unavailable";
        return;
      }
      ++flight->running;
    }
    struct Done {
      InFlight& f;
      ~Done() {
        std::lock_guard<std::mutex> guard(f.mutex);
        if (--f.running == 0) f.idle.notify_all();
      }
    } done{*flight};
    handle(req, res);
  };
  if (!server->start(cfg.adminPort, forward, errorText, kMaxBodyBytes)) {
    server.reset();
    return false;
  }
  Log(LogLevel::Info, "cabinet: API and web UI on http://%s:%u (%s mode%s)", cfg.adminBind.c_str(),
      static_cast<unsigned>(cfg.adminPort), cloudMode() ? "cloud" : "self-hosted",
      cfg.adminToken.empty() ? "" : ", admin token set");
  return true;
}

void Cabinet::stop() {
  if (!server) return;
  server->stop();
  server.reset();
}

bool Cabinet::cloudMode() const { return !hub->config.accountServer.empty(); }

uint16_t Cabinet::hubPort() const {
  // boundPort is set by the hub's start, before the cabinet runs, and never
  // changes afterwards; with port 0 configured it is the only true answer.
  return hub->boundPort != 0 ? hub->boundPort : hub->config.port;
}

int64_t Cabinet::now() const { return clock(); }

// --- Request entry and router ----------------------------------------------

void Cabinet::handle(const HttpRequest& req, HttpResponse& res) {
  Ctx ctx(req, res);
  ctx.method = WideToUtf8(req.method);
  ctx.path = WideToUtf8(req.path);
  ctx.segments = DecodePathSegments(ctx.path);
  if (ctx.segments.empty() || ctx.segments[0] != "api") {
    serveStatic(ctx);
    return;
  }
  if (ctx.segments.size() < 3 || ctx.segments[1] != "v1") {
    ctx.error(404, "not_found");
    return;
  }
  // Checked before authentication, so it holds for every caller and method.
  if (!req.body.empty()) {
    kx::json::Value parsed;
    if (!kx::json::Parse(req.body, parsed) || parsed.type != kx::json::Value::Type::Object) {
      ctx.error(400, "bad_request", "the body must be a JSON object");
      return;
    }
    ctx.body = std::move(parsed);
  }
  try {
    authenticate(ctx);
    route(ctx);
  } catch (const std::exception& e) {
    Log(LogLevel::Error, "cabinet %s %s: %s", LogSafe(ctx.method).c_str(), LogSafe(ctx.path).c_str(),
        LogSafe(e.what()).c_str());
    res.contentType = kJsonContentType;
    ctx.error(500, "internal_error");
  }
}

// The table of "/api/v1" routes, in the order they are tried. Rows marked
// open come before the session and CSRF checks. Handlers that refuse the
// admin token do so themselves.
const std::vector<Cabinet::Route>& Cabinet::routes() {
  static const std::vector<Route> table = {
      {true, "GET", 3, kAnyCount, "config", nullptr, nullptr, &Cabinet::configView},
      {true, "POST", 3, kAnyCount, "login", nullptr, nullptr, &Cabinet::login},
      {false, "POST", 3, kAnyCount, "logout", nullptr, nullptr, &Cabinet::logout},
      {false, "GET", 3, 3, "me", nullptr, nullptr, &Cabinet::me},
      {false, "GET", 4, 4, "me", "gates", nullptr, &Cabinet::myGates},
      {false, "GET", 4, 4, "me", "credentials", nullptr, &Cabinet::myCredentials},
      {false, "POST", 5, 5, "me", "credentials", "begin", &Cabinet::registrationBegin},
      {false, "POST", 5, 5, "me", "credentials", "finish", &Cabinet::registrationFinish},
      // Any id, "begin" and "finish" included, names a key to remove.
      {false, "DELETE", 5, 5, "me", "credentials", nullptr, &Cabinet::myCredentials},
      {false, "POST", 3, 3, "orgs", nullptr, nullptr, &Cabinet::createOrganisation},
      {false, nullptr, 4, kAnyCount, "orgs", nullptr, nullptr, &Cabinet::organisationApi},
  };
  return table;
}

void Cabinet::route(Ctx& ctx) {
  const std::vector<Route>& table = routes();
  for (const Route& row : table) {
    if (row.open && Matches(row, ctx)) {
      (this->*row.handler)(ctx);
      return;
    }
  }
  if (!ctx.authenticated) {
    ctx.error(401, "unauthorized", "sign in first");
    return;
  }
  // Before any path test: a forged cross-site change is refused even when
  // its path is unknown.
  if (!IsReadMethod(ctx.method) && !ctx.csrfOk) {
    ctx.error(403, "csrf", "the X-Jvx-Csrf header is missing or wrong");
    return;
  }
  for (const Route& row : table) {
    if (!row.open && Matches(row, ctx)) {
      (this->*row.handler)(ctx);
      return;
    }
  }
  ctx.error(404, "not_found");
}

void Cabinet::configView(Ctx& ctx) {
  // The configuration copy never changes while the hub runs: no lock.
  const HubConfig& cfg = hub->config;
  kx::json::Value view(kx::json::Value::Type::Object);
  view.set("mode", cloudMode() ? "cloud" : "self");
  view.set("hub", cfg.hub);
  view.set("domainSuffix", cfg.domainSuffix);
  view.set("rpId", std::string(kRelyingPartyId));
  ctx.ok(std::move(view));
}

// --- Static pages ------------------------------------------------------------

void Cabinet::serveStatic(Ctx& ctx) {
  if (!IsReadMethod(ctx.method)) {
    ctx.error(404, "not_found");
    return;
  }
  const std::vector<std::string>& s = ctx.segments;
  std::string name;
  if (s.empty() || (s.size() == 1 && s[0] == "cabinet")) {
    name = "index.html";
  } else if (s.size() == 2 && s[0] == "cabinet") {
    name = s[1];
  } else {
    ctx.error(404, "not_found");
    return;
  }
  std::string content;
  // An empty webDir would make the name relative to the working directory:
  // serve nothing rather than files from wherever the service was started.
  const bool found = !webDir.empty() && ValidStaticName(name) &&
                     ReadFile(JoinPath(Utf8ToWide(webDir), Utf8ToWide(name)), content);
  if (!found) {
    ctx.res.status = 404;
    ctx.res.reason = "Not Found";
    ctx.res.contentType = "text/plain; charset=utf-8";
    ctx.res.body = "not found (webDir " + webDir + ")\n";
    return;
  }
  ctx.res.status = 200;
  ctx.res.contentType = StaticContentType(name);
  // HEAD gets the body too: the server announces its length and leaves it
  // out, so a HEAD reply carries the same headers as the GET reply.
  ctx.res.body = std::move(content);
}

}  // namespace kx::cloud
