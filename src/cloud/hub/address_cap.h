// How many public connections one address may hold before they are routed
// or linked, and when a refusal is worth a log line. A core without sockets
// or clocks: the hub hands it addresses and "now".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace kx::cloud {

class AddressCap {
 public:
  enum class Verdict {
    Admit,         // counted; the connection may stay
    Refuse,        // close it at once, quietly
    RefuseAndLog,  // close it at once and log: the first refusal of the address in logEveryMs
  };

  // limit: waiting connections allowed per address; logEveryMs: at most one
  // logged refusal per address in this many milliseconds.
  AddressCap(size_t limit, int64_t logEveryMs) : limit_(limit), logEveryMs_(logEveryMs) {}

  // One waiting connection from ip is gone (routed, linked or closed).
  void release(const std::string& ip);
  // A new connection from ip at now: Admit counts it.
  Verdict admit(const std::string& ip, int64_t now);
  // Drops log times older than logEveryMs, so that an address seen once
  // costs no memory for long. Call now and then (the timer pass).
  void prune(int64_t now);

  size_t limit() const { return limit_; }

 private:
  size_t limit_;
  int64_t logEveryMs_;
  std::unordered_map<std::string, size_t> counts_;
  std::unordered_map<std::string, int64_t> loggedAt_;
};

}  // namespace kx::cloud
