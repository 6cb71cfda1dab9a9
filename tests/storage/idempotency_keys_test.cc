/*
 * Exercises idempotency keys against a real database table. A request reserves its key together
 * with a fingerprint, and the claim it gets back is what later stores an answer or gives the key
 * up. What a repeat of the key gets depends on the row it finds: in flight, a replay of the stored
 * answer, a mismatch for another fingerprint, or a fresh reservation once the old one is released
 * or abandoned. The tests move a row's age instead of waiting, and check the batch calls against
 * the same rules.
 */
#include "storage/idempotency_keys.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/test_db.h"

namespace lw {
namespace {

using testing::TestDatabase;
using Outcome = IdempotencyKeys::Outcome;

class IdempotencyKeysTest : public ::testing::Test {
 protected:
  // Tests reuse keys such as "k" and count rows, so a row left by an earlier test would change
  // their outcomes.
  void SetUp() override { db_.reset(); }
  int64_t rows() {
    return db_.must("SELECT COUNT(*) FROM sms_idempotency_keys").rows[0].i64(0);
  }
  // Must stay declared before keys_, whose initializer calls db_.pool(); members are initialized
  // in declaration order.
  TestDatabase& db_ = TestDatabase::get();
  IdempotencyKeys keys_{db_.pool()};
};

TEST_F(IdempotencyKeysTest, ReserveThenRecordThenReplay) {
  StatusOr<IdempotencyKeys::Reservation> first = keys_.reserve("k", "fp");
  ASSERT_TRUE(first.ok()) << first.status();
  ASSERT_EQ(first->outcome, Outcome::kReserved);

  StatusOr<IdempotencyKeys::Reservation> during = keys_.reserve("k", "fp");
  ASSERT_TRUE(during.ok());
  EXPECT_EQ(during->outcome, Outcome::kInFlight);
  // The fingerprint is compared even while the key has no answer yet, so a different request is
  // told of the mismatch and not that it is in flight.
  EXPECT_EQ(keys_.reserve("k", "other")->outcome, Outcome::kMismatch);

  ASSERT_TRUE(keys_.record(first->claim, {202, "{\"message\":1}\n"}).ok());
  StatusOr<IdempotencyKeys::Reservation> after = keys_.reserve("k", "fp");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->outcome, Outcome::kReplay);
  EXPECT_EQ(after->answer.status, 202);
  EXPECT_EQ(after->answer.body, "{\"message\":1}\n");
  // An answer is stored once.
  EXPECT_FALSE(keys_.record(first->claim, {400, "x"}).ok());
}

// A request that died while holding its key left a reservation without an
// answer; after a while a repeat takes it over, and should the first request
// come back after all, its answer (and with it its message) is refused.
TEST_F(IdempotencyKeysTest, AbandonedReservationIsTakenOver) {
  StatusOr<IdempotencyKeys::Reservation> first = keys_.reserve("k", "fp");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(keys_.ageForTest("k", IdempotencyKeys::kAbandonedAfter + absl::Seconds(1)).ok());
  StatusOr<IdempotencyKeys::Reservation> second = keys_.reserve("k", "fp");
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->outcome, Outcome::kReserved);
  // Both claims are for the key "k", so the token is what tells the late holder from the current
  // one.
  EXPECT_NE(second->claim.token, first->claim.token);

  Status late = db_.pool().withTx([&](Conn& c) {
    return IdempotencyKeys::recordInTx(c, first->claim, {202, "first"});
  });
  EXPECT_EQ(errorKind(late), ErrorKind::kConflict);
  ASSERT_TRUE(keys_.record(second->claim, {202, "second"}).ok());
  // The second answer could be stored and is the one replayed, so the refused late one left
  // nothing behind.
  EXPECT_EQ(keys_.reserve("k", "fp")->answer.body, "second");
}

// Many keys at once answer what reserving them one after another would:
// new keys reserved, a key answered before replayed, a key reused for
// another request refused, a key named twice in flight the second time.
TEST_F(IdempotencyKeysTest, ReserveManyAnswersAsOneAfterAnother) {
  StatusOr<IdempotencyKeys::Reservation> done = keys_.reserve("done", "fp");
  ASSERT_TRUE(done.ok());
  ASSERT_TRUE(keys_.record(done->claim, {202, "kept"}).ok());
  ASSERT_TRUE(keys_.reserve("running", "fp").ok());

  // Entry 3 reuses "done" with another fingerprint and mismatches although an answer is stored.
  // Entry 4 repeats entry 0 within the same batch and finds it in flight.
  const std::vector<IdempotencyKeys::KeyedRequest> requests = {
      {"a", "fp"}, {"done", "fp"}, {"b", "fp"}, {"done", "other"},
      {"a", "fp"}, {"running", "fp"}, {"c", "fp"},
  };
  const Outcome want[] = {Outcome::kReserved, Outcome::kReplay,   Outcome::kReserved,
                          Outcome::kMismatch, Outcome::kInFlight, Outcome::kInFlight,
                          Outcome::kReserved};
  std::vector<StatusOr<IdempotencyKeys::Reservation>> got = keys_.reserveMany(requests);
  ASSERT_EQ(got.size(), requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    ASSERT_TRUE(got[i].ok()) << i << got[i].status();
    EXPECT_EQ(got[i]->outcome, want[i]) << i;
  }
  EXPECT_EQ(got[1]->answer.body, "kept");
  // Seven requests leave five rows: "done" and "running" from before, plus a, b and c.
  EXPECT_EQ(rows(), 5) << "a, b and c added once each";

  // Their answers are stored together, each under its own key.
  Status recorded = db_.pool().withTx([&](Conn& c) {
    return IdempotencyKeys::recordManyInTx(
        c, {{got[0]->claim, {202, "for a"}}, {got[2]->claim, {400, "for b"}}});
  });
  ASSERT_TRUE(recorded.ok()) << recorded;
  EXPECT_EQ(keys_.reserve("a", "fp")->answer.body, "for a");
  EXPECT_EQ(keys_.reserve("b", "fp")->answer.status, 400);
}

