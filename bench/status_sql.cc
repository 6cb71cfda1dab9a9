// The SQL ceiling of one delivery status callback ("delivered", no error,
// no carrier, on a message whose queue item has no pending consent
// change): the statements handleTwilioStatus and the consent finalization
// run, in order, through the service's pool. Keep in step with
// src/twilio/status_webhook.cc and src/consent/finalize.cc.
#include <cstdio>
#include <random>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "bench_args.h"
#include "latency.h"
#include "storage/queue_item.h"
#include "tools.h"

namespace lw::bench {
namespace {

bool ok(const Status& s) {
  if (!s.ok()) std::fprintf(stderr, "status-sql: %s\n", std::string(s.message()).c_str());
  return s.ok();
}

bool oneCallback(Pool& db, const std::string& sid, const std::string& updateQueueSql) {
  const std::string status = "delivered";
  const std::string payload = absl::StrCat(
      R"({"AccountSid":"ACbench","MessageSid":")", sid, R"(","MessageStatus":"delivered"})");
  StatusOr<SqlResult> message = db.query(
      "SELECT id FROM sms_messages WHERE twilio_message_sid = ? ORDER BY created_at DESC LIMIT 1",
      {sid});
  if (!ok(message.status())) return false;
  const SqlParam messageId = message->rows.empty()
                                 ? SqlParam(SqlNull{})
                                 : SqlParam(message->rows[0].str(size_t{0}));
  if (!ok(db.exec("INSERT INTO sms_delivery_events (message_id, twilio_message_sid, status, "
                  "error_code, error_message, raw_payload, created_at) VALUES (?, ?, ?, ?, ?, "
                  "?, UTC_TIMESTAMP(6))",
                  {messageId, sid, status, SqlNull{}, SqlNull{}, payload})
              .status())) {
    return false;
  }
  if (!ok(db.exec("UPDATE sms_messages SET status = ?, error_code = ?, error_message = ?, "
                  "updated_at = UTC_TIMESTAMP(6), delivered_at = UTC_TIMESTAMP(6) "
                  "WHERE twilio_message_sid = ?",
                  {status, SqlNull{}, SqlNull{}, sid})
              .status())) {
    return false;
  }
  if (!ok(db.exec(updateQueueSql, {SqlNull{}, SqlNull{}, std::string(kQueueDelivered), sid})
              .status())) {
    return false;
  }
  StatusOr<SqlResult> queue = db.query(
      "SELECT q.id FROM sms_queue q JOIN sms_messages m ON m.queue_id = q.id "
      "WHERE m.twilio_message_sid = ? LIMIT 1",
      {sid});
  if (!ok(queue.status())) return false;
  if (queue->rows.empty()) return true;
  const absl::Time stamp = absl::FromUnixMicros(absl::ToUnixMicros(absl::Now()));
  return ok(db.exec("UPDATE sms_queue SET consent_finalized_at = ? WHERE id = ? "
                    "AND consent_finalize_status IS NOT NULL AND consent_finalized_at IS NULL",
                    {stamp, queue->rows[0].str(size_t{0})})
                .status());
}

}  // namespace

std::string benchSid(int64_t i) { return absl::StrCat("SMbench", 100000000 + i); }

int runStatusSql(const Args& args) {
  std::unique_ptr<Pool> db = openServicePool(args.str("dsn"));
  const int64_t sids = args.i64("sids", 2000);
  const std::string updateQueueSql =
      "UPDATE sms_queue q JOIN sms_messages m ON m.queue_id = q.id SET "
      "q.twilio_error_code = ?, q.twilio_error_message = ?, q.processing_at = NULL, "
      "q.status = ? WHERE m.twilio_message_sid = ? AND q.status NOT IN (" +
      std::string(kClosedToCallbacksSql) + ")";
  LoadResult r = runClosedLoop(
      static_cast<int>(args.i64("conns", 1)), args.f64("seconds", 5), args.i64("max", 100000),
      [&](int, int64_t) {
        thread_local std::mt19937_64 rng(std::random_device{}());
        return oneCallback(*db, benchSid(static_cast<int64_t>(rng() % sids)), updateQueueSql);
      });
  std::printf("%s\n", formatResult(r).c_str());
  return r.ok > 0 ? 0 : 1;
}

}  // namespace lw::bench
