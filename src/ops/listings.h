// Listings: the operators' read-only views of queue items, messages,
// delivery callbacks and recent errors, each row a record (ops/*_record.h).
//
// Owns: nothing in memory. Thread-safe.
#ifndef LARK_WIRE_OPS_LISTINGS_H_
#define LARK_WIRE_OPS_LISTINGS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "core/errors.h"
#include "core/json.h"
#include "storage/db.h"

namespace lw {

// Which queue items a listing shows; empty or unset fields do not filter.
struct QueueFilter {
  std::string status;
  std::string phone;  // E.164, the item's recipient
  std::optional<absl::Time> since;  // created at or after
  std::optional<absl::Time> until;  // created before
  int64_t limit = 200;
  int64_t offset = 0;  // items skipped, for paging
};

// Sends and failed deliveries of one minute.
struct MinuteCounts {
  absl::Time minute;
  int64_t sent = 0;
  int64_t failed = 0;
};

class Listings {
 public:
  explicit Listings(Pool& db) : db_(db) {}
  Listings(const Listings&) = delete;
  Listings& operator=(const Listings&) = delete;

  // Each listing answers its records newest first, or null for none.
  // Queue items that pass `filter`; items created at the same time come
  // in descending id order, so pages never overlap.
  StatusOr<Json> queueItems(const QueueFilter& filter);
  // The record of queue item `id`; kNotFound when there is none.
  StatusOr<Json> queueItem(const std::string& id);
  // Messages of one direction ("outbound" or "inbound").
  StatusOr<Json> messages(const std::string& direction, int64_t limit);
  // Messages from or to `phone`.
  StatusOr<Json> conversation(const std::string& phone, int64_t limit);
  // The record of message `id`; kNotFound when there is none.
  StatusOr<Json> message(const std::string& id);
  // The same limited to the outbound messages of one application ("" for
  // those sent with the administrator token): another's answer kNotFound.
  StatusOr<Json> outboundOf(const std::string& appId, int64_t limit);
  StatusOr<Json> messageOf(const std::string& id, const std::string& appId);
  // Delivery callbacks, all or those that report an error.
  StatusOr<Json> deliveries(bool errorsOnly, int64_t limit);
  // Queue items with an error, by last update.
  StatusOr<Json> recentErrors(int64_t limit);
  // The audit trail of queue item `id`, newest first; kNotFound when there
  // is no such item.
  StatusOr<Json> queueActions(const std::string& id, int64_t limit);
  // Delivery callbacks that report an error since `since`, grouped by
  // Twilio error code, the most frequent first.
  StatusOr<Json> deliveryErrorsByCode(absl::Time since);

  // ---- Counts --------------------------------------------------------------
  // Queue items per status; every status of the vocabulary is present, 0
  // when no item has it.
  StatusOr<std::map<std::string, int64_t>> queueCountsByStatus();
  // Outbound sends (by sent_at) and failed deliveries (by callback time)
  // per minute of [from, from + minutes), one entry per minute.
  StatusOr<std::vector<MinuteCounts>> sendsPerMinute(absl::Time from, int minutes);
  // How long the claimable item due first has been due, by the database's
  // clock; zero when no item is due.
  StatusOr<absl::Duration> oldestDueAge();

 private:
  Pool& db_;
};

}  // namespace lw

#endif  // LARK_WIRE_OPS_LISTINGS_H_
