// CarrierUsage against a real database: the cap, the usage report, the
// day's sums kept beside the events, and the last known carrier.
#include "carrier/carrier_usage.h"

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "absl/time/civil_time.h"
#include "carrier/tmobile_cap.h"
#include "gtest/gtest.h"
#include "storage/queue_store.h"
#include "storage/carrier_daily_usage.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/test_app.h"
#include "support/test_db.h"

namespace lw {
namespace {

using ::lw::testing::TestDatabase;

// (kind, event type) -> (segments, events) of one day.
using Sums = std::map<std::pair<std::string, std::string>, std::pair<int64_t, int64_t>>;

std::string today() { return pacificDayAndReset()->day; }

// Recounts one day from the event rows themselves; the tests hold the kept sums against this
// result.
Sums eventSums(TestDatabase& db, const std::string& day) {
  Sums out;
  SqlResult rows = db.must(
      "SELECT carrier_usage_kind, event_type, SUM(segments), COUNT(*) "
      "FROM sms_tmobile_usage_events WHERE pacific_day = ? GROUP BY 1, 2",
      {day});
  // Segments come first and events second, as in keptSums, so that the two maps can be compared
  // whole.
  for (const SqlRow& r : rows.rows) out[{r.str(0), r.str(1)}] = {r.i64(2), r.i64(3)};
  return out;
}

// The kept sums, leaving out those at zero (a group whose events are gone).
Sums keptSums(TestDatabase& db, const std::string& day) {
  Sums out;
  // The GROUP BY in eventSums gives no row for a group without events, so rows at zero have to be
  // left out here for the maps to be equal.
  SqlResult rows = db.must(
      "SELECT carrier_usage_kind, event_type, segments, events FROM sms_carrier_daily_usage "
      "WHERE usage_day = ? AND events > 0",
      {day});
  for (const SqlRow& r : rows.rows) out[{r.str(0), r.str(1)}] = {r.i64(2), r.i64(3)};
  return out;
}

// Gives each test an emptied database and a CarrierUsage with a cap of 2000 segments, the figure
// the expected remainders and percentages are worked out from.
class TMobileCapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDatabase::get().reset();
    pool_ = testing::testPool(testing::testConfig());
    queue_ = std::make_unique<QueueStore>(*pool_);
    usage_ = std::make_unique<CarrierUsage>(*pool_, *queue_, 2000);
  }

  // The ids come from the carrier alone, so two items of one carrier share them. Their events
  // still add up, as CapBoundary shows with 1999 and then 1. With no kind given, the event is
  // sorted by the carrier's name.
  static QueueItem item(const std::string& carrier, const std::string& kind = "",
                        int64_t estimate = 1) {
    QueueItem it;
    it.id = "q-" + carrier;
    it.messageId = "m-" + carrier;
    it.to = "+14155550700";
    it.carrier = carrier;
    it.carrierUsageKind = kind;
    it.estimatedSegments = estimate;
    return it;
  }

  // A stored message, inbound when it has a sender, naming `carrier` (text
  // or NULL), last updated at `at`.
  static void storeMessage(const std::string& id, const std::string& from, const std::string& to,
                           SqlParam carrier, absl::Time at) {
    TestDatabase::get().must(
        "INSERT INTO sms_messages (id, direction, phone_from, phone_to, body, carrier, "
        "updated_at) VALUES (?, ?, ?, ?, 'x', ?, ?)",
        {id, std::string(from.empty() ? "outbound" : "inbound"), from, to, std::move(carrier), at});
  }

  // A failed report is noted as a test failure and replaced by an empty Json, so that the error
  // result is not dereferenced.
  Json usage() {
    StatusOr<Json> u = usage_->usage();
    EXPECT_TRUE(u.ok()) << errorText(u.status());
    return u.ok() ? *u : Json();
  }

  // Members are destroyed in reverse order, so usage_ goes before the queue and pool it was built
  // on. Keep this order when adding members.
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<QueueStore> queue_;
  std::unique_ptr<CarrierUsage> usage_;
};

