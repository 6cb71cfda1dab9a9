// Start-up time: from exec of the service binary to the first answered
// GET /health, polled every millisecond over loopback. The service reads
// its configuration from the environment this tool was given.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_format.h"
#include "bench_args.h"
#include "tools.h"

namespace lw::bench {
namespace {

using Clock = std::chrono::steady_clock;

// True when a GET /health on the port is answered 200.
bool healthAnswered(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[64] = {};
      ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
      ok = n > 12 && std::string(buf, 12).find(" 200") != std::string::npos;
    }
  }
  ::close(fd);
  return ok;
}

// Milliseconds to the first answer, or a negative number on failure.
double oneStart(const std::string& binary, int port, double timeoutSeconds) {
  const Clock::time_point began = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return -1;
  double ms = -1;
  while (std::chrono::duration<double>(Clock::now() - began).count() < timeoutSeconds) {
    if (healthAnswered(port)) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
      break;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ms;
}

}  // namespace

int runStartupProbe(const Args& args) {
  const std::string binary = args.str("binary");
  const int port = static_cast<int>(args.i64("port", 3230));
  const int runs = static_cast<int>(std::min<int64_t>(args.i64("runs", 5), 20));
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    double ms = oneStart(binary, port, 10);
    if (ms < 0) {
      std::fprintf(stderr, "startup: run %d did not answer /health\n", i);
      return 1;
    }
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  std::printf("%s\n", absl::StrFormat("runs=%d median_ms=%.1f min_ms=%.1f max_ms=%.1f", runs,
                                      times[times.size() / 2], times.front(), times.back())
                          .c_str());
  return 0;
}

}  // namespace lw::bench
