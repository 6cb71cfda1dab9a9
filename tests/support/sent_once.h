// A stream of messages to send, and checks on it, for the tests that count
// what reached the fake Twilio: the queue drained, and each message posted
// and recorded once.
#ifndef LARK_WIRE_TESTS_SUPPORT_SENT_ONCE_H_
#define LARK_WIRE_TESTS_SUPPORT_SENT_ONCE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/json.h"
#include "gtest/gtest.h"
#include "support/fake_twilio.h"
#include "support/test_db.h"

namespace lw::testing {

// `n` queued items with the bodies "m0", "m1", ..., due now, each to a number
// of its own (`phoneOf(i)`) that opted in, in creation order; their queue ids.
// Each item is written in a transaction of its own, run again after a
// deadlock as the service's are: a worker may be claiming meanwhile.
inline std::vector<std::string> seedStream(int n,
                                           const std::function<std::string(int)>& phoneOf) {
  TestDatabase& db = TestDatabase::get();
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    std::string id = newId(), qid = newId();
    Status stored = db.pool().withTx([&](Conn& c) -> Status {
      StatusOr<uint64_t> written = c.exec(
          "INSERT INTO sms_consent_numbers (phone_e164, status, status_source) VALUES (?, "
          "'in', 'test')",
          {phoneOf(i)});
      if (!written.ok()) return written.status();
      written = c.exec(
          "INSERT INTO sms_messages (id, queue_id, direction, phone_from, phone_to, body, status, "
          "source, estimated_segments, carrier_usage_kind, created_at, updated_at) VALUES (?, ?, "
          "'outbound', '', ?, ?, 'queued', 'api', 1, 'unknown_carrier', UTC_TIMESTAMP(6), "
          "UTC_TIMESTAMP(6))",
          {id, qid, phoneOf(i), absl::StrCat("m", i)});
      if (!written.ok()) return written.status();
      return c
          .exec("INSERT INTO sms_queue (id, message_id, phone_to, phone_from, body, status, "
                "source, max_attempts, estimated_segments, carrier_usage_kind, next_attempt_at, "
                "created_at, updated_at) VALUES (?, ?, ?, '', ?, 'queued', 'api', 5, 1, "
                "'unknown_carrier', UTC_TIMESTAMP(6), DATE_ADD(UTC_TIMESTAMP(6), INTERVAL ? "
                "MICROSECOND), UTC_TIMESTAMP(6))",
                {qid, id, phoneOf(i), absl::StrCat("m", i), int64_t{i}})
          .status();
    });
    EXPECT_TRUE(stored.ok()) << "seed item " << i << ": " << errorText(stored);
    ids.push_back(qid);
  }
  return ids;
}

// True once no item is left queued, waiting for a retry or sending; false
// after `limit`.
inline bool allSettled(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    SqlResult r = TestDatabase::get().must(
        "SELECT COUNT(*) AS n FROM sms_queue WHERE status IN ('queued', 'pending_retry', "
        "'sending')");
    if (!r.rows.empty() && r.rows[0].i64("n") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Every item "sent" (both rows) with the SID of the one message Twilio
// created for its body, and exactly one post per body.
inline void expectEachSentOnce(const FakeTwilio& fake, int n) {
  std::map<std::string, int> posts;
  for (const auto& r : fake.requests()) ++posts[r.get("Body")];
  std::map<std::string, std::string> sidOf;
  for (const auto& c : fake.created()) sidOf[c.body] = c.sid;
  EXPECT_EQ(posts.size(), static_cast<size_t>(n));
  for (const auto& [body, count] : posts) EXPECT_EQ(count, 1) << body;
  EXPECT_EQ(fake.acceptedCount(), static_cast<size_t>(n));
  SqlResult rows = TestDatabase::get().must(
      "SELECT q.body, q.status, m.status AS m_status, COALESCE(m.twilio_message_sid, '') AS sid "
      "FROM sms_queue q JOIN sms_messages m ON m.id = q.message_id");
  EXPECT_EQ(rows.rows.size(), static_cast<size_t>(n));
  for (const SqlRow& r : rows.rows) {
    EXPECT_EQ(r.str("status"), "sent") << r.str("body");
    EXPECT_EQ(r.str("m_status"), "sent") << r.str("body");
    EXPECT_EQ(r.str("sid"), sidOf[r.str("body")]) << r.str("body");
  }
}

}  // namespace lw::testing

#endif  // LARK_WIRE_TESTS_SUPPORT_SENT_ONCE_H_