TEST_F(TMobileCapTest, CapBoundary) {
  usage_->recordEvent(item("T Mobile"), "sent", 1999, "", "");
  // With 1999 used, one more segment lands exactly on 2000 and still fits; two would make 2001.
  EXPECT_FALSE(*usage_->wouldExceedCap(1));
  EXPECT_TRUE(*usage_->wouldExceedCap(2));
  usage_->recordEvent(item("T Mobile"), "sent", 1, "", "");
  // The cap is already full, so the single segment assumed for a zero count makes 2001.
  EXPECT_TRUE(*usage_->wouldExceedCap(0));  // counted as one
  Json u = usage();
  EXPECT_EQ(u["current_tmobile_used_segments"], 2000);
  EXPECT_EQ(u["remaining_tmobile_segments"], 0);
  EXPECT_EQ(u["percent_used"], 100.0);
  // Refusals and other kinds never count against the cap.
  usage_->recordEvent(item("T Mobile"), "cap_blocked", 5, "", "");
  usage_->recordEvent(item(""), "sent", 5, "", "");
  EXPECT_EQ(usage()["current_tmobile_used_segments"], 2000);
  // The refusals and the unknown-carrier event are left out of the cap figure but still have to
  // appear in the kept sums.
  EXPECT_EQ(keptSums(TestDatabase::get(), today()), eventSums(TestDatabase::get(), today()));
}

TEST_F(TMobileCapTest, UsageSplitByKindAndEventType) {
  usage_->recordEvent(item("Sprint", "", 3), "sent", 0, "", "");  // estimate used
  usage_->recordEvent(item("", ""), "sent", 4, "", "");           // unknown
  usage_->recordEvent(item("Verizon"), "sent", 5, "", "");        // not recorded
  // Refusals are recorded for other carriers too, although their sends are not; this becomes the
  // other_carrier row checked below.
  usage_->recordEvent(item("Verizon"), "cap_blocked", 2, "",
                      "T-Mobile daily segment cap would be exceeded");
  usage_->recordEvent(item("T Mobile"), "cap_blocked", 2, "", "");
  usage_->recordEvent(item("T Mobile"), "twilio_cap_error", 1, "30022", "cap");
  // An unknown-carrier item whose send names T-Mobile counts with that kind.
  usage_->recordEvent(item("", "known_tmobile"), "sent", 7, "", "");
  // Yesterday's events do not count today.
  TestDatabase::get().must(
      "INSERT INTO sms_tmobile_usage_events (phone_to, carrier_usage_kind, segments, "
      "event_type, pacific_day) VALUES ('+1', 'known_tmobile', 500, 'sent', ?)",
      {absl::FormatCivilTime(absl::CivilDay(2020, 1, 1))});

  Json u = usage();
  EXPECT_EQ(u.size(), 10u);
  // Sprint's estimate of 3 plus the 7 of the item marked known_tmobile. The refusals, the cap
  // error and the 500 segments of the other day stay out.
  EXPECT_EQ(u["current_tmobile_used_segments"], 10);
  EXPECT_EQ(u["unknown_carrier_used_segments"], 4);
  // Counts refused messages, not segments: two refusals of 2 segments each give 2, not 4.
  EXPECT_EQ(u["blocked_messages"], 2);
  EXPECT_EQ(u["twilio_daily_cap_rate_limit_errors"], 1);
  EXPECT_EQ(u["configured_tmobile_daily_segment_cap"], 2000);
  // 2000 - 10 leaves 1990, and 10 of 2000 is 0.5 percent.
  EXPECT_EQ(u["remaining_tmobile_segments"], 1990);
  EXPECT_DOUBLE_EQ(u["percent_used"].get<double>(), 0.5);
  EXPECT_EQ(u["reset_time_pacific"], formatPacific(pacificDayAndReset()->reset));
  EXPECT_EQ(u["usage_basis"],
            "known T-Mobile/Sprint/MetroPCS carrier usage is counted against the cap; "
            "unknown-carrier usage is tracked separately");

  SqlResult rows = TestDatabase::get().must(
      "SELECT message_id, carrier, carrier_usage_kind, segments, twilio_error_code, "
      "twilio_error_message FROM sms_tmobile_usage_events WHERE pacific_day = ? ORDER BY id",
      {pacificDayAndReset()->day});
  // Seven recordEvent calls leave six rows, since Verizon's send is not recorded; the directly
  // inserted row is filtered out by its day. Ordering by id keeps the rows in call order, which
  // the indexes below rely on.
  ASSERT_EQ(rows.rows.size(), 6u);
  EXPECT_EQ(rows.rows[0].i64("segments"), 3);
  EXPECT_EQ(rows.rows[1].str("carrier_usage_kind"), "unknown_carrier");
  EXPECT_TRUE(rows.rows[1].isNull("carrier"));
  EXPECT_EQ(rows.rows[1].str("message_id"), "m-");
  EXPECT_EQ(rows.rows[2].str("carrier_usage_kind"), "other_carrier");
  // This refusal was recorded without an error code or message, and both are stored as NULL rather
  // than as empty text.
  EXPECT_TRUE(rows.rows[3].isNull("twilio_error_code"));
  EXPECT_TRUE(rows.rows[3].isNull("twilio_error_message"));
  EXPECT_EQ(rows.rows[4].str("twilio_error_code"), "30022");
}

