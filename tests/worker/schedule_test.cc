// Sending later, expiring and jumping the queue, through the real intake,
// claim and worker, with the fake Twilio: a scheduled send waits for its
// moment, an expired one is never posted, a high one goes next.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "intake/intake.h"
#include "support/fake_twilio.h"
#include "support/queued_items.h"
#include "support/test_app.h"
#include "support/test_db.h"
#include "support/worker_under_test.h"

namespace lw {
namespace {

using testing::FakeTwilio;
using testing::optIn;
using testing::queuedRow;
using testing::seedQueued;
using testing::TestDatabase;

struct ScheduleStack : testing::WorkerUnderTest {
  explicit ScheduleStack(Config c)
      : WorkerUnderTest(std::move(c)), intake(cfg.maxRetries, *pool, queue, gate, carrier, mirror) {}
  Intake intake;
};

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDatabase::get().reset();
    Config cfg = testing::testConfig();
    cfg.twilioApiBaseUrl = twilio.baseUrl();
    cfg.globalMps = 1000;
    cfg.globalSegmentMps = 1000;
    cfg.tmobileDailyCap = 0;
    stack = std::make_unique<ScheduleStack>(cfg);
    optIn(kPhone);
  }

  // Queues `body` to kPhone with `schedule`; returns the queue id.
  std::string queue(const std::string& body, const Schedule& schedule,
                    std::optional<DeferredConsentChange> consent = std::nullopt) {
    StatusOr<Json> queued = stack->intake.queueOutbound({.to = kPhone,
                                                         .body = body,
                                                         .source = "api",
                                                         .deferredConsent = std::move(consent),
                                                         .schedule = schedule});
    EXPECT_TRUE(queued.ok()) << queued.status();
    return queued.ok() ? queued->value("queue_id", "") : "";
  }

  static constexpr char kPhone[] = "+14155550300";
  FakeTwilio twilio;
  std::unique_ptr<ScheduleStack> stack;
};

// Stored at once, never claimed before send_at, posted by the first pass
// after it.
TEST_F(ScheduleTest, ScheduledSendWaitsForItsMomentThenGoesInOnePass) {
  const absl::Time sendAt = absl::Now() + absl::Seconds(3);
  const std::string id = queue("later", {.sendAt = sendAt});
  EXPECT_EQ(queuedRow(id).status, "queued");
  EXPECT_FALSE(stack->worker.processOnce()) << "nothing is due before send_at";
  std::this_thread::sleep_until(absl::ToChronoTime(sendAt - absl::Milliseconds(300)));
  EXPECT_FALSE(stack->worker.processOnce()) << "still before send_at";
  EXPECT_EQ(twilio.count(), 0u);

  std::this_thread::sleep_until(absl::ToChronoTime(sendAt));
  ASSERT_TRUE(stack->worker.processOnce());
  const absl::Time postedBy = absl::Now();
  ASSERT_EQ(twilio.count(), 1u);
  EXPECT_EQ(twilio.requests()[0].get("Body"), "later");
  EXPECT_GE(postedBy, sendAt);
  EXPECT_EQ(queuedRow(id).status, "sent");
}

// An operator's cancel before send_at takes it out like any queued item.
TEST_F(ScheduleTest, CancelBeforeSendAtMeansItIsNeverPosted) {
  const absl::Time sendAt = absl::Now() + absl::Seconds(1);
  const std::string id = queue("never", {.sendAt = sendAt});
  StatusOr<bool> canceled = stack->queue.cancel(id, kQueueQueued, "changed plans", "ops");
  ASSERT_TRUE(canceled.ok() && *canceled);
  std::this_thread::sleep_until(absl::ToChronoTime(sendAt + absl::Milliseconds(50)));
  EXPECT_FALSE(stack->worker.processOnce());
  EXPECT_EQ(twilio.count(), 0u);
  EXPECT_EQ(queuedRow(id).status, "canceled");
}

