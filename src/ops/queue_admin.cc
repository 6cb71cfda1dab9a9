// Queue administration: list, show, cancel, retry, mark pending retry,
// retry all stuck, and clear. Every change leaves an audit row.
//
// Each change of one item tests the item's status and then updates the row
// only if it still has that status, so a row the worker claimed in between
// (or another operator changed) is never overwritten.
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/app.h"
#include "core/text.h"
#include "ops/queue_record.h"
#include "ops/record_fields.h"
#include "ops/worker_record.h"

namespace lw {
namespace {

constexpr char kStatusChanged[] = "queue item status changed; reload and try again";
constexpr char kDefaultActor[] = "ferndesk";
// How many stuck items one bulk retry looks at, oldest first.
constexpr int64_t kRetryStuckBatch = 1000;

void writeError(HttpResponse& w, int status, const std::string& text) {
  writeJson(w, status, Json{{"error", text}});
}

// 404 for a missing item, 500 for any other lookup error.
void writeLookupError(HttpResponse& w, const Status& s) {
  if (isKind(s, ErrorKind::kNotFound)) {
    writeError(w, 404, "queue item not found");
  } else {
    writeError(w, 500, errorText(s));
  }
}

std::string actorFromRequest(const HttpRequest& r) {
  std::string actor = firstNonEmpty({r.header("X-Lark-Wire-Actor"), r.header("X-Actor")});
  return actor.empty() ? kDefaultActor : actor;
}

// Runs `sql`, whose last two parameters name the row by id and by the status
// the caller tested, and reports whether a row changed. The test hook runs
// first, standing in for whatever may change the row in between.
StatusOr<bool> updateIfStatus(App& app, const std::string& sql, SqlParams params,
                              const std::string& id, const std::string& status) {
  if (app.queueAdminBeforeUpdateHook) app.queueAdminBeforeUpdateHook(id);
  params.push_back(id);
  params.push_back(status);
  StatusOr<uint64_t> changed = app.db().exec(sql, params);
  if (!changed.ok()) return changed.status();
  return *changed > 0;
}

// The message goes back to pending_retry without its Twilio SID: the claim
// skips messages that already carry one. Errors are ignored.
void resetMessageForRetry(App& app, const std::string& messageId) {
  (void)app.db().exec(
      "UPDATE sms_messages SET status = 'pending_retry', twilio_message_sid = NULL, "
      "error_code = NULL, error_message = NULL, updated_at = UTC_TIMESTAMP(6) WHERE id = ?",
      {messageId});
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

// What differs between the single retry and mark pending retry.
struct ManualRetry {
  const char* action;         // last_manual_action and audit action
  const char* auditReason;
  bool (*allowed)(std::string_view status);
  const char* refusal;        // 400 text for other statuses
  bool safetyCheck;
  const char* setColumns;     // columns set besides the common ones
};

constexpr ManualRetry kRetry = {
    "retry", "manual retry requested", isRetryableByOperator,
    "Only stuck, failed, or pending retry messages can be manually retried.", true,
    "last_error = NULL, manual_retry_count = manual_retry_count + 1, "};

constexpr ManualRetry kMarkPendingRetry = {
    "mark_pending_retry", "manual pending retry", isMarkable,
    "Only stuck or failed messages can be marked pending retry.", false, ""};

std::string requeueSql(const char* extraColumns) {
  return absl::StrCat(
      "UPDATE sms_queue SET status = 'pending_retry', next_attempt_at = UTC_TIMESTAMP(6), "
      "processing_at = NULL, stuck_reason = NULL, ",
      extraColumns,
      "last_manual_action = ?, last_manual_action_by = ?, "
      "last_manual_action_at = UTC_TIMESTAMP(6) WHERE id = ? AND status = ?");
}

void manualRetry(App& app, const HttpRequest& r, HttpResponse& w, const std::string& id,
                 const ManualRetry& how) {
  std::string actor = actorFromRequest(r);
  StatusOr<QueueItem> item = queueItemForRetry(app.db(), id);
  if (!item.ok()) return writeLookupError(w, item.status());
  if (!how.allowed(item->status)) return writeError(w, 400, how.refusal);
  if (how.safetyCheck) {
    RetrySafetyResult safety = app.retrySafety(*item);
    if (!safety.reason.empty()) {
      writeJson(w, 400, Json{{"error", safety.reason}, {"skip_reason", safety.code}});
      return;
    }
  }
  StatusOr<bool> changed = updateIfStatus(app, requeueSql(how.setColumns),
                                          {std::string(how.action), actor}, id, item->status);
  if (!changed.ok()) return writeError(w, 500, errorText(changed.status()));
  if (!*changed) return writeError(w, 409, kStatusChanged);
  resetMessageForRetry(app, item->messageId);
  app.logQueueAction(id, how.action, actor, how.auditReason, item->status, "pending_retry",
                     nullptr);
  app.wake();
  writeJson(w, 200, Json{{"id", id}, {"status", "pending_retry"}});
}

// The ids of a clear request: absent, null or a list of strings.
StatusOr<std::vector<std::string>> clearIDs(const Json& body) {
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

void App::handleListQueue(const HttpRequest& r, HttpResponse& w) {
  int64_t limit = boundedLimit(r, 200, 1000);
  QueryPairs query;
  parseQuery(r.rawQuery, &query);
  std::string status(trimSpace(queryFirst(query, "status")));
  static const std::string select =
      absl::StrCat("SELECT ", selectList(kQueueRecordFields), " FROM sms_queue ");
  static const std::string all = absl::StrCat(select, "ORDER BY created_at DESC LIMIT ?");
  static const std::string byStatus =
      absl::StrCat(select, "WHERE status = ? ORDER BY created_at DESC LIMIT ?");
  StatusOr<SqlResult> result = status.empty() ? db().query(all, {limit})
                                              : db().query(byStatus, {status, limit});
  if (!result.ok()) return writeError(w, 500, errorText(result.status()));
  writeJson(w, 200,
            sortedObject({{"items", OrderedJson(recordsFromResult(kQueueRecordFields, *result))},
                          {"worker", workerStatusRecord(workerStatus())}}));
}

void App::handleGetQueueItem(const HttpRequest& r, HttpResponse& w, const std::string& id) {
  StatusOr<Json> item = getQueueItem(db(), id);
  if (!item.ok()) return writeLookupError(w, item.status());
  writeJson(w, 200, Json{{"item", *item}});
}

void App::handleDeleteQueueItem(const HttpRequest& r, HttpResponse& w, const std::string& id) {
  // The body is optional, and one that does not decode is ignored.
  Json body = Json::object();
  if (r.header("Content-Length") != "0" && !r.body.empty()) {
    StatusOr<Json> decoded =
        readJson(r, {{"reason", JsonType::kString}, {"performed_by", JsonType::kString}});
    if (decoded.ok()) body = *std::move(decoded);
  }
  std::string actor = firstNonEmpty({stringAny(body.value("performed_by", Json())),
                                     actorFromRequest(r)});
  StatusOr<Json> item = getQueueItem(db(), id);
  if (!item.ok()) return writeLookupError(w, item.status());
  std::string before = stringAny((*item)["status"]);
  if (isInFlight(before)) {
    return writeError(w, 409,
                      "This message is already being sent and cannot be safely canceled.");
  }
  if (!isCancellable(before)) {
    return writeError(
        w, 400, "Only queued, pending retry, stuck, or failed queue items can be canceled.");
  }
  std::string reason =
      firstNonEmpty({stringAny(body.value("reason", Json())), "manual queue cancellation"});
  StatusOr<bool> changed = updateIfStatus(
      *this,
      "UPDATE sms_queue SET status = 'canceled', canceled_at = UTC_TIMESTAMP(6), "
      "cancel_reason = ?, last_manual_action = 'cancel', last_manual_action_by = ?, "
      "last_manual_action_at = UTC_TIMESTAMP(6), processing_at = NULL "
      "WHERE id = ? AND status = ?",
      {reason, actor}, id, before);
  if (!changed.ok()) return writeError(w, 500, errorText(changed.status()));
  if (!*changed) return writeError(w, 409, kStatusChanged);
  (void)db().exec(
      "UPDATE sms_messages SET status = 'canceled', updated_at = UTC_TIMESTAMP(6) "
      "WHERE queue_id = ?",
      {id});
  finalizePendingConsentForQueue(id, "canceled");
  logQueueAction(id, "cancel", actor, reason, before, "canceled", nullptr);
  writeJson(w, 200, Json{{"id", id}, {"status", "canceled"}});
}

void App::handleRetryQueueItem(const HttpRequest& r, HttpResponse& w, const std::string& id) {
  manualRetry(*this, r, w, id, kRetry);
}

void App::handleMarkPendingRetry(const HttpRequest& r, HttpResponse& w, const std::string& id) {
  manualRetry(*this, r, w, id, kMarkPendingRetry);
}

void App::handleRetryStuck(const HttpRequest& r, HttpResponse& w) {
  std::string actor = actorFromRequest(r);
  StatusOr<SqlResult> stuck = db().query(
      "SELECT id FROM sms_queue WHERE status = 'stuck' ORDER BY created_at ASC LIMIT ?",
      {kRetryStuckBatch});
  if (!stuck.ok()) return writeError(w, 500, errorText(stuck.status()));
  Json counters = Json::object();
  for (const char* name :
       {"total_stuck_seen", "marked_pending_retry", "skipped_opted_out", "skipped_cap_limit",
        "skipped_policy_error", "skipped_invalid_content", "skipped_hard_twilio_error",
        "failed_to_update"}) {
    counters[name] = int64_t{0};
  }
  auto bump = [&counters](const char* name) {
    counters[name] = counters[name].get<int64_t>() + 1;
  };
  static const std::string update = requeueSql(
      "manual_retry_count = manual_retry_count + 1, ");
  for (const SqlRow& row : stuck->rows) {
    if (row.isNull(0)) {
      bump("failed_to_update");
      continue;
    }
    std::string id = row.str(0);
    bump("total_stuck_seen");
    StatusOr<QueueItem> item = queueItemForRetry(db(), id);
    if (!item.ok()) {
      bump("failed_to_update");
      continue;
    }
    RetrySafetyResult safety = retrySafety(*item);
    if (!safety.reason.empty()) {
      incrementRetrySkip(counters, safety.code);
      continue;
    }
    // Tested against "stuck", not the status just read: only stuck items
    // belong to this call.
    StatusOr<bool> changed =
        updateIfStatus(*this, update, {std::string("retry_all_stuck"), actor}, id, "stuck");
    if (!changed.ok() || !*changed) {
      bump("failed_to_update");
      continue;
    }
    resetMessageForRetry(*this, item->messageId);
    logQueueAction(id, "retry_all_stuck", actor, "safe stuck item marked pending retry",
                   "stuck", "pending_retry", nullptr);
    bump("marked_pending_retry");
  }
  logQueueAction("", "retry_all_stuck", actor, "bulk retry stuck", "", "", counters);
  wake();
  writeJson(w, 200, counters);
}

void App::handleClearQueue(const HttpRequest& r, HttpResponse& w) {
  StatusOr<Json> body = readJson(r, {{"ids", JsonType::kAny},
                                     {"reason", JsonType::kString},
                                     {"performed_by", JsonType::kString},
                                     {"terminal_only", JsonType::kBool}});
  if (!body.ok()) return writeError(w, 400, errorText(body.status()));
  StatusOr<std::vector<std::string>> ids = clearIDs(*body);
  if (!ids.ok()) return writeError(w, 400, errorText(ids.status()));
  std::string actor =
      firstNonEmpty({stringAny(body->value("performed_by", Json())), actorFromRequest(r)});
  std::string reason =
      firstNonEmpty({stringAny(body->value("reason", Json())), "manual queue clear"});
  // terminal_only is accepted and has no effect: the ids alone decide.

  int64_t deleted = 0;
  if (ids->empty()) {
    static const std::string sql = absl::StrCat(
        "UPDATE sms_queue SET status = 'deleted', deleted_at = UTC_TIMESTAMP(6), "
        "last_manual_action = 'clear_terminal', last_manual_action_by = ?, "
        "last_manual_action_at = UTC_TIMESTAMP(6), cancel_reason = ? WHERE status IN (",
        std::string(kClearedWithoutListSql), ")");
    StatusOr<uint64_t> changed = db().exec(sql, {actor, reason});
    if (!changed.ok()) return writeError(w, 500, errorText(changed.status()));
    deleted = static_cast<int64_t>(*changed);
    logQueueAction("", "clear_terminal", actor, reason, "", "deleted",
                   Json{{"count", deleted}});
  } else {
    for (const std::string& id : *ids) {
      StatusOr<Json> item = getQueueItem(db(), id);
      if (!item.ok()) continue;
      std::string before = stringAny((*item)["status"]);
      if (isInFlight(before)) continue;
      StatusOr<bool> changed = updateIfStatus(
          *this,
          "UPDATE sms_queue SET status = 'deleted', deleted_at = UTC_TIMESTAMP(6), "
          "last_manual_action = 'delete', last_manual_action_by = ?, "
          "last_manual_action_at = UTC_TIMESTAMP(6), cancel_reason = ? "
          "WHERE id = ? AND status = ?",
          {actor, reason}, id, before);
      if (!changed.ok() || !*changed) continue;
      finalizePendingConsentForQueue(id, "deleted");
      logQueueAction(id, "delete", actor, reason, before, "deleted", nullptr);
      ++deleted;
    }
  }
  writeJson(w, 200, Json{{"deleted", deleted}});
}

}  // namespace lw