// Writers on several connections at once, with start-ups recounting the day
// between them: every event is summed exactly once.
TEST_F(TMobileCapTest, SumsMatchEventsAfterConcurrentWrites) {
  constexpr int kWriters = 4;
  constexpr int kEventsEach = 40;
  constexpr int kRecounts = 15;
  const std::string day = today();
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // Sends to these carriers are all recorded, unlike Verizon's, so the total below can be
      // exact.
      const char* carriers[] = {"T Mobile", "", "Sprint"};
      const char* types[] = {"sent", "sent", "cap_blocked", "twilio_cap_error"};
      for (int i = 0; i < kEventsEach; ++i) {
        // The offset by w has the writers touch different groups in the same round while all of
        // them return to the same few groups, so they compete for the same sum rows.
        QueueItem it = item(carriers[(w + i) % 3]);
        usage_->recordEvent(it, types[i % 4], 1 + i % 3, "", "");
      }
    });
  }
  threads.emplace_back([&] {
    // The recounts run on a pool of their own, as a separately starting process would, while the
    // writers share the fixture's pool.
    std::unique_ptr<Pool> own = testing::testPool(testing::testConfig());
    for (int i = 0; i < kRecounts; ++i) {
      Status s = ensureCarrierDailyUsage(*own, day);
      EXPECT_TRUE(s.ok()) << errorText(s);
    }
  });
  for (std::thread& t : threads) t.join();

  const Sums events = eventSums(TestDatabase::get(), day);
  int64_t total = 0;
  // sum.second is the number of events. A recordEvent that fails only logs it, so this total of 4
  // * 40 = 160 is what reveals a lost event.
  for (const auto& [group, sum] : events) total += sum.second;
  EXPECT_EQ(total, kWriters * kEventsEach);
  // An event recounted and also added by its writer would make the kept sum too high; one missed
  // by both would make it too low.
  EXPECT_EQ(keptSums(TestDatabase::get(), day), events);
  Json u = usage();
  const auto known = events.find({"known_tmobile", "sent"});
  ASSERT_NE(known, events.end());
  EXPECT_EQ(u["current_tmobile_used_segments"], known->second.first);
}

