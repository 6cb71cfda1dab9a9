// The real side of the listener benchmark: signed delivery status
// callbacks, signed inbound STOPs and intake, each at a fixed rate from
// 127.0.0.1 over keep-alive connections, every answer timed. A request that
// gets no answer, or one other than 2xx, is lost.
//
//   real-traffic --port --seconds=20 --callbacks=FILE --stops=FILE --token=T
//                --phones=10000 --callback-rate=40 --stop-rate=10
//                --intake-rate=40 --conns=4
//
// FILE holds one "form body<TAB>signature" a line, signed before the run.
// Prints one line per kind: requests sent, answered 2xx, lost (by status,
// 0 for no answer), and the answer time's median, 99th percentile and
// maximum.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "raw_http.h"
#include "tools.h"

namespace lw::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Signed {
  std::string body;
  std::string signature;
};

std::vector<Signed> readSigned(const std::string& path) {
  std::vector<Signed> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t tab = line.find('\t');
    if (tab != std::string::npos) out.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return out;
}

std::string webhook(const std::string& path, const Signed& s) {
  return absl::StrCat("POST ", path, " HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                      "Content-Type: application/x-www-form-urlencoded\r\n",
                      "X-Twilio-Signature: ", s.signature, "\r\nContent-Length: ", s.body.size(),
                      "\r\n\r\n", s.body);
}

struct Kind {
  std::string name;
  double rate = 0;  // requests a second, all connections together
  std::function<std::string(int64_t n)> request;
  // Filled by the run.
  std::atomic<int64_t> sent{0}, ok{0}, lost{0};
  std::mutex mu;
  std::vector<double> ms;
  std::map<int, int64_t> lostByStatus;  // 0: no answer
};

// One connection's share of a kind: every conns/rate seconds a request,
// each answer waited for and timed.
void drive(int port, Kind& kind, int conn, int conns, Clock::time_point start,
           Clock::time_point end) {
  const auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(conns / kind.rate));
  Clock::time_point next = start + interval * conn / conns;
  int fd = -1;
  std::string buffer;
  std::vector<double> ms;
  std::map<int, int64_t> lostByStatus;
  for (int64_t n = conn; next < end; n += conns, next += interval) {
    std::this_thread::sleep_until(next);
    if (fd < 0) {
      fd = connectFrom(port, "127.0.0.1", 10000);
      buffer.clear();
    }
    const Clock::time_point began = Clock::now();
    bool keepAlive = false;
    int status = fd >= 0 && sendAll(fd, kind.request(n)) ? readAnswer(fd, buffer, &keepAlive) : 0;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    ++kind.sent;
    if (status >= 200 && status <= 299) {
      ++kind.ok;
    } else {
      ++kind.lost;
      ++lostByStatus[status];
    }
    if (status == 0 || !keepAlive) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) ::close(fd);
  std::lock_guard<std::mutex> lock(kind.mu);
  kind.ms.insert(kind.ms.end(), ms.begin(), ms.end());
  for (auto [status, n] : lostByStatus) kind.lostByStatus[status] += n;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

int runRealTraffic(const Args& args) {
  const int port = static_cast<int>(args.i64("port", 0));
  const double seconds = args.f64("seconds", 20);
  const int conns = static_cast<int>(std::max<int64_t>(1, args.i64("conns", 4)));
  const int64_t phones = std::max<int64_t>(1, args.i64("phones", 10000));
  const std::string token = args.str("token");
  const std::vector<Signed> callbacks = readSigned(args.str("callbacks"));
  const std::vector<Signed> stops = readSigned(args.str("stops"));
  if (callbacks.empty() || stops.empty()) {
    std::fprintf(stderr, "real-traffic: no signed callbacks or STOPs to send\n");
    return 1;
  }

  Kind kinds[3];
  kinds[0].name = "callbacks";
  kinds[0].rate = args.f64("callback-rate", 40);
  kinds[0].request = [&](int64_t n) {
    return webhook("/webhooks/twilio/status", callbacks[n % callbacks.size()]);
  };
  kinds[1].name = "stops";
  kinds[1].rate = args.f64("stop-rate", 10);
  kinds[1].request = [&](int64_t n) {
    return webhook("/webhooks/twilio/inbound", stops[n % stops.size()]);
  };
  kinds[2].name = "intake";
  kinds[2].rate = args.f64("intake-rate", 40);
  kinds[2].request = [&](int64_t n) {
    std::string body = absl::StrCat(R"({"to":")", benchPhone(n % phones),
                                    R"(","body":"Your order has shipped. Reply STOP to opt out."})");
    return absl::StrCat("POST /api/internal/messages/send HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                        "Authorization: Bearer ", token, "\r\n",
                        "Content-Type: application/json\r\nContent-Length: ", body.size(),
                        "\r\n\r\n", body);
  };

  const Clock::time_point start = Clock::now() + std::chrono::milliseconds(100);
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (Kind& kind : kinds) {
    if (kind.rate <= 0) continue;
    for (int c = 0; c < conns; ++c) {
      threads.emplace_back([&, c] { drive(port, kind, c, conns, start, end); });
    }
  }
  for (std::thread& t : threads) t.join();
  for (Kind& kind : kinds) {
    std::sort(kind.ms.begin(), kind.ms.end());
    std::string lostBy;
    for (auto [status, n] : kind.lostByStatus) {
      absl::StrAppend(&lostBy, lostBy.empty() ? "" : ",", status, ":", n);
    }
    std::printf("%s_sent=%lld %s_ok=%lld %s_lost=%lld %s_lost_by=%s %s_p50_ms=%.1f %s_p99_ms=%.1f "
                "%s_max_ms=%.1f\n",
                kind.name.c_str(), static_cast<long long>(kind.sent.load()), kind.name.c_str(),
                static_cast<long long>(kind.ok.load()), kind.name.c_str(),
                static_cast<long long>(kind.lost.load()), kind.name.c_str(),
                lostBy.empty() ? "none" : lostBy.c_str(), kind.name.c_str(),
                percentile(kind.ms, 0.50), kind.name.c_str(), percentile(kind.ms, 0.99),
                kind.name.c_str(), kind.ms.empty() ? 0.0 : kind.ms.back());
  }
  return 0;
}

}  // namespace lw::bench
