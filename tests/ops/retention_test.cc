// Retention on the test database: rows are seeded at ages taken from the
// database's own clock (40 days old, or 2 days), so the test holds
// whatever the date.
#include "ops/retention.h"

#include <chrono>
#include <string>
#include <thread>

#include "core/metrics.h"
#include "gtest/gtest.h"
#include "support/test_db.h"

namespace lw {
namespace {

using testing::TestDatabase;

constexpr int64_t kDays = 30;

class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override { TestDatabase::get().reset(); }

  static TestDatabase& db() { return TestDatabase::get(); }

  // An outbound message and its queue row `daysOld` days old, the queue
  // row at `status`, with an audit row of the same age.
  static void outbound(const std::string& id, int daysOld, const std::string& status,
                       bool consentWaiting = false) {
    db().must(
        "INSERT INTO sms_messages (id, queue_id, direction, phone_from, phone_to, body, status, "
        "created_at, updated_at) VALUES (?, ?, 'outbound', '', '+14155550100', 'hi', ?, "
        "UTC_TIMESTAMP(6) - INTERVAL ? DAY, UTC_TIMESTAMP(6) - INTERVAL ? DAY)",
        {id, "q" + id, status, int64_t{daysOld}, int64_t{daysOld}});
    db().must(
        "INSERT INTO sms_queue (id, message_id, phone_to, body, status, consent_finalize_status, "
        "created_at, updated_at) VALUES (?, ?, '+14155550100', 'hi', ?, ?, "
        "UTC_TIMESTAMP(6) - INTERVAL ? DAY, UTC_TIMESTAMP(6) - INTERVAL ? DAY)",
        {"q" + id, id, status, consentWaiting ? SqlParam(std::string("out")) : SqlParam(SqlNull{}),
         int64_t{daysOld}, int64_t{daysOld}});
    db().must(
        "INSERT INTO sms_queue_actions (queue_id, action, performed_by, created_at) VALUES "
        "(?, 'retry', 'test', UTC_TIMESTAMP(6) - INTERVAL ? DAY)",
        {"q" + id, int64_t{daysOld}});
  }
  static void inbound(const std::string& id, int daysOld) {
    db().must(
        "INSERT INTO sms_messages (id, direction, phone_from, phone_to, body, status, "
        "twilio_message_sid, created_at) VALUES (?, 'inbound', '+14155550100', '+15550000000', "
        "'STOP', 'received', ?, UTC_TIMESTAMP(6) - INTERVAL ? DAY)",
        {id, "SM" + id, int64_t{daysOld}});
    db().must(
        "INSERT INTO sms_inbound_sids (twilio_message_sid, message_id, created_at) VALUES "
        "(?, ?, UTC_TIMESTAMP(6) - INTERVAL ? DAY)",
        {"SM" + id, id, int64_t{daysOld}});
  }
  static void idempotencyKey(const std::string& key, int reservedDaysAgo, int expiresInDays) {
    db().must(
        "INSERT INTO sms_idempotency_keys (idempotency_key, request_fingerprint, reservation, "
        "reserved_at, expires_at) VALUES (?, REPEAT('f', 64), REPEAT('r', 32), "
        "UTC_TIMESTAMP(6) - INTERVAL ? DAY, UTC_TIMESTAMP(6) + INTERVAL ? DAY)",
        {key, int64_t{reservedDaysAgo}, int64_t{expiresInDays}});
  }
  static bool exists(const std::string& table, const std::string& column, const std::string& v) {
    return !db().must("SELECT 1 FROM " + table + " WHERE " + column + " = ?", {v}).rows.empty();
  }
  static int64_t count(const std::string& table) {
    return db().must("SELECT COUNT(*) AS n FROM " + table).rows[0].i64("n");
  }
};

// What goes and what stays, in one seeded database: finished and old goes
// with its queue and audit rows; in flight, stuck, waiting on a consent
// change, young, or consent at all stays.
TEST_F(RetentionTest, DeletesOnlyOldFinishedRows) {
  outbound("done", 40, "delivered");
  outbound("failed", 40, "failed");
  outbound("flying", 40, "sending");
  outbound("waiting", 40, "pending_retry");
  outbound("stuck", 40, "stuck");
  outbound("consent", 40, "delivered", /*consentWaiting=*/true);
  outbound("young", 2, "delivered");
  inbound("oldin", 40);
  inbound("newin", 2);
  idempotencyKey("old-key", 40, -39);
  idempotencyKey("promised-key", 40, 1);
  idempotencyKey("new-key", 2, -1);
  db().must(
      "INSERT INTO sms_consent_numbers (phone_e164, status, created_at, updated_at, "
      "last_status_change_at) VALUES ('+14155550100', 'out', UTC_TIMESTAMP(6) - INTERVAL 400 DAY, "
      "UTC_TIMESTAMP(6) - INTERVAL 400 DAY, UTC_TIMESTAMP(6) - INTERVAL 400 DAY)");
  db().must(
      "INSERT INTO sms_consent_history (phone_e164, status, source, created_at) VALUES "
      "('+14155550100', 'out', 'test', UTC_TIMESTAMP(6) - INTERVAL 400 DAY)");

  MetricsRegistry registry;
  Retention retention(kDays, db().pool(), [] { return true; }, registry,
                      {.every = absl::Hours(1), .betweenBatches = absl::ZeroDuration(),
                       .batchRows = 2});
  StatusOr<uint64_t> swept = retention.sweep();
  ASSERT_TRUE(swept.ok()) << swept.status();

  for (const std::string gone : {"done", "failed", "oldin"}) {
    EXPECT_FALSE(exists("sms_messages", "id", gone)) << gone;
  }
  for (const std::string kept : {"flying", "waiting", "stuck", "consent", "young", "newin"}) {
    EXPECT_TRUE(exists("sms_messages", "id", kept)) << kept;
  }
  for (const std::string gone : {"qdone", "qfailed"}) {
    EXPECT_FALSE(exists("sms_queue", "id", gone)) << gone;
    EXPECT_FALSE(exists("sms_queue_actions", "queue_id", gone)) << gone;
  }
  for (const std::string kept : {"qflying", "qwaiting", "qstuck", "qconsent", "qyoung"}) {
    EXPECT_TRUE(exists("sms_queue", "id", kept)) << kept;
    EXPECT_TRUE(exists("sms_queue_actions", "queue_id", kept)) << kept;
  }
  EXPECT_FALSE(exists("sms_inbound_sids", "twilio_message_sid", "SMoldin"));
  EXPECT_TRUE(exists("sms_inbound_sids", "twilio_message_sid", "SMnewin"));
  EXPECT_FALSE(exists("sms_idempotency_keys", "idempotency_key", "old-key"));
  EXPECT_TRUE(exists("sms_idempotency_keys", "idempotency_key", "promised-key"));
  EXPECT_TRUE(exists("sms_idempotency_keys", "idempotency_key", "new-key"));
  EXPECT_EQ(count("sms_consent_numbers"), 1);
  EXPECT_EQ(count("sms_consent_history"), 1);

  // Rows deleted by table: two audit rows, three messages (their queue rows
  // go by the cascade), one SID, one key; in batches of two.
  EXPECT_EQ(*swept, 7u);
  CounterFamily& deleted = registry.counterFamily("lark_wire_retention_rows_deleted_total", "",
                                                  {"table"});
  EXPECT_EQ(deleted.labels({"sms_queue_actions"}).value(), 2u);
  EXPECT_EQ(deleted.labels({"sms_messages"}).value(), 3u);
  EXPECT_EQ(deleted.labels({"sms_inbound_sids"}).value(), 1u);
  EXPECT_EQ(deleted.labels({"sms_idempotency_keys"}).value(), 1u);

  // A second sweep finds nothing more.
  EXPECT_EQ(*retention.sweep(), 0u);
}

// Without the lease nothing is deleted; with it, a table larger than a
// batch is deleted in several.
TEST_F(RetentionTest, OnlyUnderTheLeaseAndInBatches) {
  for (int i = 0; i < 7; ++i) inbound("in" + std::to_string(i), 40);
  bool leaseHeld = false;
  MetricsRegistry registry;
  Retention retention(kDays, db().pool(), [&leaseHeld] { return leaseHeld; }, registry,
                      {.every = absl::Hours(1), .betweenBatches = absl::ZeroDuration(),
                       .batchRows = 3});
  EXPECT_EQ(*retention.sweep(), 0u);
  EXPECT_EQ(count("sms_messages"), 7);
  leaseHeld = true;
  EXPECT_EQ(*retention.sweep(), 14u);  // seven messages, seven SIDs
  EXPECT_EQ(count("sms_messages"), 0);
  EXPECT_EQ(count("sms_inbound_sids"), 0);
}

// Off (0 days), start() runs nothing; on, the thread sweeps at once.
TEST_F(RetentionTest, TheThreadSweepsWhenOn) {
  inbound("old", 40);
  MetricsRegistry registry;
  {
    Retention off(0, db().pool(), [] { return true; }, registry);
    off.start();
    off.stop();
  }
  EXPECT_EQ(count("sms_messages"), 1);
  Retention on(kDays, db().pool(), [] { return true; }, registry,
               {.every = absl::Hours(1), .betweenBatches = absl::ZeroDuration(), .batchRows = 10});
  on.start();
  for (int i = 0; i < 200 && count("sms_messages") > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  on.stop();
  EXPECT_EQ(count("sms_messages"), 0);
}

}  // namespace
}  // namespace lw