// Past its expiry when claimed: both rows "expired", nothing posted, and
// the opt-out riding on it written as for a failed confirmation.
TEST_F(ScheduleTest, ExpiredBeforeTheClaimEndsExpiredWithoutAPost) {
  const std::string id =
      queue("too late", {.expireAt = absl::Now() + absl::Milliseconds(300)},
            DeferredConsentChange{.status = "out", .source = "support_portal"});
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_TRUE(stack->worker.processOnce()) << "claimed, then ended";
  EXPECT_EQ(twilio.count(), 0u);
  const testing::QueuedRow row = queuedRow(id);
  EXPECT_EQ(row.status, "expired");
  EXPECT_EQ(row.messageStatus, "expired");
  EXPECT_EQ(TestDatabase::get()
                .must("SELECT status FROM sms_consent_numbers WHERE phone_e164 = ?", {kPhone})
                .rows[0]
                .str("status"),
            "out");
  EXPECT_FALSE(stack->worker.processOnce()) << "an expired item is never claimed again";
}

// A claimed attempt whose expiry comes while it waits for its slot is
// refused by the decision before the post, and the expiry write names the
// attempt: a write for a claim that was taken over changes nothing.
TEST_F(ScheduleTest, ExpiryIsCheckedAgainRightBeforeThePost) {
  const std::string id = queue("soon stale", {.expireAt = absl::Now() + absl::Hours(1)});
  StatusOr<QueueItem> claimed = stack->queue.claimNext();
  ASSERT_TRUE(claimed.ok()) << claimed.status();
  ASSERT_TRUE(claimed->expireAt.has_value());
  QueueItem item = *claimed;
  item.expireAt = absl::Now() - absl::Milliseconds(1);  // as if it waited past it
  const RetrySafetyResult verdict = stack->check.checkBeforePost(item);
  EXPECT_EQ(verdict.code, "expired");

  QueueItem stranger = item;
  stranger.claimToken = "another-claim";
  StatusOr<Settled> lost = stack->queue.recordExpired(stranger);
  ASSERT_TRUE(lost.ok());
  EXPECT_EQ(*lost, Settled::kMovedOn);
  EXPECT_EQ(queuedRow(id).status, "sending");

  StatusOr<Settled> ended = stack->queue.recordExpired(item);
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(*ended, Settled::kApplied);
  EXPECT_EQ(*stack->queue.recordExpired(item), Settled::kAlreadyApplied);
  EXPECT_EQ(queuedRow(id).status, "expired");
  EXPECT_EQ(twilio.count(), 0u);
}

// With time left, the post carries Twilio's ValidityPeriod: the whole
// seconds left, within Twilio's 36,000.
TEST_F(ScheduleTest, PostCarriesTheValidityPeriodWhenItFits) {
  queue("short", {.expireAt = absl::Now() + absl::Seconds(600)});
  ASSERT_TRUE(stack->worker.processOnce());
  queue("long", {.expireAt = absl::Now() + absl::Hours(20)});
  ASSERT_TRUE(stack->worker.processOnce());
  ASSERT_EQ(twilio.count(), 2u);
  const int64_t seconds = std::stoll(twilio.requests()[0].get("ValidityPeriod"));
  EXPECT_GT(seconds, 590);
  EXPECT_LE(seconds, 600);
  EXPECT_FALSE(twilio.requests()[1].has("ValidityPeriod")) << "beyond Twilio's range";
}

// A high message queued behind a backlog of due normal ones is the next
// one posted; the backlog then goes on in its own order.
TEST_F(ScheduleTest, HighMessageBehindABacklogIsPostedNext) {
  for (int i = 0; i < 40; ++i) {
    seedQueued({"+1415555" + std::to_string(1000 + i), "backlog " + std::to_string(i), 60 - i});
  }
  queue("code 123456", {.highPriority = true});
  ASSERT_TRUE(stack->worker.processOnce());
  ASSERT_TRUE(stack->worker.processOnce());
  ASSERT_EQ(twilio.count(), 2u);
  EXPECT_EQ(twilio.requests()[0].get("Body"), "code 123456");
  EXPECT_EQ(twilio.requests()[1].get("Body"), "backlog 0");
}

}  // namespace
}  // namespace lw
