// A cabinet started beside a hub, both in-process on loopback, driven over
// HTTP with kx::HttpFetch; a small mock account server for cloud mode; and
// helpers for users.json and the store. The cabinet's clock is the rig's
// own, so session times move by hand and nothing sleeps.
#pragma once

#include <openssl/evp.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "cloud/cabinet/cabinet.h"
#include "cloud/http/client.h"
#include "cloud/http/server.h"
#include "cloud/http/test_support.h"
#include "cloud/hub/hub.h"
#include "cloud/state/config.h"
#include "cloud/state/store.h"

namespace kx::cloud::cabinet_testing {

using kx::json::Value;

inline constexpr char kAdminToken[] = "operator-token-0123456789";
inline constexpr char kIndexHtml[] = "<html>cabinet</html>";
inline constexpr int32_t kFetchTimeoutMs = 10000;

inline std::string MakeTempDir(const char* stem) {
  std::string pattern = (std::filesystem::temp_directory_path() / stem).string() + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

inline Value ParsedOrNull(const std::string& text) {
  Value v;
  if (!kx::json::Parse(text, v)) return Value();
  return v;
}

// A password hash text in the system's format with a small iteration
// count, so that tests of known logins do not pay 200000 rounds each.
inline std::string FastHash(const std::string& password) {
  const std::vector<uint8_t> salt = kx::RandomBytes(16);
  std::vector<uint8_t> key(32);
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                    static_cast<int>(salt.size()), 1000, EVP_sha256(), static_cast<int>(key.size()),
                    key.data());
  return "pbkdf2_sha256$1000$" + kx::HexEncode(salt, false) + "$" + kx::HexEncode(key, false);
}

struct LocalUser {
  std::string login;
  std::string password;
  std::string name;
};

inline void WriteUsers(const std::string& stateDir, const std::vector<LocalUser>& users) {
  Value all(Value::Type::Object);
  for (const LocalUser& u : users) {
    Value rec(Value::Type::Object);
    rec.set("passwordHash", FastHash(u.password));
    rec.set("name", u.name);
    rec.set("createdAt", 1);
    all.set(u.login, rec);
  }
  Value file(Value::Type::Object);
  file.set("users", all);
  ASSERT_TRUE(kx::WriteFile(kx::Utf8ToWide(stateDir + "/users.json"), file.dump(2) + "\n"));
}

struct Reply {
  int32_t status = 0;
  std::string body;
  Value json;
  bool transport = false;  // a reply was read at all

  std::string error() const { return json.get("error").asString(); }
  std::string message() const { return json.get("message").asString(); }
};

// A signed-in session as the login reply gave it.
struct Session {
  std::string token;
  std::string csrf;
  std::string account;
};

// The account server's side of cloud mode. Accounts sign in with their
// password and get a session token; "/api/account/me" answers with the
// account's subscriptions. Either route can be switched to a failure.
class MockAccountServer {
 public:
  enum class Mode {
    Normal,
    Status503,   // an HTML error page of a proxy, status 503
    Status500,   // status 500 with a JSON refusal: a failing server, not an answer
    NotJson,     // status 200 with text that is no JSON
    CutOff,      // status 200 with JSON cut short
    JsonArray,   // status 200 with JSON that is not an object
    Refuse,      // answer with the refusal set by setRefusal
  };

  MockAccountServer() {
    setenv("QUORLEDGER_BIND", "127.0.0.1", 1);
    port_ = kx::testing::StartOnFreePort(
        server_, [this](const HttpRequest& req, HttpResponse& res) { handle(req, res); });
  }
  ~MockAccountServer() { server_.stop(); }

