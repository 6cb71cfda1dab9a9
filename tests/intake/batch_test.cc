// Intake::queueBatch: items decided alone, stored a chunk to a transaction,
// and a chunk the database fails stored again one by one.
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "intake/intake.h"
#include "support/opted_in_number.h"
#include "support/stores.h"
#include "support/test_app.h"
#include "support/test_db.h"

namespace lw {
namespace {

using testing::TestDatabase;

struct IntakeUnderTest : testing::Stores {
  explicit IntakeUnderTest(Config c)
      : Stores(std::move(c)), intake(cfg.maxRetries, *pool, queue, gate, carrier, mirror) {}
  Intake intake;
};

int64_t count(const char* table) {
  return TestDatabase::get()
      .must(std::string("SELECT COUNT(*) AS n FROM ") + table)
      .rows[0]
      .i64("n");
}

class QueueBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    t = std::make_unique<IntakeUnderTest>(testing::resetToOneOptedInNumber());
  }
  static OutboundRequest request(int i) {
    return {.to = "+14155550100", .body = "item " + std::to_string(i), .source = "api"};
  }
  std::unique_ptr<IntakeUnderTest> t;
};

// A refusal is the item's alone; the rest of its chunk is stored.
TEST_F(QueueBatch, RefusalsStayWithTheirItem) {
  std::vector<OutboundRequest> requests;
  for (int i = 0; i < 6; ++i) requests.push_back(request(i));
  requests[1].to = "+14155550199";                  // not opted in
  requests[4].body = std::string(1601, 'x');        // too long
  std::vector<StatusOr<Json>> results = t->intake.queueBatch(requests);
  ASSERT_EQ(results.size(), 6u);
  for (int i : {0, 2, 3, 5}) {
    ASSERT_TRUE(results[i].ok()) << i << results[i].status();
    EXPECT_EQ(results[i]->value("body", ""), "item " + std::to_string(i));
  }
  EXPECT_TRUE(isKind(results[1].status(), ErrorKind::kNotOptedIn)) << results[1].status();
  EXPECT_TRUE(isKind(results[4].status(), ErrorKind::kInvalidInput)) << results[4].status();
  EXPECT_EQ(count("sms_queue"), 4);
  EXPECT_EQ(count("sms_messages"), 4);
}

// One write the database refuses rolls its chunk back whole; the chunk is
// then stored item by item, so only that item fails and nothing is stored
// twice.
TEST_F(QueueBatch, AFailedWriteFailsOnlyItsItem) {
  std::vector<OutboundRequest> requests;
  const size_t n = Intake::kBatchChunk + 10;  // two chunks
  for (size_t i = 0; i < n; ++i) requests.push_back(request(static_cast<int>(i)));
  int tries = 0;
  requests[7].alsoInTx = [&tries](Conn& c, const Json&) -> Status {
    ++tries;
    return c.exec("INSERT INTO no_such_table VALUES (1)").status();
  };
  std::vector<StatusOr<Json>> results = t->intake.queueBatch(requests);
  ASSERT_EQ(results.size(), n);
  EXPECT_FALSE(results[7].ok());
  for (size_t i = 0; i < n; ++i) {
    if (i != 7) EXPECT_TRUE(results[i].ok()) << i << results[i].status();
  }
  EXPECT_EQ(tries, 2) << "once in its chunk, once alone";
  EXPECT_EQ(count("sms_queue"), static_cast<int64_t>(n - 1));
  EXPECT_EQ(count("sms_messages"), static_cast<int64_t>(n - 1));
}

}  // namespace
}  // namespace lw
