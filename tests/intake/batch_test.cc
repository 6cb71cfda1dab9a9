// Intake::queueBatch: items decided alone, stored a chunk to a transaction,
// and a chunk the database fails stored again one by one.
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "core/pacific_day.h"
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

// What each of a table of requests came to: OK with its carrier, or the
// refusal's text.
std::vector<std::string> outcomes(const std::vector<StatusOr<Json>>& results) {
  std::vector<std::string> out;
  for (const StatusOr<Json>& r : results) {
    out.push_back(r.ok() ? "queued, carrier " + r->value("carrier", std::string("?"))
                         : "refused: " + errorText(r.status()));
  }
  return out;
}

// A batch reads its numbers' consent, pending opt-outs and carriers once a
// chunk, yet decides each message as sending them one after another does:
// the same answers in the same order, including a later message held back
// by an opt-out an earlier one of the batch carries, and the cap.
TEST(QueueBatchDecisions, TheSameAsSendingOneAfterAnother) {
  auto seed = [] {
    Config cfg = testing::resetToOneOptedInNumber();
    cfg.tmobileDailyCap = 4;
    TestDatabase& db = TestDatabase::get();
    db.must(
        "INSERT INTO sms_consent_numbers (phone_e164, status, manually_opted_out) VALUES "
        "('+14155550101', 'out', TRUE), ('+14155550102', 'none', FALSE), "
        "('+14155550104', 'in', FALSE), ('+14155550105', 'in', FALSE), "
        "('+14155550106', 'in', FALSE)");
    // Carriers learnt from earlier messages, in either direction.
    db.must(
        "INSERT INTO sms_messages (id, direction, phone_from, phone_to, body, carrier, "
        "updated_at) VALUES ('m1', 'inbound', '+14155550106', '+15550000000', 'hi', "
        "'T-Mobile USA', UTC_TIMESTAMP(6)), ('m2', 'outbound', '', '+14155550104', 'hi', "
        "'Verizon', UTC_TIMESTAMP(6) - INTERVAL 1 DAY), ('m3', 'inbound', '+14155550104', "
        "'+15550000000', 'hi', 'AT&T', UTC_TIMESTAMP(6))");
    StatusOr<PacificDay> today = pacificDayAndReset();
    EXPECT_TRUE(today.ok());
    db.must(
        "INSERT INTO sms_carrier_daily_usage (usage_day, carrier_usage_kind, event_type, "
        "segments, events) VALUES (?, 'known_tmobile', 'sent', 3, 3)",
        {today->day});
    return std::make_unique<IntakeUnderTest>(cfg);
  };
  auto message = [](const std::string& to, std::string body = "Hi") {
    return OutboundRequest{.to = to, .body = std::move(body), .source = "api"};
  };
  std::vector<OutboundRequest> requests = {
      message("+14155550100"),
      message("+14155550101"),                       // locked
      message("+14155550102"),                       // not opted in
      message("+14155550103"),                       // no record
      message("+14155550104"),                       // newest carrier from its own text
      message("+14155550105"),                       // carries an opt-out, below
      message("+14155550105"),                       // held back by it
      message("+14155550106"),                       // T-Mobile, within the cap
      message("+14155550106", std::string(200, 'x')),  // two segments: over it
      message("+14155550100", "Call 415-555-0123"),  // content
  };
  requests[5].bypassOptIn = true;
  requests[5].deferredConsent = DeferredConsentChange{.status = "out", .source = "api"};

  std::unique_ptr<IntakeUnderTest> alone = seed();
  std::vector<StatusOr<Json>> oneByOne;
  for (const OutboundRequest& r : requests) oneByOne.push_back(alone->intake.queueOutbound(r));
  const int64_t storedAlone = count("sms_queue");
  alone.reset();

  std::unique_ptr<IntakeUnderTest> together = seed();
  const std::vector<std::string> got = outcomes(together->intake.queueBatch(requests));
  EXPECT_EQ(got, outcomes(oneByOne));
  EXPECT_EQ(count("sms_queue"), storedAlone);
  EXPECT_EQ(got[4], "queued, carrier AT&T");
  EXPECT_EQ(got[7], "queued, carrier T-Mobile USA");
  EXPECT_NE(got[6].find("refused"), std::string::npos) << got[6];
  EXPECT_NE(got[8].find("refused"), std::string::npos) << got[8];
}

}  // namespace
}  // namespace lw