  bool ok() const { return port_ != 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Closes the port: every later request is a transport failure.
  void takeDown() { server_.stop(); }

  void addAccount(const std::string& email, const std::string& password, const std::string& name,
                  std::vector<std::string> products) {
    std::lock_guard<std::mutex> g(mutex_);
    Account a{password, name, "as-" + kx::RandomHex(8), std::move(products)};
    sessionOwner_[a.session] = email;
    accounts_[email] = std::move(a);
  }
  void setProducts(const std::string& email, std::vector<std::string> products) {
    std::lock_guard<std::mutex> g(mutex_);
    accounts_[email].products = std::move(products);
  }
  void setLoginMode(Mode m) { loginMode_ = m; }
  void setMeMode(Mode m) { meMode_ = m; }
  void setRefusal(Value reply) {
    std::lock_guard<std::mutex> g(mutex_);
    refusal_ = std::move(reply);
  }
  // Runs on the server's thread at the start of every request.
  void setProbe(std::function<void()> probe) {
    std::lock_guard<std::mutex> g(mutex_);
    probe_ = std::move(probe);
  }

  int loginCalls() const { return loginCalls_; }
  int meCalls() const { return meCalls_; }
  std::string lastBody(const std::string& path) {
    std::lock_guard<std::mutex> g(mutex_);
    return lastBody_[path];
  }

 private:
  struct Account {
    std::string password;
    std::string name;
    std::string session;
    std::vector<std::string> products;
  };

  static bool Fail(Mode mode, HttpResponse& res) {
    switch (mode) {
      case Mode::Status503:
        res.status = 503;
        res.reason = "Service Unavailable";
        res.contentType = "text/html";
        res.body = "<html><body>upstream is down</body></html>";
        return true;
      case Mode::Status500:
        res.status = 500;
        res.reason = "Internal Server Error";
        res.body = R"({"ok":false,"error":"expired","message":"database down"})";
        return true;
      case Mode::NotJson:
        res.body = "maintenance";
        return true;
      case Mode::CutOff:
        res.body = R"({"ok":true,"session":"as-1","name":"Cu)";
        return true;
      case Mode::JsonArray:
        res.body = "[1,2]";
        return true;
      default:
        return false;
    }
  }

  void handle(const HttpRequest& req, HttpResponse& res) {
    std::function<void()> probe;
    {
      std::lock_guard<std::mutex> g(mutex_);
      probe = probe_;
      lastBody_[kx::WideToUtf8(req.path)] = req.body;
    }
    if (probe) probe();
    const std::string path = kx::WideToUtf8(req.path);
    const Value body = ParsedOrNull(req.body);
    Value reply(Value::Type::Object);
    std::lock_guard<std::mutex> g(mutex_);
    if (path == "/api/account/login") {
      ++loginCalls_;
      if (Fail(loginMode_, res)) return;
      auto it = accounts_.find(body.get("email").asString());
      if (loginMode_ == Mode::Refuse || it == accounts_.end() ||
          it->second.password != body.get("password").asString()) {
        res.body = refusal_.dump();
        return;
      }
      reply.set("ok", true);
      reply.set("session", it->second.session);
      reply.set("name", it->second.name);
    } else if (path == "/api/account/me") {
      ++meCalls_;
      if (Fail(meMode_, res)) return;
      auto owner = sessionOwner_.find(body.get("session").asString());
      if (meMode_ == Mode::Refuse || owner == sessionOwner_.end()) {
        reply.set("ok", false);
        reply.set("error", "expired");
      } else {
        Value subs(Value::Type::Array);
        for (const std::string& p : accounts_[owner->second].products) {
          Value s(Value::Type::Object);
          s.set("product", p);
          subs.push(s);
        }
        reply.set("ok", true);
        reply.set("subscriptions", subs);
      }
    } else {
      res.status = 404;
    }
    res.body = reply.dump();
  }

  HttpServer server_;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, std::string> sessionOwner_;
  std::map<std::string, std::string> lastBody_;
  Value refusal_ = ParsedOrNull(R"({"ok":false})");
  std::function<void()> probe_;
  std::atomic<Mode> loginMode_{Mode::Normal};
  std::atomic<Mode> meMode_{Mode::Normal};
  std::atomic<int> loginCalls_{0};
  std::atomic<int> meCalls_{0};
};

// A hub and its cabinet on loopback. start() must succeed before use.
class CabinetRig {
 public:
  // Set before start().
  std::string accountServer;         // non-empty: cloud mode
  std::string adminToken = kAdminToken;

  Hub hub;
  std::unique_ptr<Cabinet> cabinet;
  std::string stateDir;
  std::string webDir;
  uint16_t port = 0;  // the cabinet's
  // The cabinet's clock; clockThrows makes every reading throw.
  std::atomic<int64_t> clockNow{1700000000};
  std::atomic<bool> clockThrows{false};

  CabinetRig() : root_(MakeTempDir("kxcab")) {
    stateDir = root_ + "/state";
    webDir = root_ + "/web";
    std::filesystem::create_directories(stateDir);
    std::filesystem::create_directories(webDir);
    auto put = [&](const std::string& name, const std::string& text) {
      kx::WriteFile(kx::Utf8ToWide(webDir + "/" + name), text);
    };
    put("index.html", kIndexHtml);
    put("app.js", "console.log(1)");
    put("LOGO.PNG", "png");
    put("style.css", "a{}");
    // Beside webDir, never to be served.
    kx::WriteFile(kx::Utf8ToWide(root_ + "/secret.txt"), "secret");
  }

