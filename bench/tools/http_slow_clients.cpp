// The slow-client case of bench/http_bench.sh. Usage:
//   http_slow_clients PORT COUNT PID...
// Counts the threads of the given processes, opens COUNT connections to
// 127.0.0.1:PORT that each send one byte of a request and then nothing,
// times one normal GET on a fresh connection (connect to the whole reply),
// counts the threads again 200 ms later and prints
//   threads-without answer-ms threads-with
// Exit status 1 when a connection or the normal request fails.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kReplyWaitMs = 10000;

double NowMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

size_t Threads(const std::vector<std::string>& pids) {
  size_t n = 0;
  for (const std::string& pid : pids) {
    if (DIR* d = opendir(("/proc/" + pid + "/task").c_str())) {
      while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
      closedir(d);
    }
  }
  return n;
}

int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Sends one GET and reads until the reply's head and Content-Length body
// are in; false on failure, on a status other than 200 or after
// kReplyWaitMs.
bool Get(int fd) {
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return false;
  }
  std::string reply;
  const double deadline = NowMs() + kReplyWaitMs;
  for (;;) {
    const size_t end = reply.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t length = 0;
      const size_t at = reply.find("Content-Length: ");
      if (at != std::string::npos && at < end) length = std::strtoul(reply.c_str() + at + 16, nullptr, 10);
      if (reply.size() >= end + 4 + length) return reply.rfind("HTTP/1.1 200", 0) == 0;
    }
    pollfd p{fd, POLLIN, 0};
    const double left = deadline - NowMs();
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return false;
    char chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    reply.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: http_slow_clients PORT COUNT PID...\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::strtoul(argv[1], nullptr, 10));
  const int count = std::atoi(argv[2]);
  const std::vector<std::string> pids(argv + 3, argv + argc);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  const size_t without = Threads(pids);
  std::vector<int> slow;
  for (int i = 0; i < count; ++i) {
    const int fd = Connect(port);
    if (fd < 0 || send(fd, "G", 1, MSG_NOSIGNAL) != 1) {
      std::fprintf(stderr, "http_slow_clients: slow client %d failed\n", i);
      return 1;
    }
    slow.push_back(fd);
  }
  const double start = NowMs();
  const int fd = Connect(port);
  const bool ok = fd >= 0 && Get(fd);
  const double answerMs = NowMs() - start;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t with = Threads(pids);
  if (fd >= 0) close(fd);
  for (int s : slow) close(s);
  if (!ok) {
    std::fprintf(stderr, "http_slow_clients: the normal request failed\n");
    return 1;
  }
  std::printf("%zu %.2f %zu\n", without, answerMs, with);
  return 0;
}
