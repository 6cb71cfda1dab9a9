/*
 * Checks pacing with made-up times, so nothing sleeps. Per-second rates become two gaps, one for
 * the message and one for its segments. The cases expect a reservation to start at the latest of
 * now and both clocks, then to move each clock to that start plus its gap. The fixture keeps both
 * clocks between calls, so the order of reservations within a test matters.
 */
#include "worker/pacer.h"

#include <chrono>

#include "gtest/gtest.h"

namespace lw {
namespace {

using std::chrono::nanoseconds;

TEST(PacingIntervals, Arithmetic) {
  // The segment product must be divided last: 5 segments at 3/s give 5'000'000'000 / 3 =
  // 1'666'666'666, while five rounded gaps would give 1'666'666'665.
  struct Case {
    int64_t msgMps, segMps, segments;
    int64_t wantMsg, wantSeg;
  } cases[] = {
      {1, 3, 1, 1'000'000'000, 333'333'333},
      {1, 3, 5, 1'000'000'000, 1'666'666'666},
      {3, 3, 2, 333'333'333, 666'666'666},  // remainders dropped
      {7, 1, 1, 142'857'142, 1'000'000'000},
      {0, 0, 0, 1'000'000'000, 1'000'000'000},  // zero counts as one
      {-4, -1, -9, 1'000'000'000, 1'000'000'000},
      {20, 100, 3, 50'000'000, 30'000'000},
  };
  for (const Case& c : cases) {
    PacingIntervals got = pacingIntervals(c.msgMps, c.segMps, c.segments);
    EXPECT_EQ(got.message.count(), c.wantMsg) << c.msgMps << "/" << c.segMps << "/" << c.segments;
    EXPECT_EQ(got.segment.count(), c.wantSeg) << c.msgMps << "/" << c.segMps << "/" << c.segments;
  }
}

class PacingClock : public ::testing::Test {
 protected:
  // Far past the zero clocks, so a first send never has to wait.
  MonoTime t0 = MonoTime{} + std::chrono::hours(100);
  MonoTime nextMsg{};
  MonoTime nextSeg{};
  MonoTime reserve(MonoTime now, int64_t msgMps, int64_t segMps, int64_t segments) {
    return reservePacingSlot(now, pacingIntervals(msgMps, segMps, segments), &nextMsg, &nextSeg);
  }
};

TEST_F(PacingClock, FirstSendGoesAtOnceAndSetsBothClocks) {
  EXPECT_EQ(reserve(t0, 1, 3, 1), t0);
  EXPECT_EQ(nextMsg, t0 + nanoseconds(1'000'000'000));
  EXPECT_EQ(nextSeg, t0 + nanoseconds(333'333'333));
}

TEST_F(PacingClock, BackToBackSendsAreSpacedByTheTighterRate) {
  // Defaults: three 1-segment sends claimed together start at 0, 1 and 2 s.
  EXPECT_EQ(reserve(t0, 1, 3, 1), t0);
  EXPECT_EQ(reserve(t0, 1, 3, 1), t0 + std::chrono::seconds(1));
  EXPECT_EQ(reserve(t0, 1, 3, 1), t0 + std::chrono::seconds(2));

  // 10 msg/s but 1 segment/s: the segment clock decides.
  nextMsg = nextSeg = MonoTime{};
  EXPECT_EQ(reserve(t0, 10, 1, 1), t0);
  // The first send left the message clock at 0.1 s and the segment clock at 1 s; the later one
  // wins.
  EXPECT_EQ(reserve(t0, 10, 1, 1), t0 + std::chrono::seconds(1));
}

TEST_F(PacingClock, LongMessagePushesTheSegmentClock) {
  EXPECT_EQ(reserve(t0, 1, 3, 5), t0);
  EXPECT_EQ(reserve(t0, 1, 3, 1), t0 + nanoseconds(1'666'666'666));
}

TEST_F(PacingClock, OldClocksAreIgnoredAfterAQuietSpell) {
  reserve(t0, 1, 3, 1);
  MonoTime later = t0 + std::chrono::hours(1);
  // The clocks stand at most 1 s after t0, and the idle hour earns no credit: new gaps count from
  // `later`.
  EXPECT_EQ(reserve(later, 1, 3, 1), later);
  EXPECT_EQ(nextMsg, later + std::chrono::seconds(1));
  EXPECT_EQ(nextSeg, later + nanoseconds(333'333'333));
}

}  // namespace
}  // namespace lw
