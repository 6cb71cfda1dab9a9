// Finalizing a deferred consent change while the database connection drops
// (a TCP relay in front of MariaDB, cut at a chosen statement): the claim of
// the item, the consent write, its audit row and the stamp commit together
// or not at all; a later retry finalizes exactly once; and a STOP stored
// between the failed attempt and the retry still wins.
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "consent/consent_finalizer.h"
#include "gtest/gtest.h"
#include "support/stores.h"
#include "support/tcp_relay.h"
#include "support/test_app.h"
#include "support/test_db.h"

namespace lw {
namespace {

using testing::Stores;
using testing::TcpRelay;
using testing::TestDatabase;

constexpr char kStamp[] = "UPDATE sms_queue SET consent_finalized_at";

int64_t countOf(const std::string& sql, const SqlParams& params) {
  return TestDatabase::get().must(sql, params).rows.at(0).i64(size_t{0});
}

// What the test's own connection (not behind the relay) sees of one item.
struct Seen {
  std::string status;  // the number's consent status ("" without a row)
  bool locked = false;
  bool stamped = false;
  int64_t finalized = 0;  // "finalize_consent" audit rows
  int64_t skipped = 0;    // "finalize_consent_skipped" audit rows
  int64_t optIns = 0;     // history rows that wrote "in"
};

Seen seen(const std::string& queueId, const std::string& phone) {
  TestDatabase& db = TestDatabase::get();
  Seen s;
  SqlResult consent = db.must(
      "SELECT status, COALESCE(manually_opted_out, FALSE) FROM sms_consent_numbers "
      "WHERE phone_e164 = ?",
      {phone});
  if (!consent.rows.empty()) {
    s.status = consent.rows[0].str(size_t{0});
    s.locked = consent.rows[0].boolean(size_t{1});
  }
  s.stamped = !db.must("SELECT consent_finalized_at FROM sms_queue WHERE id = ?", {queueId})
                   .rows.at(0)
                   .isNull(size_t{0});
  const char* actions = "SELECT COUNT(*) FROM sms_queue_actions WHERE queue_id = ? AND action = ?";
  s.finalized = countOf(actions, {queueId, std::string("finalize_consent")});
  s.skipped = countOf(actions, {queueId, std::string("finalize_consent_skipped")});
  s.optIns = countOf(
      "SELECT COUNT(*) FROM sms_consent_history WHERE phone_e164 = ? AND status = 'in'", {phone});
  return s;
}

class FinalizeFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDatabase::get().reset();
    StatusOr<Dsn> db = parseDsn(TestDatabase::get().dsn());
    ASSERT_TRUE(db.ok());
    relay_ = std::make_unique<TcpRelay>(db->host, static_cast<int>(db->port));
    cfg_ = testing::testConfig();
    cfg_.databaseDsn = testing::dsnThroughPort(*db, relay_->port());
  }

  // Components on a pool of their own behind the relay. A fresh pool after
  // a cut holds none of the connections the cut killed.
  std::unique_ptr<Stores> stores() { return std::make_unique<Stores>(cfg_); }

  // An ended item carrying a deferred opt-in (a confirmation text's).
  static void seedItem(const std::string& id, const std::string& phone) {
    TestDatabase& db = TestDatabase::get();
    db.must(
        "INSERT INTO sms_messages (id, queue_id, direction, phone_from, phone_to, body) "
        "VALUES (?, ?, 'outbound', '', ?, 'Welcome')",
        {"m" + id, id, phone});
    db.must(
        "INSERT INTO sms_queue (id, message_id, phone_to, body, status, consent_finalize_status, "
        "consent_finalize_source) VALUES (?, ?, ?, 'Welcome', 'failed', 'in', 'signup')",
        {id, "m" + id, phone});
  }

  Config cfg_;
  std::unique_ptr<TcpRelay> relay_;
};

TEST_F(FinalizeFaultTest, CutMidFinalizationWritesAllOrNothingAndAStopStillWins) {
  const struct {
    const char* name;
    const char* cutAt;   // the client text the connection drops at
    bool reachesServer;  // whether that text reaches the server first
    bool committed;      // whether the finalization is then in the database
  } cuts[] = {
      // Lost before COMMIT was sent: nothing was written, and the
      // transaction runs again on a new connection, whole.
      {"before the stamp", kStamp, false, true},
      {"commit lost", "COMMIT", false, false},
      {"commit arrives, answer lost", "COMMIT", true, true},
  };
  int n = 0;
  for (const auto& cut : cuts) {
    for (bool stopMeanwhile : {false, true}) {
      SCOPED_TRACE(absl::StrCat(cut.name, stopMeanwhile ? ", STOP meanwhile" : ""));
      ++n;
      const std::string id = absl::StrCat("f", n);
      const std::string phone = absl::StrCat("+1415555090", n);
      seedItem(id, phone);

      relay_->cutWhenClientSends(cut.cutAt, cut.reachesServer);
      stores()->finalizer.finalize(id, "failed");
      ASSERT_TRUE(relay_->waitForTriggered(10000)) << "the cut never fired";

      // Both or neither: the consent write with its history and audit rows,
      // and the stamp.
      Seen after = seen(id, phone);
      EXPECT_EQ(after.status, cut.committed ? "in" : "");
      EXPECT_EQ(after.stamped, cut.committed);
      EXPECT_EQ(after.finalized, cut.committed ? 1 : 0);
      EXPECT_EQ(after.optIns, cut.committed ? 1 : 0);
      EXPECT_EQ(after.skipped, 0);

      std::unique_ptr<Stores> later = stores();
      if (stopMeanwhile) {
        ASSERT_TRUE(later->consent
                        .write({.phone = phone,
                                .status = "out",
                                .source = "manual_sms_keyword",
                                .manualOptOut = true,
                                .optOutSource = "manual_sms_keyword",
                                .lastKeyword = "STOP"})
                        .ok());
      }
      // The retry (a later terminal event, an operator's clear) and a
      // repeat of it.
      later->finalizer.finalize(id, "failed");
      later->finalizer.finalize(id, "failed");

      Seen end = seen(id, phone);
      EXPECT_TRUE(end.stamped);
      EXPECT_EQ(end.finalized + end.skipped, 1) << "settled exactly once";
      if (stopMeanwhile) {
        EXPECT_EQ(end.status, "out");
        EXPECT_TRUE(end.locked);
        EXPECT_EQ(end.skipped, cut.committed ? 0 : 1);
      } else {
        EXPECT_EQ(end.status, "in");
        EXPECT_EQ(end.finalized, 1);
      }
      EXPECT_EQ(end.optIns, stopMeanwhile && !cut.committed ? 0 : 1);
    }
  }
}

}  // namespace
}  // namespace lw