  ~CabinetRig() {
    if (cabinet) {
      cabinet->stop();
      cabinet.reset();
    }
    if (loop_.joinable()) {
      hub.stop();
      loop_.join();
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Starts the hub (public port chosen by the system) and its cabinet on a
  // free loopback port.
  void start() {
    HubConfig config;
    config.port = 0;
    config.bind = "127.0.0.1";
    config.domainSuffix = "gw.example.test";
    config.hub = "Test Hub";
    config.stateDir = stateDir;
    config.adminBind = "127.0.0.1";
    config.adminToken = adminToken;
    config.accountServer = accountServer;
    config.webDir = webDir;
    config.adminPort = 1;  // replaced below, before the cabinet reads it
    std::string err;
    ASSERT_TRUE(hub.start(config, err)) << err;
    loop_ = std::thread([this] { hub.run(); });
    cabinet = std::make_unique<Cabinet>(&hub);
    cabinet->clock = [this] {
      if (clockThrows) throw std::runtime_error("the clock broke");
      return clockNow.load();
    };
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
      const uint16_t candidate = kx::testing::FreePort();
      hub.config.adminPort = candidate;
      if (cabinet->start(err)) port = candidate;
    }
    ASSERT_NE(port, 0) << err;
  }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const HttpHeaderList& headers = {}) {
    HttpFetchResult result;
    Reply reply;
    reply.transport = kx::HttpFetch("http://127.0.0.1:" + std::to_string(port) + path, method,
                                    headers, body, result, kFetchTimeoutMs);
    reply.status = result.status;
    reply.body = result.body;
    reply.json = ParsedOrNull(result.body);
    return reply;
  }

  Reply callAdmin(const std::string& method, const std::string& path, const std::string& body = "") {
    return call(method, path, body, {{"Authorization", std::string("Bearer ") + kAdminToken}});
  }

  // Calls with the session as a cookie, and its CSRF token when withCsrf.
  Reply callCookie(const Session& s, const std::string& method, const std::string& path,
                   const std::string& body = "", bool withCsrf = true) {
    HttpHeaderList headers = {{"Cookie", "jvx_session=" + s.token}};
    if (withCsrf) headers.push_back({"X-Jvx-Csrf", s.csrf});
    return call(method, path, body, headers);
  }

  Reply callBearer(const Session& s, const std::string& method, const std::string& path,
                   const std::string& body = "") {
    return call(method, path, body, {{"Authorization", "Bearer " + s.token}});
  }

  Reply login(const std::string& account, const std::string& password) {
    Value body(Value::Type::Object);
    body.set("email", account);
    body.set("password", password);
    return call("POST", "/api/v1/login", body.dump());
  }

  // Signs in and expects success.
  Session signIn(const std::string& account, const std::string& password) {
    const Reply r = login(account, password);
    EXPECT_EQ(r.status, 200) << r.body;
    return {r.json.get("session").asString(), r.json.get("csrf").asString(),
            r.json.get("account").asString()};
  }

  // Runs fn with the hub's lock held and its store.
  template <typename Fn>
  auto withStore(Fn fn) {
    std::lock_guard<std::mutex> g(hub.lock);
    return fn(*hub.store);
  }

  std::vector<Value> events(const std::string& orgId, const std::string& type = "") {
    return withStore(
        [&](StateStore& s) { return s.queryEvents(orgId, 0, 0, type, 1000); });
  }

  // Ids of the organisations the account owns, in id order.
  std::vector<std::string> orgsOwnedBy(const std::string& account) {
    return withStore([&](StateStore& s) {
      std::vector<std::string> ids;
      for (const auto& [id, org] : s.orgs) {
        if (org.ownerAccount == account) ids.push_back(id);
      }
      return ids;
    });
  }

  // Stores an organisation directly, as an earlier run would have left it.
  void putOrg(const std::string& id, const std::string& owner, const std::string& plan) {
    withStore([&](StateStore& s) {
      Org org;
      org.id = id;
      org.name = id;
      org.ownerAccount = owner;
      org.plan = plan;
      Member m;
      m.account = owner;
      m.role = "owner";
      org.members.push_back(m);
      s.orgs[id] = org;
      return 0;
    });
  }

  bool sessionStored(const std::string& token) {
    std::lock_guard<std::mutex> g(cabinet->sessionsMutex);
    return cabinet->sessions.count(token) == 1;
  }

 private:
  std::string root_;
  std::thread loop_;
};

// Polls until the mutex is free (taking and releasing it), for up to about
// two seconds; false when it stayed taken. The hub's loop holds its lock
// only briefly between waits, so a free lock is seen quickly.
inline bool BecomesFree(std::mutex& m) {
  for (int i = 0; i < 1000; ++i) {
    if (m.try_lock()) {
      m.unlock();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

}  // namespace kx::cloud::cabinet_testing
