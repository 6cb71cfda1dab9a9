// The hostile side of the listener benchmark: connections that are opened
// and never send a byte, and a flood of webhook posts that no one signed or
// that carry a wrong signature, sent back to back over keep-alive
// connections. scripts/bench-hostile runs real, signed traffic next to it.
//
//   hostile --port --idle=2000 --flood-conns=8 --seconds=10 --max=2000000
//
// Prints one line: idle connections opened and still open at the end, and
// the flood's posts by answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "raw_http.h"
#include "tools.h"

namespace lw::bench {
namespace {

using Clock = std::chrono::steady_clock;

int connectTo(int port) { return connectFrom(port, "127.0.0.1"); }

// One post of the flood, by turns: no signature, a wrong signature, and a
// form of more pairs than the service reads.
std::string floodRequest(int64_t n, std::mt19937_64& rng) {
  std::string body;
  std::string signature;
  switch (n % 3) {
    case 0:
      body = absl::StrCat("AccountSid=ACbench&MessageSid=SMflood", rng() % 100000000,
                          "&MessageStatus=delivered");
      break;
    case 1:
      body = absl::StrCat("AccountSid=ACbench&MessageSid=SMbench", 100000000 + rng() % 2000,
                          "&MessageStatus=failed&ErrorCode=30008");
      signature = absl::StrFormat("%016x%012xAAA=", rng(), rng() & 0xFFFFFFFFFFFF);
      break;
    default:
      for (int i = 0; i < 1100; ++i) absl::StrAppend(&body, i ? "&" : "", "p", i, "=1");
      signature = "bm90IGEgc2lnbmF0dXJlIGF0IGFsbA==";
      break;
  }
  std::string req = absl::StrCat(
      "POST /webhooks/twilio/status HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: ",
      body.size(), "\r\n");
  if (!signature.empty()) absl::StrAppend(&req, "X-Twilio-Signature: ", signature, "\r\n");
  absl::StrAppend(&req, "\r\n", body);
  return req;
}

}  // namespace

int runHostileLoad(const Args& args) {
  const int port = static_cast<int>(args.i64("port", 0));
  const int64_t idleWanted = args.i64("idle", 2000);
  const int floodConns = static_cast<int>(args.i64("flood-conns", 8));
  const double seconds = args.f64("seconds", 10);
  const int64_t maxPosts = args.i64("max", 2000000);

  std::vector<int> idle;
  for (int64_t i = 0; i < idleWanted; ++i) {
    int fd = connectTo(port);
    if (fd < 0) break;
    idle.push_back(fd);
  }

  std::atomic<int64_t> budget{maxPosts}, sent{0}, refused403{0}, refused400{0}, other{0},
      reconnects{0};
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int t = 0; t < floodConns; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(0x5eed + t);
      std::string buffer;
      int fd = -1;
      for (int64_t n = t; Clock::now() < deadline && budget.fetch_sub(1) > 0; ++n) {
        if (fd < 0) {
          fd = connectTo(port);
          buffer.clear();
          if (fd < 0) continue;
          reconnects.fetch_add(1);
        }
        bool keepAlive = false;
        int status = sendAll(fd, floodRequest(n, rng)) ? readAnswer(fd, buffer, &keepAlive) : 0;
        sent.fetch_add(1);
        if (status == 403) {
          refused403.fetch_add(1);
        } else if (status == 400) {
          refused400.fetch_add(1);
        } else {
          other.fetch_add(1);
        }
        if (status == 0 || !keepAlive) {
          ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (std::thread& th : threads) th.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();

  int64_t stillOpen = 0;
  for (int fd : idle) {
    if (!closedByPeer(fd)) ++stillOpen;
    ::close(fd);
  }
  std::printf(
      "idle_opened=%zu idle_open_at_end=%lld flood_posts=%lld flood_rps=%.1f flood_403=%lld "
      "flood_400=%lld flood_other=%lld flood_connections=%lld seconds=%.2f\n",
      idle.size(), static_cast<long long>(stillOpen), static_cast<long long>(sent.load()),
      took > 0 ? sent.load() / took : 0.0, static_cast<long long>(refused403.load()),
      static_cast<long long>(refused400.load()), static_cast<long long>(other.load()),
      static_cast<long long>(reconnects.load()), took);
  return 0;
}

}  // namespace lw::bench
