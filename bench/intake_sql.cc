// The SQL ceiling of one intake request: the statements a send to an
// opted-in number with no T-Mobile history runs, in the order the handler
// and queueOutbound run them, through the service's pool, with no HTTP.
// Keep in step with src/intake/send_endpoints.cc, queue_outbound.cc,
// src/consent/consent_store.cc, finalize.cc and src/carrier/tmobile_cap.cc.
#include <cstdio>
#include <random>
#include <string>

#include "bench_args.h"
#include "core/json.h"
#include "intake/analysis.h"
#include "latency.h"
#include "storage/queue_item.h"
#include "tools.h"

namespace lw::bench {
namespace {

constexpr char kBody[] = "Your order has shipped and arrives tomorrow. Reply STOP to opt out.";

std::string pendingOptOutSql() {
  return "SELECT 1 FROM sms_queue WHERE phone_to = ? AND consent_finalize_status = ? "
         "AND consent_finalized_at IS NULL AND status NOT IN (" +
         std::string(kConsentFinalizingSql) + ") LIMIT 1";
}

constexpr char kConsentSql[] =
    "SELECT status, status_source, last_status_change_at, created_at, updated_at, opt_in_at, "
    "opt_out_at, user_ref, account_ref, tenant_ref, consent_text_version, consent_text, "
    "CAST(audit_metadata AS CHAR) AS audit_metadata, "
    "COALESCE(manually_opted_out, FALSE) AS manually_opted_out, opt_out_source, "
    "opt_in_source, last_inbound_message_sid, last_keyword "
    "FROM sms_consent_numbers WHERE phone_e164 = ?";

constexpr char kLastCarrierSql[] =
    "SELECT carrier FROM ("
    "(SELECT carrier, updated_at FROM sms_messages WHERE phone_to = ? "
    "AND carrier IS NOT NULL AND carrier <> '' ORDER BY updated_at DESC LIMIT 1) UNION ALL "
    "(SELECT carrier, updated_at FROM sms_messages WHERE phone_from = ? "
    "AND carrier IS NOT NULL AND carrier <> '' ORDER BY updated_at DESC LIMIT 1)"
    ") AS latest ORDER BY updated_at DESC LIMIT 1";

constexpr char kInsertMessageSql[] =
    "INSERT INTO sms_messages (id, queue_id, direction, phone_from, phone_to, body, status, "
    "source, raw_payload, character_count, encoding_type, estimated_segments, carrier, "
    "carrier_usage_kind, message_category, requesting_app, requesting_user, created_at, "
    "updated_at) VALUES (?, ?, 'outbound', ?, ?, ?, 'queued', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "UTC_TIMESTAMP(6), UTC_TIMESTAMP(6))";

constexpr char kInsertQueueSql[] =
    "INSERT INTO sms_queue (id, message_id, phone_to, phone_from, body, status, source, "
    "bypass_opt_in, max_attempts, character_count, encoding_type, estimated_segments, "
    "carrier, carrier_usage_kind, consent_finalize_status, consent_finalize_source, "
    "consent_finalize_metadata, next_attempt_at, created_at, updated_at) VALUES (?, ?, ?, ?, "
    "?, 'queued', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(6), UTC_TIMESTAMP(6), "
    "UTC_TIMESTAMP(6))";

bool ok(const Status& s) {
  if (!s.ok()) std::fprintf(stderr, "intake-sql: %s\n", std::string(s.message()).c_str());
  return s.ok();
}

bool oneIntake(Pool& db, const std::string& to, const MessageAnalysis& analysis,
               const std::string& pendingSql) {
  const std::string id = newId();
  const std::string qid = newId();
  const std::string source = "api";
  const std::string raw = "{}";
  // handleQueueMessage: pending opt-out, then the consent record.
  if (!ok(db.query(pendingSql, {to, std::string("out")}).status())) return false;
  if (!ok(db.query(kConsentSql, {to}).status())) return false;
  // queueOutbound: the consent record and pending opt-out again, then the
  // last known carrier.
  if (!ok(db.query(kConsentSql, {to}).status())) return false;
  if (!ok(db.query(pendingSql, {to, std::string("out")}).status())) return false;
  StatusOr<SqlResult> carrier = db.query(kLastCarrierSql, {to, to});
  if (!ok(carrier.status())) return false;
  const std::string usageKind =
      carrier->rows.empty() ? "unknown_carrier" : "other_carrier";
  const SqlParam carrierParam =
      carrier->rows.empty() ? SqlParam(SqlNull{}) : SqlParam(carrier->rows[0].str(size_t{0}));
  Status inserted = db.withTx([&](Conn& c) -> Status {
    StatusOr<uint64_t> message = c.exec(
        kInsertMessageSql,
        {id, qid, std::string(""), to, std::string(kBody), source, raw,
         analysis.characterCount, analysis.encodingType, analysis.estimatedSegments,
         carrierParam, usageKind, SqlNull{}, source, SqlNull{}});
    if (!message.ok()) return message.status();
    return c.exec(kInsertQueueSql,
                  {qid, id, to, std::string(""), std::string(kBody), source, false, int64_t{5},
                   analysis.characterCount, analysis.encodingType, analysis.estimatedSegments,
                   carrierParam, usageKind, SqlNull{}, SqlNull{}, raw})
        .status();
  });
  return ok(inserted);
}

}  // namespace

int runIntakeSql(const Args& args) {
  std::unique_ptr<Pool> db = openServicePool(args.str("dsn"));
  const int64_t phones = args.i64("phones", 10000);
  const MessageAnalysis analysis = analyzeMessage(kBody);
  const std::string pendingSql = pendingOptOutSql();
  LoadResult r = runClosedLoop(
      static_cast<int>(args.i64("conns", 1)), args.f64("seconds", 5), args.i64("max", 100000),
      [&](int thread, int64_t) {
        thread_local std::mt19937_64 rng(std::random_device{}());
        const std::string to = benchPhone(static_cast<int64_t>(rng() % phones));
        return oneIntake(*db, to, analysis, pendingSql);
      });
  std::printf("%s\n", formatResult(r).c_str());
  return r.ok > 0 ? 0 : 1;
}

}  // namespace lw::bench
