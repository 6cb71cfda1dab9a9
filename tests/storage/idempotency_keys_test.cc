#include "storage/idempotency_keys.h"

#include <string>

#include "gtest/gtest.h"
#include "support/test_db.h"

namespace lw {
namespace {

using testing::TestDatabase;
using Outcome = IdempotencyKeys::Outcome;

class IdempotencyKeysTest : public ::testing::Test {
 protected:
  void SetUp() override { db_.reset(); }
  int64_t rows() {
    return db_.must("SELECT COUNT(*) FROM sms_idempotency_keys").rows[0].i64(0);
  }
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
  EXPECT_NE(second->claim.token, first->claim.token);

  Status late = db_.pool().withTx([&](Conn& c) {
    return IdempotencyKeys::recordInTx(c, first->claim, {202, "first"});
  });
  EXPECT_EQ(errorKind(late), ErrorKind::kConflict);
  ASSERT_TRUE(keys_.record(second->claim, {202, "second"}).ok());
  EXPECT_EQ(keys_.reserve("k", "fp")->answer.body, "second");
}

TEST_F(IdempotencyKeysTest, ReleaseLetsTheNextRequestRun) {
  StatusOr<IdempotencyKeys::Reservation> first = keys_.reserve("k", "fp");
  ASSERT_TRUE(first.ok());
  keys_.release(first->claim);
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
  ASSERT_TRUE(keys_.ageForTest("old-2", absl::Hours(24)).ok());
  ASSERT_TRUE(keys_.ageForTest("new", absl::Hours(23)).ok());
  StatusOr<uint64_t> swept = keys_.sweepExpired();
  ASSERT_TRUE(swept.ok()) << swept.status();
  EXPECT_EQ(*swept, 2u);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(keys_.reserve("new", "fp")->outcome, Outcome::kReplay);
}

TEST_F(IdempotencyKeysTest, KeysAreComparedExactly) {
  ASSERT_EQ(keys_.reserve("Key", "fp")->outcome, Outcome::kReserved);
  EXPECT_EQ(keys_.reserve("key", "fp")->outcome, Outcome::kReserved);
}

TEST(IdempotencyFingerprintTest, SameRequestSameFingerprint) {
  auto fp = &IdempotencyKeys::fingerprint;
  EXPECT_EQ(fp("POST", "/a", R"({"to":"1","body":"x"})"),
            fp("POST", "/a", " {\"body\": \"x\",\n \"to\": \"1\"} "));
  EXPECT_NE(fp("POST", "/a", R"({"body":"x"})"), fp("POST", "/b", R"({"body":"x"})"));
  EXPECT_NE(fp("POST", "/a", R"({"body":"x"})"), fp("POST", "/a", R"({"body":"y"})"));
  EXPECT_NE(fp("POST", "/a", "not json"), fp("POST", "/a", "not json "));
  EXPECT_EQ(fp("POST", "/a", "").size(), 64u);
}

}  // namespace
}  // namespace lw
