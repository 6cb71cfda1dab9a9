// Where one worker pass spends its time: the worker's own steps (claim,
// pre-send check, Twilio exchange, recording the result, mirroring it),
// timed part by part on a seeded backlog, without the pacing wait.
// Configuration comes from the service's own environment variables.
#include <chrono>
#include <cstdio>
#include <string>

#include "absl/strings/str_format.h"
#include "app/components.h"
#include "bench_args.h"
#include "core/config.h"
#include "tools.h"

namespace lw::bench {
namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int runWorkerSplit(const Args& args) {
  Config cfg = loadConfig();
  std::unique_ptr<Pool> pool = openServicePool(cfg.databaseDsn);
  Components parts(cfg, *pool);
  const int64_t passes = args.i64("passes", 200);
  const double seconds = args.f64("seconds", 10);
  double claimMs = 0, checkMs = 0, twilioMs = 0, writeMs = 0, mirrorMs = 0;
  int64_t n = 0;
  const Clock::time_point start = Clock::now();
  while (n < passes && msSince(start) < seconds * 1000) {
    Clock::time_point t = Clock::now();
    StatusOr<QueueItem> claimed = parts.queue.claimNext();
    if (!claimed.ok()) break;
    QueueItem item = *std::move(claimed);
    claimMs += msSince(t);
    t = Clock::now();
    const std::string unsafe = parts.check.check(item).reason;
    checkMs += msSince(t);
    if (!unsafe.empty()) {
      std::fprintf(stderr, "worker-split: item %s not sendable: %s\n", item.id.c_str(),
                   unsafe.c_str());
      return 1;
    }
    t = Clock::now();
    const absl::Time now = absl::Now();
    StatusOr<TwilioSent> sent = parts.twilio.send(item.to, item.from, item.body);
    twilioMs += msSince(t);
    if (!sent.ok()) {
      std::fprintf(stderr, "worker-split: send: %s\n",
                   std::string(sent.status().message()).c_str());
      return 1;
    }
    t = Clock::now();
    parts.outcomes.recordSent(item, *sent, now);
    writeMs += msSince(t);
    t = Clock::now();
    parts.outcomes.mirrorSent(item, now);
    mirrorMs += msSince(t);
    ++n;
  }
  if (n == 0) {
    std::fprintf(stderr, "worker-split: nothing claimed\n");
    return 1;
  }
  const double total = msSince(start);
  std::printf(
      "%s\n",
      absl::StrFormat("passes=%d pass_ms=%.3f claim_ms=%.3f check_ms=%.3f twilio_ms=%.3f "
                      "write_ms=%.3f mirror_ms=%.3f",
                      n, total / n, claimMs / n, checkMs / n, twilioMs / n, writeMs / n,
                      mirrorMs / n)
          .c_str());
  return 0;
}

}  // namespace lw::bench
