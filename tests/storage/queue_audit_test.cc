/*
 * Writes audit entries through QueueAudit and reads the rows back from sms_queue_actions. An empty
 * queue id, reason or status is stored as NULL, an empty actor stays an empty string, and metadata
 * that is null or cannot be encoded becomes an empty object.
 */
#include "storage/queue_audit.h"

#include <cmath>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "support/test_app.h"
#include "support/test_db.h"

namespace lw {
namespace {

using ::lw::testing::TestDatabase;

TEST(QueueAudit, StoresNullsEmptyActorAndMetadataFallback) {
  TestDatabase::get().reset();
  std::unique_ptr<Pool> pool = testing::testPool(testing::testConfig());
  QueueAudit audit(*pool);
  const struct {
    std::string id, actor, reason, before, after;
    Json metadata;
    std::string wantMetadata;
  } cases[] = {
      {"", "", "", "", "", Json(), "{}"},
      {"q1", "ops@x", "manual retry requested", "stuck", "pending_retry", Json::object(), "{}"},
      {"q2", "lark-wire", "r", "", "deleted", Json{{"count", 3}, {"a", "<b>"}},
       R"({"a": "<b>", "count": 3})"},
      {"q3", "a", "r", "", "", Json(std::nan("")), "{}"},  // cannot be encoded
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    // A different action for each case, act1 to act4, lets the query find its own row, since the
    // table is not cleared between cases. The trace number is one lower than the one in the
    // action.
    const std::string action = "act" + std::to_string(++n);
    audit.log({.queueId = c.id,
               .action = action,
               .performedBy = c.actor,
               .reason = c.reason,
               .before = c.before,
               .after = c.after,
               .metadata = c.metadata});
    SqlResult r = TestDatabase::get().must(
        "SELECT queue_id, performed_by, reason, before_status, after_status, "
        "JSON_COMPACT(metadata) AS m, created_at "
        "FROM sms_queue_actions WHERE action = ?",
        {action});
    ASSERT_EQ(r.rows.size(), 1u);
    const SqlRow& row = r.rows[0];
    EXPECT_EQ(row.isNull("queue_id"), c.id.empty());
    EXPECT_FALSE(row.isNull("performed_by"));
    EXPECT_EQ(row.str("performed_by"), c.actor);
    EXPECT_EQ(row.isNull("reason"), c.reason.empty());
    EXPECT_EQ(row.isNull("before_status"), c.before.empty());
    EXPECT_EQ(row.isNull("after_status"), c.after.empty());
    // Compared as parsed JSON, so key order and spacing in the stored text do not matter.
    EXPECT_EQ(Json::parse(row.str("m")), Json::parse(c.wantMetadata));
    EXPECT_FALSE(row.isNull("created_at"));
  }
}

}  // namespace
}  // namespace lw