// A database that already held today's events when the sums table came (or
// that an older binary wrote to): start-up counts them once, however often
// it runs, and leaves other days alone.
TEST_F(TMobileCapTest, StartUpCountsExistingEvents) {
  TestDatabase& db = TestDatabase::get();
  const std::string day = today();
  // Inserting straight into the events table bypasses recordEvent, so no sum is written along with
  // these rows.
  const char* insert =
      "INSERT INTO sms_tmobile_usage_events (phone_to, carrier_usage_kind, segments, "
      "event_type, pacific_day) VALUES ('+14155550700', ?, ?, ?, ?)";
  const std::string other = "2020-01-01";
  for (const auto& [kind, segments, type, on] :
       std::vector<std::tuple<std::string, int64_t, std::string, std::string>>{
           {"known_tmobile", 1500, "sent", day},
           {"known_tmobile", 400, "sent", day},
           {"unknown_carrier", 7, "sent", day},
           {"other_carrier", 2, "cap_blocked", day},
           {"known_tmobile", 900, "sent", other},
       }) {
    db.must(insert, {kind, segments, type, on});
  }
  // A sum whose events were deleted by hand goes back to zero.
  db.must("INSERT INTO sms_carrier_daily_usage (usage_day, carrier_usage_kind, event_type, "
          "segments, events) VALUES (?, 'known_tmobile', 'twilio_cap_error', 3, 3)",
          {day});

  // The second run meets sums that are already right. If the recount added to them instead of
  // replacing them, 1900 would become 3800.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(ensureCarrierDailyUsage(db.pool(), day).ok());
    EXPECT_EQ(keptSums(db, day), eventSums(db, day));
    // The other day has an event of 900 segments but must get no sum row, because only the given
    // day is recounted.
    EXPECT_TRUE(keptSums(db, other).empty());
    Json u = usage();
    EXPECT_EQ(u["current_tmobile_used_segments"], 1900);
    EXPECT_EQ(u["unknown_carrier_used_segments"], 7);
    EXPECT_EQ(u["blocked_messages"], 1);
    // The planted sum of 3 has no events behind it, so the recount must have cleared it.
    EXPECT_EQ(u["twilio_daily_cap_rate_limit_errors"], 0);
  }
  // 1900 of 2000 used: 100 more segments still fit, 101 do not.
  EXPECT_FALSE(*usage_->wouldExceedCap(100));
  EXPECT_TRUE(*usage_->wouldExceedCap(101));
  // A normal write after the recount has to build on the recounted sum: 1900 + 100 fills the cap,
  // and the next segment no longer fits.
  usage_->recordEvent(item("T Mobile"), "sent", 100, "", "");
  EXPECT_TRUE(*usage_->wouldExceedCap(1));
  EXPECT_EQ(keptSums(db, day), eventSums(db, day));
}

// The event and its sum commit together: when the sum cannot be written the
// event is not kept either, and the failure is logged without the
// database's text.
TEST(CarrierUsageFailures, EventAndSumAreOneTransaction) {
  // Uses a database of its own, because renaming a table in the shared one would break the other
  // tests.
  std::unique_ptr<TestDatabase> db = TestDatabase::createMigrated();
  // The events table stays in place, so the event's insert can succeed and only the write of its
  // sum fails.
  db->must("RENAME TABLE sms_carrier_daily_usage TO gone_sms_carrier_daily_usage");
  Config cfg = testing::testConfig();
  cfg.databaseDsn = db->dsn();
  std::unique_ptr<Pool> pool = testing::testPool(cfg);
  QueueStore queue(*pool);
  CarrierUsage usage(*pool, queue, 2000);
  QueueItem it;
  it.id = "q-lost";
  it.to = "+14155550700";
  it.carrier = "T Mobile";
  // Capturing starts after the setup, so the single line expected below is the one from
  // recordEvent.
  testing::LogCapture log;
  usage.recordEvent(it, kUsageEventSent, 3, "", "");
  EXPECT_EQ(db->must("SELECT COUNT(*) FROM sms_tmobile_usage_events").rows.at(0).i64(size_t{0}),
            0);
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("record T-Mobile usage event sent for queue q-lost"),
            std::string::npos)
      << lines[0];
  // The line identifies the message by its queue id; the recipient's number must stay out of the
  // log.
  EXPECT_EQ(lines[0].find("+14155550700"), std::string::npos) << lines[0];
}

TEST_F(TMobileCapTest, OverCapReport) {
  // 500 segments past the cap: the remainder stops at 0 instead of -500, and the percentage at 100
  // instead of 125.
  usage_->recordEvent(item("T Mobile"), "sent", 2500, "", "");
  Json u = usage();
  EXPECT_EQ(u["remaining_tmobile_segments"], 0);
  EXPECT_EQ(u["percent_used"], 100.0);
}

