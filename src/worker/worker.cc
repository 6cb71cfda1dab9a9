// The delivery worker: one thread whose passes each claim the oldest due
// queue item, pace it, post it to Twilio and record the outcome.
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "carrier/tmobile_cap.h"
#include "core/app.h"
#include "core/json.h"
#include "core/log.h"
#include "storage/queue_item_row.h"
#include "twilio/send_client.h"
#include "worker/failure.h"

namespace lw {
namespace {

constexpr auto kTick = std::chrono::milliseconds(250);

}  // namespace

void App::startWorker() {
  if (workerThread.joinable()) return;
  startedAt = absl::Now();
  setWorker("idle", true, false, "");
  requeueStaleProcessing();
  stopRequested = false;
  workerThread = std::thread([this] {
    absl::Time lastStaleRecovery = absl::Now();
    bool handled = false;
    while (!stopRequested) {
      // After a handled item the next pass starts at once, so the pacing,
      // not the tick, sets the send rate.
      if (!handled) wakeCh.waitFor(kTick);
      if (stopRequested) break;
      // An item left "sending" by a process that restarted within the
      // stale window would otherwise never be claimed again.
      if (absl::Now() - lastStaleRecovery >= staleRecoveryInterval) {
        requeueStaleProcessing();
        lastStaleRecovery = absl::Now();
      }
      handled = processQueueOnce();
    }
    setWorker("stopped", false, false, "");
  });
}

void App::stopWorker() {
  if (!workerThread.joinable()) return;
  stopRequested = true;
  wakeCh.notify();
  workerThread.join();
}

void App::wake() { wakeCh.notify(); }

void App::requeueStaleProcessing() {
  (void)db().exec(
      "UPDATE sms_queue SET status = 'pending_retry', processing_at = NULL, "
      "next_attempt_at = UTC_TIMESTAMP(6), last_error = 'send attempt became stale', "
      "stuck_reason = NULL WHERE status IN ('processing','sending') AND "
      "processing_at < DATE_SUB(UTC_TIMESTAMP(6), INTERVAL 2 MINUTE)");
}

StatusOr<QueueItem> App::claimQueueItem() {
  QueueItem item;
  Status claimed = db().withTx([&](Conn& c) -> Status {
    StatusOr<SqlResult> rows = c.query(
        "SELECT q.id, q.message_id, q.phone_to, COALESCE(q.phone_from, '') AS phone_from, "
        "q.body, q.status, q.source, q.attempts, q.max_attempts, q.bypass_opt_in, "
        "q.character_count, q.encoding_type, q.estimated_segments, "
        "COALESCE(q.carrier, '') AS carrier, q.carrier_usage_kind, q.hard_error, "
        "COALESCE(q.last_error, '') AS last_error, "
        "COALESCE(q.twilio_error_code, '') AS twilio_error_code, "
        "COALESCE(q.validation_error, '') AS validation_error, "
        "COALESCE(q.consent_finalize_status, '') AS consent_finalize_status "
        "FROM sms_queue q JOIN sms_messages m ON m.id = q.message_id "
        "WHERE q.status IN ('queued','pending_retry') AND q.next_attempt_at <= UTC_TIMESTAMP(6) "
        "AND (m.twilio_message_sid IS NULL OR m.twilio_message_sid = '') "
        "ORDER BY q.created_at ASC LIMIT 1 FOR UPDATE");
    if (!rows.ok()) return rows.status();
    if (rows->rows.empty()) return makeError(ErrorKind::kNotFound, "sql: no rows in result set");
    const SqlRow& row = rows->rows[0];
    item = queueItemFromRow(row);
    StatusOr<uint64_t> queue = c.exec(
        "UPDATE sms_queue SET status = 'sending', processing_at = UTC_TIMESTAMP(6), "
        "attempts = attempts + 1 WHERE id = ?",
        {item.id});
    if (!queue.ok()) return queue.status();
    StatusOr<uint64_t> message = c.exec(
        "UPDATE sms_messages SET status = 'sending', updated_at = UTC_TIMESTAMP(6) WHERE id = ?",
        {item.messageId});
    return message.status();
  });
  if (!claimed.ok()) return claimed;
  return item;
}

bool App::processQueueOnce() {
  StatusOr<QueueItem> claimed = claimQueueItem();
  if (!claimed.ok()) {
    if (!isKind(claimed.status(), ErrorKind::kNotFound)) {
      logf("claim queue item: %s", errorText(claimed.status()));
    }
    setWorker("idle", true, false, "");
    return false;
  }
  QueueItem item = *std::move(claimed);
  setWorker("processing", true, true, item.id);
  handleClaimedItem(item);
  setWorker("idle", true, false, "");
  return true;
}

void App::handleClaimedItem(QueueItem& item) {
  if (std::string reason = retrySafetyFailure(item); !reason.empty()) {
    if (isNonRetryableQueueItem(item)) {
      failQueueItemTerminal(item, reason, "", "", false);
    } else {
      stickQueueItem(item, reason, "", "", false);
    }
    return;
  }
  waitForRateLimit(item.estimatedSegments);
  const absl::Time now = absl::Now();
  Status failure;
  TwilioSendResult result = sendTwilioMessage(item.to, item.from, item.body, &failure);
  if (!failure.ok()) {
    const std::string errText = errorText(failure);
    const std::string& code = result.code;
    const std::string& twilioMsg = result.message;
    if (code == "21610") {
      markManualOptOutFromTwilioError(item, code, firstNonEmpty({twilioMsg, errText}));
    }
    if (isNonRetryableQueueItem(item)) {
      failQueueItemTerminal(item, errText, code, twilioMsg, isHardTwilioError(code));
      return;
    }
    if (isHardTwilioError(code)) {
      stickQueueItem(item, errText, code, firstNonEmpty({twilioMsg, errText}), true);
    } else {
      failQueueItem(item, errText, code, twilioMsg, false);
    }
    if (isTMobileCapError(code)) {
      recordTMobileUsageEvent(item, kUsageEventTwilioCapError, item.estimatedSegments, code,
                              firstNonEmpty({twilioMsg, errText}));
    }
    return;
  }

  const int64_t segments = result.segments < 1 ? item.estimatedSegments : result.segments;
  if (!result.carrier.empty()) {
    item.carrier = result.carrier;
    item.carrierUsageKind = carrierUsageKind(result.carrier);
  }
  (void)db().exec(
      "UPDATE sms_queue SET status = 'sent', sent_at = ?, processing_at = NULL, "
      "last_error = NULL, twilio_segments = ?, carrier = NULLIF(?, ''), carrier_usage_kind = ? "
      "WHERE id = ?",
      {now, segments, result.carrier, item.carrierUsageKind, item.id});
  (void)db().exec(
      "UPDATE sms_messages SET status = 'sent', twilio_message_sid = ?, sent_at = ?, "
      "updated_at = ?, twilio_segments = ?, carrier = NULLIF(?, ''), carrier_usage_kind = ? "
      "WHERE id = ?",
      {result.sid, now, now, segments, result.carrier, item.carrierUsageKind, item.messageId});
  recordTMobileUsageEvent(item, kUsageEventSent, segments, "", "");
  const std::string createdAt = formatTime(now);
  insertClickHouseSmsLog("metadata", Json{{"message_id", item.messageId},
                                          {"queue_id", item.id},
                                          {"status", "sent"},
                                          {"phone_to", item.to},
                                          {"created_at", createdAt}});
  insertClickHouseSmsLog("activity", Json{{"activity", "outbound_sent"},
                                          {"message_id", item.messageId},
                                          {"queue_id", item.id},
                                          {"phone_e164", item.to},
                                          {"status", "sent"},
                                          {"source", "twilio"},
                                          {"created_at", createdAt}});
}

void App::setWorker(const std::string& state, bool running, bool processing,
                    const std::string& queueId) {
  WorkerStatus next;
  next.state = state;
  next.running = running;
  next.processing = processing;
  next.currentQueueId = queueId;
  next.lastActivityAt = absl::Now();
  if (startedAt != absl::InfinitePast()) next.startedAt = startedAt;
  std::unique_lock<std::shared_mutex> lock(workerMu);
  worker = std::move(next);
}

WorkerStatus App::workerStatus() {
  WorkerStatus copy;
  {
    std::shared_lock<std::shared_mutex> lock(workerMu);
    copy = worker;
  }
  auto count = [this](const char* sql) -> int64_t {
    StatusOr<SqlResult> rows = db().query(sql);
    if (!rows.ok() || rows->rows.empty()) return 0;
    return rows->rows[0].i64(size_t{0});
  };
  copy.queuedCount = count("SELECT COUNT(*) FROM sms_queue WHERE status = 'queued'");
  copy.processingCount =
      count("SELECT COUNT(*) FROM sms_queue WHERE status IN ('processing','sending')");
  copy.failedCount =
      count("SELECT COUNT(*) FROM sms_queue WHERE status IN ('failed','blocked','stuck')");
  copy.queueDepth =
      count("SELECT COUNT(*) FROM sms_queue WHERE status IN ('queued','pending_retry','sending')");
  copy.stuckCount = count("SELECT COUNT(*) FROM sms_queue WHERE status = 'stuck'");
  copy.pendingRetryCount = count("SELECT COUNT(*) FROM sms_queue WHERE status = 'pending_retry'");
  return copy;
}

}  // namespace lw
