// Rows seeded straight into the test database for the operations API tests.
#ifndef LARK_WIRE_TESTS_HANDLERS_SEED_H_
#define LARK_WIRE_TESTS_HANDLERS_SEED_H_

#include <string>

#include "absl/strings/str_cat.h"
#include "support/test_db.h"

namespace lw::testing {

// An outbound message row with id "m-<id>" and its queue row `id`, created
// `ageSeconds` before now so that ordering by created_at is predictable.
inline void seedQueueItem(const std::string& id, const std::string& status,
                          const std::string& to = "+14155550100", int ageSeconds = 0,
                          const std::string& body = "hello there") {
  TestDatabase& db = TestDatabase::get();
  const std::string created =
      absl::StrCat("UTC_TIMESTAMP(6) - INTERVAL ", ageSeconds, " SECOND");
  db.must(absl::StrCat("INSERT INTO sms_messages (id, queue_id, direction, phone_from, phone_to,"
                       " body, status, source, created_at, updated_at) VALUES (?, ?, 'outbound',"
                       " '+15550000000', ?, ?, ?, 'api', ",
                       created, ", ", created, ")"),
          {"m-" + id, id, to, body, status});
  db.must(absl::StrCat("INSERT INTO sms_queue (id, message_id, phone_to, body, status, source,"
                       " created_at, updated_at, next_attempt_at) VALUES (?, ?, ?, ?, ?, 'api', ",
                       created, ", ", created, ", ", created, ")"),
          {id, "m-" + id, to, body, status});
}

inline std::string queueStatus(const std::string& id) {
  SqlResult r = TestDatabase::get().must("SELECT status FROM sms_queue WHERE id = ?", {id});
  return r.rows.empty() ? "" : r.rows[0].str(0);
}

inline std::string messageStatus(const std::string& id) {
  SqlResult r = TestDatabase::get().must("SELECT status FROM sms_messages WHERE id = ?", {id});
  return r.rows.empty() ? "" : r.rows[0].str(0);
}

}  // namespace lw::testing

#endif  // LARK_WIRE_TESTS_HANDLERS_SEED_H_