// When one of the claims was taken over, none of the answers is stored.
TEST_F(IdempotencyKeysTest, RecordManyStoresNoneWhenOneWasTakenOver) {
  std::vector<StatusOr<IdempotencyKeys::Reservation>> got =
      keys_.reserveMany({{"x", "fp"}, {"y", "fp"}});
  ASSERT_TRUE(got[0].ok() && got[1].ok());
  ASSERT_TRUE(keys_.ageForTest("y", IdempotencyKeys::kAbandonedAfter + absl::Seconds(1)).ok());
  // Gives "y" a new holder, which makes got[1]'s claim stale while got[0]'s claim on "x" still
  // holds.
  ASSERT_EQ(keys_.reserve("y", "fp")->outcome, Outcome::kReserved);  // taken over

  Status late = db_.pool().withTx([&](Conn& c) {
    return IdempotencyKeys::recordManyInTx(
        c, {{got[0]->claim, {202, "x"}}, {got[1]->claim, {202, "y"}}});
  });
  EXPECT_EQ(errorKind(late), ErrorKind::kConflict);
  EXPECT_EQ(keys_.reserve("x", "fp")->outcome, Outcome::kInFlight) << "x has no answer";
}

TEST_F(IdempotencyKeysTest, ReleaseLetsTheNextRequestRun) {
  StatusOr<IdempotencyKeys::Reservation> first = keys_.reserve("k", "fp");
  ASSERT_TRUE(first.ok());
  keys_.release(first->claim);
  // Releasing removes the row itself, so the next reserve starts afresh without waiting for the
  // abandoned limit.
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(keys_.reserve("k", "fp")->outcome, Outcome::kReserved);
}

TEST_F(IdempotencyKeysTest, SweepDeletesOnlyExpiredKeys) {
  for (const char* key : {"old-1", "old-2", "new"}) {
    StatusOr<IdempotencyKeys::Reservation> r = keys_.reserve(key, "fp");
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(keys_.record(r->claim, {202, "x"}).ok());
  }
  ASSERT_TRUE(keys_.ageForTest("old-1", absl::Hours(25)).ok());
  // An age of 24 hours already counts as expired: the rows at 25 and 24 hours go, the one at 23
  // stays.
  ASSERT_TRUE(keys_.ageForTest("old-2", absl::Hours(24)).ok());
  ASSERT_TRUE(keys_.ageForTest("new", absl::Hours(23)).ok());
  StatusOr<uint64_t> swept = keys_.sweepExpired();
  ASSERT_TRUE(swept.ok()) << swept.status();
  EXPECT_EQ(*swept, 2u);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(keys_.reserve("new", "fp")->outcome, Outcome::kReplay);
}

// Under a comparison that ignores case, the second reserve would find the first one's row and
// answer kInFlight.
TEST_F(IdempotencyKeysTest, KeysAreComparedExactly) {
  ASSERT_EQ(keys_.reserve("Key", "fp")->outcome, Outcome::kReserved);
  EXPECT_EQ(keys_.reserve("key", "fp")->outcome, Outcome::kReserved);
}

TEST(IdempotencyFingerprintTest, SameRequestSameFingerprint) {
  auto fp = &IdempotencyKeys::fingerprint;
  // Member order and whitespace in a JSON body do not count, so a client may serialize its repeat
  // differently. A body that is not JSON gets no such leeway: one trailing space changes the
  // fingerprint.
  EXPECT_EQ(fp("POST", "/a", R"({"to":"1","body":"x"})"),
            fp("POST", "/a", " {\"body\": \"x\",\n \"to\": \"1\"} "));
  EXPECT_NE(fp("POST", "/a", R"({"body":"x"})"), fp("POST", "/b", R"({"body":"x"})"));
  EXPECT_NE(fp("POST", "/a", R"({"body":"x"})"), fp("POST", "/a", R"({"body":"y"})"));
  EXPECT_NE(fp("POST", "/a", "not json"), fp("POST", "/a", "not json "));
  EXPECT_EQ(fp("POST", "/a", "").size(), 64u);
}

}  // namespace
}  // namespace lw
