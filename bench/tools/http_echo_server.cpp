// A tiny server for bench/http_bench.sh: answers every request with a fixed
// 11-byte JSON body until SIGINT or SIGTERM. Usage: http_echo_server [PORT]
// (default 8791); the address comes from QUORLEDGER_BIND (127.0.0.1 when
// unset).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cloud/http/server.h"

namespace {

constexpr uint16_t kDefaultPort = 8791;
constexpr uint64_t kMaxBody = 1048576;

std::atomic<bool> stopRequested{false};

void OnSignal(int) { stopRequested = true; }

}  // namespace

int main(int argc, char** argv) {
  const uint16_t port =
      argc > 1 ? static_cast<uint16_t>(std::strtoul(argv[1], nullptr, 10)) : kDefaultPort;
  setenv("QUORLEDGER_BIND", "127.0.0.1", 0);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);

  kx::HttpServer server;
  std::string error;
  const bool started = server.start(
      port, [](const kx::HttpRequest&, kx::HttpResponse& res) { res.body = R"({"ok":true})"; },
      error, kMaxBody);
  if (!started) {
    std::fprintf(stderr, "http_echo_server: %s\n", error.c_str());
    return 1;
  }
  std::printf("listening on %s:%u\n", std::getenv("QUORLEDGER_BIND"), port);
  std::fflush(stdout);
  while (!stopRequested) usleep(100000);
  server.stop();
  return 0;
}
