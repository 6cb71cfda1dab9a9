// Checks on a run of sends, for the tests that count what reached the fake
// Twilio: the queue drained, and each message posted and recorded once.
#ifndef LARK_WIRE_TESTS_SUPPORT_SENT_ONCE_H_
#define LARK_WIRE_TESTS_SUPPORT_SENT_ONCE_H_

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "support/fake_twilio.h"
#include "support/test_db.h"

namespace lw::testing {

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
