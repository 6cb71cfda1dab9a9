// Queue administration: list, show, cancel, retry, mark pending retry,
// retry all stuck, and clear. Every change leaves an audit row.
//
// Each change of one item reads the item's status, tests it, and asks the
// queue store to move the item only if it still has that status, so a row
// the worker claimed in between (or another operator changed) is never
// overwritten.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "core/json.h"
#include "core/limits.h"
#include "core/text.h"
#include "handlers/failure.h"
#include "handlers/ops_handlers.h"
#include "intake/analysis.h"
#include "ops/worker_record.h"

namespace lw {
namespace {

constexpr char kStatusChanged[] = "queue item status changed; reload and try again";
constexpr char kDefaultActor[] = "ferndesk";
// How many stuck items one bulk retry looks at, oldest first.
constexpr int64_t kRetryStuckBatch = 1000;
// The deepest page of the queue listing.
constexpr int64_t kMaxQueueOffset = 1000000;

void writeError(HttpResponse& w, int status, const std::string& text) {
  writeJson(w, status, Json{{"error", text}});
}

// 404 for a missing item, writeFailure for any other lookup error.
void writeLookupError(HttpResponse& w, const Status& s) {
  if (isKind(s, ErrorKind::kNotFound)) {
    writeError(w, 404, "queue item not found");
  } else {
    writeFailure(w, "queue item", s);
  }
}

std::string actorFromRequest(const HttpRequest& r) {
  std::string actor = firstNonEmpty({r.header("X-Lark-Wire-Actor"), r.header("X-Actor")});
  return actor.empty() ? kDefaultActor : actor;
}

// The actor goes into VARCHAR(128) columns (performed_by,
// last_manual_action_by); a longer one is refused, not cut.
Status checkActor(const std::string& actor) {
  return checkMaxCharacters("actor", actor, 128);
}

// The refusal codes of the pre-send check, tallied by the bulk retry.
void incrementRetrySkip(Json& counters, const std::string& code) {
  const char* counter = "failed_to_update";
  if (code == "opted_out" || code == "manual_sms_opt_out" || code == "not_opted_in" ||
      code == "pending_opt_out") {
    counter = "skipped_opted_out";
  } else if (code == "cap_limit") {
    counter = "skipped_cap_limit";
  } else if (code == "invalid_content") {
    counter = "skipped_invalid_content";
  } else if (code == "hard_twilio_error") {
    counter = "skipped_hard_twilio_error";
  } else if (code == "policy_error") {
    counter = "skipped_policy_error";
  }
  counters[counter] = counters[counter].get<int64_t>() + 1;
}

// The ids of a clear request: absent, null or a list of strings.
StatusOr<std::vector<std::string>> clearIds(const Json& body) {
  std::vector<std::string> ids;
  if (!body.contains("ids")) return ids;
  const Json& list = body["ids"];
  bool ok = list.is_array();
  for (size_t i = 0; ok && i < list.size(); ++i) {
    ok = list[i].is_string();
    if (ok) ids.push_back(list[i].get<std::string>());
  }
  if (!ok) {
    return absl::InvalidArgumentError(absl::StrCat(
        "json: cannot unmarshal ", list.is_array() ? "non-string element" : list.type_name(),
        " into field \"ids\" of type []string"));
  }
  return ids;
}

}  // namespace

struct OpsHandlers::ManualRetry {
  const char* action;  // last_manual_action and audit action
  const char* auditReason;
  bool (*allowed)(std::string_view status);
  const char* refusal;  // 400 text for other statuses
  bool safetyCheck;
  bool clearLastError;
  bool countManualRetry;
};

namespace {

constexpr OpsHandlers::ManualRetry kRetry = {
    .action = "retry",
    .auditReason = "manual retry requested",
    .allowed = isRetryableByOperator,
    .refusal = "Only stuck, failed, or pending retry messages can be manually retried.",
    .safetyCheck = true,
    .clearLastError = true,
    .countManualRetry = true};

constexpr OpsHandlers::ManualRetry kMarkPendingRetry = {
    .action = "mark_pending_retry",
    .auditReason = "manual pending retry",
    .allowed = isMarkable,
    .refusal = "Only stuck or failed messages can be marked pending retry.",
    .safetyCheck = false,
    .clearLastError = false,
    .countManualRetry = false};

}  // namespace

void OpsHandlers::manualRetry(const HttpRequest& r, HttpResponse& w, const std::string& id,
                              const ManualRetry& how) {
  const std::string actor = actorFromRequest(r);
  if (Status tooLong = checkActor(actor); !tooLong.ok()) {
    return writeError(w, 400, errorText(tooLong));
  }
  StatusOr<QueueItem> item = queue_.loadItem(id);
  if (!item.ok()) return writeLookupError(w, item.status());
  if (!how.allowed(item->status)) return writeError(w, 400, how.refusal);
  if (how.safetyCheck) {
    RetrySafetyResult safety = check_.check(*item);
    if (!safety.reason.empty()) {
      writeJson(w, 400, Json{{"error", safety.reason}, {"skip_reason", safety.code}});
      return;
    }
  }
  StatusOr<bool> moved =
      queue_.requeueByOperator(*item, item->status,
                               {.action = how.action,
                                .actor = actor,
                                .clearLastError = how.clearLastError,
                                .countManualRetry = how.countManualRetry},
                               [&](Conn& c) {
                                 return audit_.log(c, {.queueId = id,
                                                       .action = how.action,
                                                       .performedBy = actor,
                                                       .reason = how.auditReason,
                                                       .before = item->status,
                                                       .after = std::string(kQueuePendingRetry)});
                               });
  if (!moved.ok()) return writeFailure(w, "queue admin", moved.status());
  if (!*moved) return writeError(w, 409, kStatusChanged);
  worker_.wake();
  writeJson(w, 200, Json{{"id", id}, {"status", kQueuePendingRetry}});
}

void OpsHandlers::handleListQueue(const HttpRequest& r, HttpResponse& w) {
  const int64_t limit = boundedLimit(r, 200, 1000);
  QueryPairs query;
  parseQuery(r.rawQuery, &query);
  QueueFilter filter{.status = std::string(trimSpace(queryFirst(query, "status"))),
                     .limit = limit};
  if (std::string phone(trimSpace(queryFirst(query, "phone"))); !phone.empty()) {
    StatusOr<std::string> normalized = normalizePhone(phone);
    if (!normalized.ok()) return writeError(w, 400, errorText(normalized.status()));
    filter.phone = *normalized;
  }
  for (auto [key, bound] : {std::pair{"since", &filter.since}, std::pair{"until", &filter.until}}) {
    std::string text(trimSpace(queryFirst(query, key)));
    if (text.empty()) continue;
    absl::Time t;
    std::string err;
    if (!absl::ParseTime(absl::RFC3339_full, text, &t, &err)) {
      return writeError(w, 400, std::string(key) + " must be an RFC 3339 time");
    }
    *bound = t;
  }
  // A missing or unreadable offset is 0; a huge one is cut to keep the
  // database from walking the whole table.
  if (absl::SimpleAtoi(queryFirst(query, "offset"), &filter.offset)) {
    filter.offset = std::clamp<int64_t>(filter.offset, 0, kMaxQueueOffset);
  }
  StatusOr<Json> items = listings_.queueItems(filter);
  if (!items.ok()) return writeFailure(w, "queue admin", items.status());
  writeJson(w, 200,
            sortedObject({{"items", OrderedJson(*items)},
                          {"worker", workerStatusRecord(worker_.status(), lease_.status())}}));
}

void OpsHandlers::handleGetQueueItem(const HttpRequest& r, HttpResponse& w, const std::string& id) {
  StatusOr<Json> item = listings_.queueItem(id);
  if (!item.ok()) return writeLookupError(w, item.status());
  writeJson(w, 200, Json{{"item", *item}});
}

void OpsHandlers::handleQueueItemActions(const HttpRequest& r, HttpResponse& w,
                                         const std::string& id) {
  StatusOr<Json> items = listings_.queueActions(id, boundedLimit(r, 200, 1000));
  if (!items.ok()) return writeLookupError(w, items.status());
  writeJson(w, 200, Json{{"items", *items}});
}

void OpsHandlers::handleDeleteQueueItem(const HttpRequest& r, HttpResponse& w,
                                        const std::string& id) {
  // The body is optional, and one that does not decode is ignored.
  Json body = Json::object();
  if (r.header("Content-Length") != "0" && !r.body.empty()) {
    StatusOr<Json> decoded =
        readJson(r, {{"reason", JsonType::kString}, {"performed_by", JsonType::kString}});
    if (decoded.ok()) body = *std::move(decoded);
  }
  const std::string actor =
      firstNonEmpty({stringAny(body.value("performed_by", Json())), actorFromRequest(r)});
  if (Status tooLong = checkActor(actor); !tooLong.ok()) {
    return writeError(w, 400, errorText(tooLong));
  }
  const std::string reason =
      firstNonEmpty({stringAny(body.value("reason", Json())), "manual queue cancellation"});
  if (Status tooLong = checkTextColumn("reason", reason); !tooLong.ok()) {
    return writeError(w, 400, errorText(tooLong));
  }
  StatusOr<QueueItem> item = queue_.loadItem(id);
  if (!item.ok()) return writeLookupError(w, item.status());
  const std::string before = item->status;
  if (isInFlight(before)) {
    return writeError(w, 409, "This message is already being sent and cannot be safely canceled.");
  }
  if (!isCancellable(before)) {
    return writeError(w, 400,
                      "Only queued, pending retry, stuck, or failed queue items can be canceled.");
  }
  // The cancel, the consent change it settles and both audit rows are one
  // transaction.
  std::vector<ConsentWrite> written;
  StatusOr<bool> moved = queue_.cancel(id, before, reason, actor, [&](Conn& c) -> Status {
    written.clear();
    if (Status s = finalizer_.finalizeIn(c, id, std::string(kQueueCanceled), &written); !s.ok()) {
      return s;
    }
    return audit_.log(c, {.queueId = id,
                          .action = "cancel",
                          .performedBy = actor,
                          .reason = reason,
                          .before = before,
                          .after = std::string(kQueueCanceled)});
  });
  if (!moved.ok()) return writeFailure(w, "queue admin", moved.status());
  if (!*moved) return writeError(w, 409, kStatusChanged);
  finalizer_.mirror(written);
  writeJson(w, 200, Json{{"id", id}, {"status", kQueueCanceled}});
}

void OpsHandlers::handleRetryQueueItem(const HttpRequest& r, HttpResponse& w,
                                       const std::string& id) {
  manualRetry(r, w, id, kRetry);
}

void OpsHandlers::handleMarkPendingRetry(const HttpRequest& r, HttpResponse& w,
                                         const std::string& id) {
  manualRetry(r, w, id, kMarkPendingRetry);
}

void OpsHandlers::handleRetryStuck(const HttpRequest& r, HttpResponse& w) {
  const std::string actor = actorFromRequest(r);
  if (Status tooLong = checkActor(actor); !tooLong.ok()) {
    return writeError(w, 400, errorText(tooLong));
  }
  StatusOr<std::vector<std::string>> stuck = queue_.stuckIds(kRetryStuckBatch);
  if (!stuck.ok()) return writeFailure(w, "queue admin", stuck.status());
  Json counters = Json::object();
  for (const char* name : {"total_stuck_seen", "marked_pending_retry", "skipped_opted_out",
                           "skipped_cap_limit", "skipped_policy_error", "skipped_invalid_content",
                           "skipped_hard_twilio_error", "failed_to_update"}) {
    counters[name] = int64_t{0};
  }
  auto bump = [&counters](const char* name) { counters[name] = counters[name].get<int64_t>() + 1; };
  for (const std::string& id : *stuck) {
    bump("total_stuck_seen");
    StatusOr<QueueItem> item = queue_.loadItem(id);
    if (!item.ok()) {
      bump("failed_to_update");
      continue;
    }
    RetrySafetyResult safety = check_.check(*item);
    if (!safety.reason.empty()) {
      incrementRetrySkip(counters, safety.code);
      continue;
    }
    // Tested against "stuck", not the status just read: only stuck items
    // belong to this call.
    StatusOr<bool> moved = queue_.requeueByOperator(
        *item, kQueueStuck, {.action = "retry_all_stuck", .actor = actor, .countManualRetry = true},
        [&](Conn& c) {
          return audit_.log(c, {.queueId = id,
                                .action = "retry_all_stuck",
                                .performedBy = actor,
                                .reason = "safe stuck item marked pending retry",
                                .before = std::string(kQueueStuck),
                                .after = std::string(kQueuePendingRetry)});
        });
    if (!moved.ok() || !*moved) {
      bump("failed_to_update");
      continue;
    }
    bump("marked_pending_retry");
  }
  audit_.log({.action = "retry_all_stuck",
              .performedBy = actor,
              .reason = "bulk retry stuck",
              .metadata = counters});
  worker_.wake();
  writeJson(w, 200, counters);
}

void OpsHandlers::handleClearQueue(const HttpRequest& r, HttpResponse& w) {
  StatusOr<Json> body = readJson(r, {{"ids", JsonType::kAny},
                                     {"reason", JsonType::kString},
                                     {"performed_by", JsonType::kString},
                                     {"terminal_only", JsonType::kBool}});
  if (!body.ok()) return writeError(w, 400, errorText(body.status()));
  StatusOr<std::vector<std::string>> ids = clearIds(*body);
  if (!ids.ok()) return writeError(w, 400, errorText(ids.status()));
  const std::string actor =
      firstNonEmpty({stringAny(body->value("performed_by", Json())), actorFromRequest(r)});
  if (Status tooLong = checkActor(actor); !tooLong.ok()) {
    return writeError(w, 400, errorText(tooLong));
  }
  const std::string reason =
      firstNonEmpty({stringAny(body->value("reason", Json())), "manual queue clear"});
  if (Status tooLong = checkTextColumn("reason", reason); !tooLong.ok()) {
    return writeError(w, 400, errorText(tooLong));
  }
  // terminal_only is accepted and has no effect: the ids alone decide.

  int64_t deleted = 0;
  std::vector<ConsentWrite> written;
  if (ids->empty()) {
    std::vector<std::string> kept;
    StatusOr<int64_t> cleared = queue_.clearFinished(
        reason, actor,
        [&](Conn& c, const std::vector<std::string>& pending) {
          written.clear();  // a transaction retried after a deadlock starts over
          StatusOr<std::vector<std::string>> unsettled =
              finalizer_.finalizeEach(c, pending, std::string(kQueueDeleted), &written);
          if (unsettled.ok()) kept = *unsettled;
          return unsettled;
        },
        [&](Conn& c, int64_t count) {
          Json metadata = Json{{"count", count}};
          // Items whose consent change could not be written stay queued
          // as they were, and the trail names them.
          if (!kept.empty()) metadata["kept_pending_consent"] = kept;
          return audit_.log(c, {.action = "clear_terminal",
                                .performedBy = actor,
                                .reason = reason,
                                .after = std::string(kQueueDeleted),
                                .metadata = metadata});
        });
    if (!cleared.ok()) return writeFailure(w, "queue admin", cleared.status());
    deleted = *cleared;
  } else {
    for (const std::string& id : *ids) {
      StatusOr<QueueItem> item = queue_.loadItem(id);
      if (!item.ok()) continue;
      const std::string before = item->status;
      if (isInFlight(before)) continue;
      const size_t mirrored = written.size();
      // The delete, the consent change it settles and both audit rows are
      // one transaction: an item whose change cannot be written is not
      // deleted.
      StatusOr<bool> moved = queue_.deleteItem(id, before, reason, actor, [&](Conn& c) -> Status {
        written.resize(mirrored);
        if (Status s = finalizer_.finalizeIn(c, id, std::string(kQueueDeleted), &written);
            !s.ok()) {
          return s;
        }
        return audit_.log(c, {.queueId = id,
                              .action = "delete",
                              .performedBy = actor,
                              .reason = reason,
                              .before = before,
                              .after = std::string(kQueueDeleted)});
      });
      if (!moved.ok() || !*moved) {
        written.resize(mirrored);
        continue;
      }
      ++deleted;
    }
  }
  finalizer_.mirror(written);
  writeJson(w, 200, Json{{"deleted", deleted}});
}

}  // namespace lw
