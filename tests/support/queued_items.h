// Queue items seeded as intake leaves them, and their rows read back, for
// the worker's claim and send tests.
#ifndef LARK_WIRE_TESTS_SUPPORT_QUEUED_ITEMS_H_
#define LARK_WIRE_TESTS_SUPPORT_QUEUED_ITEMS_H_

#include <cstdint>
#include <string>

#include "core/json.h"
#include "gtest/gtest.h"
#include "support/test_db.h"

namespace lw::testing {

// What seedQueued() needs for one item. dueSecondsAgo counts backwards from now: 30 makes the item
// half a minute overdue, 0 makes it due at once and a negative value puts it in the future.
struct QueuedItem {
  std::string to;
  std::string body;
  int64_t dueSecondsAgo = 0;
  int64_t segments = 1;
};

// Can be repeated for one number: a row that exists only has its status set back to 'in' and keeps
// its status_source.
inline void optIn(const std::string& phone) {
  TestDatabase::get().must(
      "INSERT INTO sms_consent_numbers (phone_e164, status, status_source) VALUES (?, 'in', "
      "'test') ON DUPLICATE KEY UPDATE status = 'in'",
      {phone});
}

// A queued item as intake leaves it, opted in; returns the queue id.
inline std::string seedQueued(const QueuedItem& s) {
  optIn(s.to);
  // Each row stores the other's id: the message in queue_id, the queue item in message_id, which
  // queuedRow() joins on.
  const std::string id = newId(), qid = newId();
  TestDatabase& db = TestDatabase::get();
  db.must(
      "INSERT INTO sms_messages (id, queue_id, direction, phone_from, phone_to, body, status, "
      "estimated_segments, created_at, updated_at) VALUES (?, ?, 'outbound', '', ?, ?, "
      "'queued', ?, UTC_TIMESTAMP(6), UTC_TIMESTAMP(6))",
      {id, qid, s.to, s.body, s.segments});
  // The due time comes from the database's clock, like the other timestamps, so a differing clock
  // in the test process does not shift it.
  db.must(
      "INSERT INTO sms_queue (id, message_id, phone_to, phone_from, body, status, "
      "estimated_segments, next_attempt_at, created_at, updated_at) VALUES (?, ?, ?, '', ?, "
      "'queued', ?, DATE_SUB(UTC_TIMESTAMP(6), INTERVAL ? SECOND), UTC_TIMESTAMP(6), "
      "UTC_TIMESTAMP(6))",
      {qid, id, s.to, s.body, s.segments, s.dueSecondsAgo});
  return qid;
}

struct QueuedRow {
  std::string status;
  std::string messageStatus;
  int64_t attempts = 0;
  std::string due;  // next_attempt_at as text, to the microsecond
  bool processingAtNull = true;
};

// The inner join means that a queue item without its message counts as missing too.
inline QueuedRow queuedRow(const std::string& qid) {
  SqlResult r = TestDatabase::get().must(
      "SELECT q.status, m.status AS m_status, q.attempts, "
      "DATE_FORMAT(q.next_attempt_at, '%Y-%m-%d %H:%i:%s.%f') AS due, "
      "q.processing_at IS NULL AS p_null "
      "FROM sms_queue q JOIN sms_messages m ON m.id = q.message_id WHERE q.id = ?",
      {qid});
  EXPECT_EQ(r.rows.size(), 1u);
  // EXPECT_EQ records the failure but goes on, so this keeps rows[0] from being read when there is
  // none.
  if (r.rows.empty()) return {};
  const SqlRow& x = r.rows[0];
  return QueuedRow{x.str("status"), x.str("m_status"), x.i64("attempts"), x.str("due"),
                   x.i64("p_null") == 1};
}

}  // namespace lw::testing

#endif  // LARK_WIRE_TESTS_SUPPORT_QUEUED_ITEMS_H_