TEST(TMobileCapOff, ZeroCapNeedsNoDatabase) {
  // A database nobody listens on: the cap test must not ask it.
  testing::ReservedPort closed;
  Config cfg = testing::testConfig();
  cfg.databaseDsn = "lark_wire@tcp(127.0.0.1:" + std::to_string(closed.port()) + ")/lark_wire";
  std::unique_ptr<Pool> pool = testing::testPool(cfg);
  QueueStore queue(*pool);
  // Zero and negative caps both switch the check off. An ok result on this unreachable database
  // shows that the answer came without a query.
  for (int64_t cap : {0, -5}) {
    CarrierUsage off(*pool, queue, cap);
    StatusOr<bool> exceeded = off.wouldExceedCap(10);
    ASSERT_TRUE(exceeded.ok());
    EXPECT_FALSE(*exceeded);
  }
  // The counter-check: with a real cap the same pool gives an error, so the successes above were
  // not due to a working database.
  CarrierUsage on(*pool, queue, 2000);
  EXPECT_FALSE(on.wouldExceedCap(10).ok());
}

TEST_F(TMobileCapTest, ZeroCapReport) {
  // Replaces the fixture's instance, since the cap is fixed at construction.
  usage_ = std::make_unique<CarrierUsage>(*pool_, *queue_, 0);
  usage_->recordEvent(item("T Mobile"), "sent", 5, "", "");
  Json u = usage();
  // Usage is still recorded and reported with the cap off; only the remainder and percentage stay
  // at zero, which also avoids dividing by the cap.
  EXPECT_EQ(u["current_tmobile_used_segments"], 5);
  EXPECT_EQ(u["remaining_tmobile_segments"], 0);
  EXPECT_EQ(u["percent_used"], 0.0);
}

TEST_F(TMobileCapTest, LastKnownCarrier) {
  const absl::Time now = absl::Now();
  const std::string phone = "+14155550800";
  // The number counts both as sender of an inbound message and as recipient of an outbound one.
  // The two newest messages name no carrier and are passed over, so Verizon from an hour ago wins
  // over Sprint from two hours ago.
  storeMessage("old", phone, "+15550000000", std::string("Sprint"), now - absl::Hours(2));
  storeMessage("mid", "", phone, std::string("Verizon"), now - absl::Hours(1));
  storeMessage("new", "", phone, std::string(""), now);
  storeMessage("newer", "", phone, SqlNull{}, now + absl::Seconds(1));
  EXPECT_EQ(usage_->lastKnownCarrier("+14155550800"), "Verizon");
  EXPECT_EQ(usage_->lastKnownCarrier("+14155550899"), "");
}

// Read for many numbers at once (past one read's worth of them), each
// number's carrier is the one lastKnownCarrier reads for it alone.
TEST_F(TMobileCapTest, LastKnownCarriersOfManyNumbers) {
  const absl::Time now = absl::Now();
  std::vector<std::string> phones;
  // Starting at 1000 keeps the last four digits at a fixed width, from 1000 to 1249, so all
  // numbers are distinct and equally long.
  for (int i = 0; i < 250; ++i) phones.push_back("+1415555" + std::to_string(1000 + i));
  // Older outbound, newer inbound; newer outbound, older inbound; one only.
  storeMessage("a1", "", phones[3], std::string("Verizon"), now - absl::Hours(2));
  storeMessage("a2", phones[3], "+15550000000", std::string("T-Mobile"), now - absl::Hours(1));
  storeMessage("b1", "", phones[180], std::string("AT&T"), now - absl::Minutes(5));
  storeMessage("b2", phones[180], "+15550000000", std::string("Sprint"), now - absl::Hours(3));
  storeMessage("c1", phones[249], "+15550000000", std::string("US Cellular"), now - absl::Hours(1));

  const absl::flat_hash_map<std::string, std::string> many = usage_->lastKnownCarriers(phones);
  // Numbers without a known carrier are absent from the map rather than present with empty text,
  // so 250 numbers give three entries.
  EXPECT_EQ(many.size(), 3u);
  for (const std::string& phone : phones) {
    auto it = many.find(phone);
    // A missing entry is read as empty text, which is what lastKnownCarrier returns for such a
    // number.
    EXPECT_EQ(it == many.end() ? "" : it->second, usage_->lastKnownCarrier(phone)) << phone;
  }
  EXPECT_EQ(many.at(phones[3]), "T-Mobile");
  EXPECT_EQ(many.at(phones[180]), "AT&T");
}

}  // namespace
}  // namespace lw
