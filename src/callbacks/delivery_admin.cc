/*
 * Listings are read from the delivery store and turned into JSON, and replays are passed to it
 * with a callback that writes the audit row. The store runs that callback with its own connection,
 * which is how the audit row joins the replay's transaction. The object keeps only references to
 * the store and the audit log, so both must outlive it.
 */
#include "callbacks/delivery_admin.h"

namespace lw {
namespace {

OrderedJson timeOrNull(const std::optional<absl::Time>& t) {
  return t ? OrderedJson(formatTime(*t)) : OrderedJson(nullptr);
}

// Absent values become null: an empty error text, a missing time, and status code 0, which the
// dispatcher records when an attempt got no HTTP answer.
OrderedJson recordJson(const DeliveryRecord& r) {
  OrderedJson j;
  j["event_id"] = r.id;
  j["message_id"] = r.messageId;
  j["type"] = r.type;
  j["status"] = r.status;
  j["callback_url"] = r.url;
  j["state"] = r.state;
  j["attempts"] = r.attempts;
  j["last_error"] = r.lastError.empty() ? OrderedJson(nullptr) : OrderedJson(r.lastError);
  j["last_status_code"] = r.lastStatusCode == 0 ? OrderedJson(nullptr) : OrderedJson(r.lastStatusCode);
  j["next_attempt_at"] = timeOrNull(r.nextAttemptAt);
  j["last_attempt_at"] = timeOrNull(r.lastAttemptAt);
  j["dead_at"] = timeOrNull(r.deadAt);
  j["created_at"] = formatTime(r.createdAt);
  return j;
}

}  // namespace

StatusOr<DeliveryState> deliveryStateNamed(const std::string& name) {
  // An empty name falls back to pending; other names must match exactly, including case.
  if (name.empty() || name == "pending") return DeliveryState::kPending;
  if (name == "failing") return DeliveryState::kFailing;
  if (name == "dead") return DeliveryState::kDead;
  return makeError(ErrorKind::kInvalidInput, "state must be pending, failing or dead");
}

StatusOr<OrderedJson> DeliveryAdmin::list(DeliveryState state, const std::string& url,
                                          int64_t limit) {
  StatusOr<std::vector<DeliveryRecord>> rows = deliveries_.list(state, url, limit);
  if (!rows.ok()) return rows.status();
  // A second read that takes neither the state nor the URL, so the counts cover more than the rows
  // listed and may differ slightly from them in time.
  StatusOr<DeliveryCounts> counts = deliveries_.counts();
  if (!counts.ok()) return counts.status();
  OrderedJson out;
  // Created before the loop so that a listing without rows gives [] and not a missing key.
  out["deliveries"] = OrderedJson::array();
  for (const DeliveryRecord& r : *rows) out["deliveries"].push_back(recordJson(r));
  out["counts"] = {{"pending", counts->pending},
                   {"dead", counts->dead},
                   {"oldest_pending_age_seconds", counts->oldestPendingAgeSeconds}};
  return out;
}

StatusOr<ReplayOutcome> DeliveryAdmin::replay(const std::string& eventId,
                                              const std::string& actor) {
  // The callback ignores the count because the event id already says what was replayed. Its result
  // goes back to the store, so a failed audit write is not lost.
  return deliveries_.replay(eventId, [&](Conn& c, int64_t) {
    return audit_.log(c, {.action = "callback_replay",
                          .performedBy = actor,
                          .before = "dead",
                          .after = "pending",
                          .metadata = Json{{"event_id", eventId}}});
  });
}

StatusOr<int64_t> DeliveryAdmin::replayUrl(const std::string& url, const std::string& actor) {
  // The number replayed is known only to the store, which passes it to the callback so that the
  // audit row can hold it.
  return deliveries_.replayUrl(url, [&](Conn& c, int64_t replayed) {
    return audit_.log(c, {.action = "callback_replay_url",
                          .performedBy = actor,
                          .before = "dead",
                          .after = "pending",
                          .metadata = Json{{"callback_url", url}, {"replayed", replayed}}});
  });
}

StatusOr<int64_t> DeliveryAdmin::replayApp(const std::string& appId, const std::string& actor) {
  // Works as replayUrl does, with the application id as the key in the audit metadata.
  return deliveries_.replayApp(appId, [&](Conn& c, int64_t replayed) {
    return audit_.log(c, {.action = "callback_replay_application",
                          .performedBy = actor,
                          .before = "dead",
                          .after = "pending",
                          .metadata = Json{{"application_id", appId}, {"replayed", replayed}}});
  });
}

}  // namespace lw
