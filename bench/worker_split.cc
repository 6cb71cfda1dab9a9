// Where one worker pass spends its time: the same App methods and
// statements the worker runs (src/worker/worker.cc), timed part by part on
// a seeded backlog, without the pacing wait. Configuration comes from the
// service's own environment variables.
#include <chrono>
#include <cstdio>
#include <string>

#include "absl/strings/str_format.h"
#include "bench_args.h"
#include "core/app.h"
#include "carrier/tmobile_cap.h"
#include "core/config.h"
#include "tools.h"

namespace lw::bench {
namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The writes after a successful send, as handleClaimedItem makes them.
void recordSent(App& app, QueueItem& item, const TwilioSendResult& result, absl::Time now) {
  const int64_t segments = result.segments < 1 ? item.estimatedSegments : result.segments;
  (void)app.db().exec(
      "UPDATE sms_queue SET status = 'sent', sent_at = ?, processing_at = NULL, "
      "last_error = NULL, twilio_segments = ?, carrier = NULLIF(?, ''), carrier_usage_kind = ? "
      "WHERE id = ?",
      {now, segments, result.carrier, item.carrierUsageKind, item.id});
  (void)app.db().exec(
      "UPDATE sms_messages SET status = 'sent', twilio_message_sid = ?, sent_at = ?, "
      "updated_at = ?, twilio_segments = ?, carrier = NULLIF(?, ''), carrier_usage_kind = ? "
      "WHERE id = ?",
      {result.sid, now, now, segments, result.carrier, item.carrierUsageKind, item.messageId});
  app.recordTMobileUsageEvent(item, kUsageEventSent, segments, "", "");
}

void mirrorSent(App& app, const QueueItem& item, absl::Time now) {
  const std::string createdAt = formatTime(now);
  app.insertClickHouseSmsLog("metadata", Json{{"message_id", item.messageId},
                                              {"queue_id", item.id},
                                              {"status", "sent"},
                                              {"phone_to", item.to},
                                              {"created_at", createdAt}});
  app.insertClickHouseSmsLog("activity", Json{{"activity", "outbound_sent"},
                                              {"message_id", item.messageId},
                                              {"queue_id", item.id},
                                              {"phone_e164", item.to},
                                              {"status", "sent"},
                                              {"source", "twilio"},
                                              {"created_at", createdAt}});
}

}  // namespace

int runWorkerSplit(const Args& args) {
  Config cfg = loadConfig();
  std::unique_ptr<Pool> pool = openServicePool(cfg.databaseDsn);
  App app(cfg, std::move(pool));
  const int64_t passes = args.i64("passes", 200);
  const double seconds = args.f64("seconds", 10);
  double claimMs = 0, checkMs = 0, twilioMs = 0, writeMs = 0, mirrorMs = 0;
  int64_t n = 0;
  const Clock::time_point start = Clock::now();
  while (n < passes && msSince(start) < seconds * 1000) {
    Clock::time_point t = Clock::now();
    StatusOr<QueueItem> claimed = app.claimQueueItem();
    if (!claimed.ok()) break;
    QueueItem item = *std::move(claimed);
    claimMs += msSince(t);
    t = Clock::now();
    const std::string unsafe = app.retrySafetyFailure(item);
    checkMs += msSince(t);
    if (!unsafe.empty()) {
      std::fprintf(stderr, "worker-split: item %s not sendable: %s\n", item.id.c_str(),
                   unsafe.c_str());
      return 1;
    }
    t = Clock::now();
    const absl::Time now = absl::Now();
    Status failure;
    TwilioSendResult result = app.sendTwilioMessage(item.to, item.from, item.body, &failure);
    twilioMs += msSince(t);
    if (!failure.ok()) {
      std::fprintf(stderr, "worker-split: send: %s\n", std::string(failure.message()).c_str());
      return 1;
    }
    t = Clock::now();
    recordSent(app, item, result, now);
    writeMs += msSince(t);
    t = Clock::now();
    mirrorSent(app, item, now);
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
