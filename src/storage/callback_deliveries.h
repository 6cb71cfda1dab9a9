// CallbackDeliveries: the dispatcher's and the operators' side of the
// outbox (sms_callback_events): claiming due events, recording each
// attempt, the listings and the replays of dead events.
//
// A claim takes, with FOR UPDATE SKIP LOCKED, due pending events that are
// the earliest pending event of their message (so a message's events go
// out in order, a later one waiting until the earlier one is delivered or
// dead), writes a fresh claim token and pushes their next attempt past a
// lease. Every instance may claim at once; a claimer that dies leaves its
// events due again when the lease runs out. An attempt's result names the
// claim's token, so a claimer whose lease ran out and was taken over
// changes nothing.
//
// Owns: nothing in memory. Thread-safe.
#ifndef LARK_WIRE_STORAGE_CALLBACK_DELIVERIES_H_
#define LARK_WIRE_STORAGE_CALLBACK_DELIVERIES_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "core/errors.h"
#include "storage/db.h"

namespace lw {

struct ClaimedEvent {
  uint64_t seq = 0;
  std::string id;  // the public event id (webhook-id)
  std::string messageId;
  std::string url;
  std::string app;
  std::string appSecret;  // the application's own signing secret, "" for none
  std::string payload;
  std::string claimToken;
  int64_t attempts = 0;  // this one included
};

// An attempt that did not end in a 2xx.
struct FailedAttempt {
  std::string error;   // short, without the URL's query
  int statusCode = 0;  // 0 when no answer came
  // The wait before the next attempt; when the retry period would have run
  // out by then, the event is dead instead.
  absl::Duration retryAfter;
  absl::Duration retryPeriod;
};

enum class DeliveryState { kPending, kFailing, kDead };

// One row of the operators' listing.
struct DeliveryRecord {
  std::string id;
  std::string messageId;
  std::string type;
  std::string status;
  std::string url;
  std::string state;
  int64_t attempts = 0;
  std::string lastError;
  int64_t lastStatusCode = 0;
  std::optional<absl::Time> nextAttemptAt;  // pending only
  std::optional<absl::Time> lastAttemptAt;
  std::optional<absl::Time> deadAt;
  absl::Time createdAt;
};

struct DeliveryCounts {
  int64_t pending = 0;
  double oldestPendingAgeSeconds = 0;
  int64_t dead = 0;
};

enum class ReplayOutcome { kReplayed, kNotFound, kNotDead };

// Writes that commit with a replay (its audit row), given how many events
// it brought back.
using AlongsideReplay = std::function<Status(Conn&, int64_t replayed)>;

class CallbackDeliveries {
 public:
  explicit CallbackDeliveries(Pool& db) : db_(db) {}
  CallbackDeliveries(const CallbackDeliveries&) = delete;
  CallbackDeliveries& operator=(const CallbackDeliveries&) = delete;

  // At most `limit` due events, oldest due first, each leased for `lease`.
  StatusOr<std::vector<ClaimedEvent>> claimDue(int64_t limit, absl::Duration lease);
  // Both false when the claim had been taken over (nothing changed).
  StatusOr<bool> markDelivered(const ClaimedEvent& e, int statusCode);
  StatusOr<bool> markFailed(const ClaimedEvent& e, const FailedAttempt& f);

  StatusOr<DeliveryCounts> counts();
  // Newest first; `url` "" for every URL.
  StatusOr<std::vector<DeliveryRecord>> list(DeliveryState state, const std::string& url,
                                             int64_t limit);
  // A dead event back to pending, due now, with a new retry period.
  StatusOr<ReplayOutcome> replay(const std::string& id, const AlongsideReplay& alongside);
  // Every dead event of `url`; returns how many.
  StatusOr<int64_t> replayUrl(const std::string& url, const AlongsideReplay& alongside);
  // Every dead event of the messages of application `appId`; how many.
  StatusOr<int64_t> replayApp(const std::string& appId, const AlongsideReplay& alongside);

 private:
  StatusOr<int64_t> replayWhere(const char* column, const std::string& value,
                                const AlongsideReplay& alongside);
  // Fills in the signing secret of each claimed event's application.
  Status readAppSecrets(std::vector<ClaimedEvent>& claimed);
  Pool& db_;
};

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_CALLBACK_DELIVERIES_H_
