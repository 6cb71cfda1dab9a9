// Queue administration over HTTP: the queue listing and item views, and the
// operators' moves, which QueueAdmin makes. Here a request becomes the
// component's arguments (who asks, why, which items) and its typed answer
// becomes a status code and a body.
#include "handlers/queue_admin_handlers.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "auth/audit_actor.h"
#include "core/json.h"
#include "core/limits.h"
#include "core/text.h"
#include "handlers/failure.h"
#include "intake/analysis.h"
#include "ops/worker_record.h"

namespace lw {
namespace {

constexpr char kNotFound[] = "queue item not found";
constexpr char kInFlight[] = "This message is already being sent and cannot be safely canceled.";
constexpr char kStatusChanged[] = "queue item status changed; reload and try again";
constexpr char kDefaultActor[] = "ferndesk";
// The deepest page of the queue listing.
constexpr int64_t kMaxQueueOffset = 1000000;

void writeError(HttpResponse& w, int status, const std::string& text) {
  writeJson(w, status, Json{{"error", text}});
}

// 404 for a missing item, writeFailure for any other lookup error.
void writeLookupError(HttpResponse& w, const Status& s) {
  if (isKind(s, ErrorKind::kNotFound)) {
    writeError(w, 404, kNotFound);
  } else {
    writeFailure(w, "queue item", s);
  }
}

// The answer to each way a move of one item can end.
void writeMove(HttpResponse& w, const std::string& id, const StatusOr<QueueMoveResult>& result) {
  if (!result.ok()) return writeFailure(w, "queue admin", result.status());
  switch (result->outcome) {
    case QueueMoveOutcome::kDone:
      return writeJson(w, 200, Json{{"id", id}, {"status", result->status}});
    case QueueMoveOutcome::kNotFound:
      return writeError(w, 404, kNotFound);
    case QueueMoveOutcome::kInFlight:
      return writeError(w, 409, kInFlight);
    case QueueMoveOutcome::kNotAllowed:
      return writeError(w, 400, result->refusal);
    case QueueMoveOutcome::kRefusedBySafetyCheck:
      return writeJson(w, 400, Json{{"error", result->refusal}, {"skip_reason", result->skipCode}});
    case QueueMoveOutcome::kChanged:
      return writeError(w, 409, kStatusChanged);
  }
}

// The body's performed_by, else the actor headers, else the default. It
// goes into VARCHAR(128) columns (performed_by, last_manual_action_by): a
// longer one is refused, not cut.
StatusOr<std::string> actorOf(const HttpRequest& r, const Json& body = Json::object()) {
  // With an application's key the row names the application and the key's
  // prefix, whatever the request calls itself.
  std::string actor = auditActor(
      r.caller,
      firstNonEmpty({stringAny(body.value("performed_by", Json())), r.header("X-Lark-Wire-Actor"),
                     r.header("X-Actor")}),
      kDefaultActor);
  if (Status tooLong = checkMaxCharacters("actor", actor, 128); !tooLong.ok()) return tooLong;
  return actor;
}

// Who asks and why: the actor as actorOf finds it, the body's reason or
// `defaultReason`.
StatusOr<OperatorNote> noteOf(const HttpRequest& r, const Json& body,
                              std::string_view defaultReason) {
  StatusOr<std::string> actor = actorOf(r, body);
  if (!actor.ok()) return actor.status();
  std::string reason = firstNonEmpty({stringAny(body.value("reason", Json())), defaultReason});
  if (Status tooLong = checkTextColumn("reason", reason); !tooLong.ok()) return tooLong;
  return OperatorNote{.actor = *std::move(actor), .reason = std::move(reason)};
}

// A cancel's body is optional, and one that does not decode is ignored.
Json optionalCancelBody(const HttpRequest& r) {
  if (r.header("Content-Length") == "0" || r.body.empty()) return Json::object();
  StatusOr<Json> decoded =
      readJson(r, {{"reason", JsonType::kString}, {"performed_by", JsonType::kString}});
  return decoded.ok() ? *std::move(decoded) : Json::object();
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

// The query's `key` as an RFC 3339 time into `bound`; absent leaves it.
Status readTimeBound(const QueryPairs& query, const char* key, std::optional<absl::Time>* bound) {
  std::string text(trimSpace(queryFirst(query, key)));
  if (text.empty()) return absl::OkStatus();
  absl::Time t;
  std::string err;
  if (!absl::ParseTime(absl::RFC3339_full, text, &t, &err)) {
    return absl::InvalidArgumentError(std::string(key) + " must be an RFC 3339 time");
  }
  *bound = t;
  return absl::OkStatus();
}

// The queue listing's filter from the query: status, phone, since, until,
// limit and offset.
StatusOr<QueueFilter> queueFilterOf(const HttpRequest& r) {
  QueryPairs query;
  parseQuery(r.rawQuery, &query);
  QueueFilter filter{.status = std::string(trimSpace(queryFirst(query, "status"))),
                     .limit = boundedLimit(r, 200, 1000)};
  if (std::string phone(trimSpace(queryFirst(query, "phone"))); !phone.empty()) {
    StatusOr<std::string> normalized = normalizePhone(phone);
    if (!normalized.ok()) return normalized.status();
    filter.phone = *normalized;
  }
  if (Status s = readTimeBound(query, "since", &filter.since); !s.ok()) return s;
  if (Status s = readTimeBound(query, "until", &filter.until); !s.ok()) return s;
  // A missing or unreadable offset is 0; a huge one is cut to keep the
  // database from walking the whole table.
  if (absl::SimpleAtoi(queryFirst(query, "offset"), &filter.offset)) {
    filter.offset = std::clamp<int64_t>(filter.offset, 0, kMaxQueueOffset);
  }
  return filter;
}

}  // namespace

void QueueAdminHandlers::handleListQueue(const HttpRequest& r, HttpResponse& w) {
  StatusOr<QueueFilter> filter = queueFilterOf(r);
  if (!filter.ok()) return writeError(w, 400, errorText(filter.status()));
  StatusOr<Json> items = listings_.queueItems(*filter);
  if (!items.ok()) return writeFailure(w, "queue admin", items.status());
  writeJson(w, 200, sortedObject({{"items", OrderedJson(*items)}, {"worker", worker_.record()}}));
}

void QueueAdminHandlers::handleGetQueueItem(const HttpRequest& r, HttpResponse& w,
                                            const std::string& id) {
  StatusOr<Json> item = listings_.queueItem(id);
  if (!item.ok()) return writeLookupError(w, item.status());
  writeJson(w, 200, Json{{"item", *item}});
}

void QueueAdminHandlers::handleQueueItemActions(const HttpRequest& r, HttpResponse& w,
                                                const std::string& id) {
  StatusOr<Json> items = listings_.queueActions(id, boundedLimit(r, 200, 1000));
  if (!items.ok()) return writeLookupError(w, items.status());
  writeJson(w, 200, Json{{"items", *items}});
}

void QueueAdminHandlers::handleDeleteQueueItem(const HttpRequest& r, HttpResponse& w,
                                               const std::string& id) {
  StatusOr<OperatorNote> note = noteOf(r, optionalCancelBody(r), "manual queue cancellation");
  if (!note.ok()) return writeError(w, 400, errorText(note.status()));
  writeMove(w, id, admin_.cancel(id, *note));
}

void QueueAdminHandlers::handleRetryQueueItem(const HttpRequest& r, HttpResponse& w,
                                              const std::string& id) {
  StatusOr<std::string> actor = actorOf(r);
  if (!actor.ok()) return writeError(w, 400, errorText(actor.status()));
  writeMove(w, id, admin_.retry(id, *actor));
}

void QueueAdminHandlers::handleMarkPendingRetry(const HttpRequest& r, HttpResponse& w,
                                                const std::string& id) {
  StatusOr<std::string> actor = actorOf(r);
  if (!actor.ok()) return writeError(w, 400, errorText(actor.status()));
  writeMove(w, id, admin_.markPendingRetry(id, *actor));
}

void QueueAdminHandlers::handleRetryStuck(const HttpRequest& r, HttpResponse& w) {
  StatusOr<std::string> actor = actorOf(r);
  if (!actor.ok()) return writeError(w, 400, errorText(actor.status()));
  StatusOr<RetryStuckCounts> counts = admin_.retryStuck(*actor);
  if (!counts.ok()) return writeFailure(w, "queue admin", counts.status());
  writeJson(w, 200, retryStuckJson(*counts));
}

void QueueAdminHandlers::handleClearQueue(const HttpRequest& r, HttpResponse& w) {
  // terminal_only is accepted and has no effect: the ids alone decide.
  StatusOr<Json> body = readJson(r, {{"ids", JsonType::kAny},
                                     {"reason", JsonType::kString},
                                     {"performed_by", JsonType::kString},
                                     {"terminal_only", JsonType::kBool}});
  if (!body.ok()) return writeError(w, 400, errorText(body.status()));
  StatusOr<std::vector<std::string>> ids = clearIds(*body);
  if (!ids.ok()) return writeError(w, 400, errorText(ids.status()));
  StatusOr<OperatorNote> note = noteOf(r, *body, "manual queue clear");
  if (!note.ok()) return writeError(w, 400, errorText(note.status()));
  StatusOr<int64_t> deleted = admin_.clear(*ids, *note);
  if (!deleted.ok()) return writeFailure(w, "queue admin", deleted.status());
  writeJson(w, 200, Json{{"deleted", *deleted}});
}

}  // namespace lw
