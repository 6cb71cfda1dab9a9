/*
 * Moves outgoing texts through sms_queue and sms_messages, changing a queue row and its message
 * row in one transaction where both must agree. Intake inserts the pair; a claim locks one due
 * row, sets it to "sending" and stamps it with a fresh token. The outcome of that attempt goes
 * through settleAttempt, which reads the row again under lock and changes it only while the token
 * and status still fit. Delivery callbacks find their rows by Twilio SID and move them forward
 * only. Operator changes name the status they expect, so a row that has moved meanwhile is left
 * alone.
 */
#include "storage/queue_store.h"

#include <algorithm>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/json.h"
#include "core/log.h"
#include "storage/application_tables.h"
#include "storage/schedule_columns.h"
#include "core/log_context.h"
#include "storage/status_order.h"
#include "storage/worker_lease_store.h"

namespace lw {
namespace {

// An absent time is bound as SQL NULL; for next_attempt_at the insert's COALESCE then puts the
// current time in its place.
SqlParam timeOrNull(const std::optional<absl::Time>& t) {
  return t ? SqlParam(*t) : SqlParam(SqlNull{});
}

Status queueItemNotFound() { return makeError(ErrorKind::kNotFound, "queue item not found"); }

// Reads every QueueItem field from the columns of the same names; NULL
// texts read as empty. consent_finalize_status is optional.
QueueItem queueItemFromRow(const SqlRow& row) {
  QueueItem item;
  item.id = row.str("id");
  item.messageId = row.str("message_id");
  item.to = row.str("phone_to");
  item.from = row.str("phone_from");
  item.body = row.str("body");
  item.status = row.str("status");
  item.source = row.str("source");
  item.attempts = row.i64("attempts");
  item.maxAttempts = row.i64("max_attempts");
  item.bypassOptIn = row.boolean("bypass_opt_in");
  item.characterCount = row.i64("character_count");
  item.encodingType = row.str("encoding_type");
  item.estimatedSegments = row.i64("estimated_segments");
  item.carrier = row.str("carrier");
  item.carrierUsageKind = row.str("carrier_usage_kind");
  item.hardError = row.boolean("hard_error");
  item.lastError = row.str("last_error");
  item.twilioErrorCode = row.str("twilio_error_code");
  item.validationError = row.str("validation_error");
  if (row.has("consent_finalize_status")) item.consentFinalize = row.str("consent_finalize_status");
  // The claim selects the due time, message status and expiry, but itemColumns() does not. Items
  // from loadItem, itemForSid and staleSends therefore keep the defaults here, and must not be
  // given to code that writes these values back, such as releaseUnsent.
  if (row.has("next_attempt_at")) {
    item.nextAttemptAt = row.time("next_attempt_at").value_or(absl::InfinitePast());
  }
  if (row.has("message_status")) item.messageStatus = row.str("message_status");
  if (row.has("expire_at")) item.expireAt = row.time("expire_at");
  if (row.has("request_id")) item.requestId = row.str("request_id");
  if (row.has("claim_token")) item.claimToken = row.str("claim_token");
  // The segments are read under the day's check, so a query that selects cap_reserved_day has to
  // select cap_reserved_segments too. A row without a hold arrives as an empty day and 0 segments,
  // for which held() is false.
  if (row.has("cap_reserved_day")) {
    item.capHold = {.day = row.str("cap_reserved_day"),
                    .segments = row.i64("cap_reserved_segments")};
  }
  return item;
}

// The item columns of sms_queue, `q.`-prefixed or not.
std::string itemColumns(const std::string& t) {
  // The aliases give the computed columns their plain names, so queueItemFromRow finds them with
  // either prefix. The day is cast to text because CapHold keeps it as YYYY-MM-DD. A column added
  // here reaches the claim, the stale list and the single-item loaders together.
  return absl::StrCat(t, "id, ", t, "message_id, ", t, "phone_to, COALESCE(", t,
                      "phone_from, '') AS phone_from, ", t, "body, ", t, "status, ", t, "source, ",
                      t, "attempts, ", t, "max_attempts, ", t, "bypass_opt_in, ", t,
                      "character_count, ", t, "encoding_type, ", t, "estimated_segments, COALESCE(",
                      t, "carrier, '') AS carrier, ", t, "carrier_usage_kind, ", t,
                      "hard_error, COALESCE(", t, "last_error, '') AS last_error, ", "COALESCE(", t,
                      "twilio_error_code, '') AS twilio_error_code, COALESCE(", t,
                      "validation_error, '') AS validation_error, COALESCE(", t,
                      "claim_token, '') AS claim_token, COALESCE(CAST(", t,
                      "cap_reserved_day AS CHAR), '') AS cap_reserved_day, ", t,
                      "cap_reserved_segments, COALESCE(", t, "request_id, '') AS request_id");
}

// Runs a statement that must change exactly the rows it names; false when
// it changed none (the expected status was gone).
StatusOr<bool> changed(StatusOr<uint64_t> result) {
  // An error is passed on unchanged, so false means that the statement ran and no row was changed.
  if (!result.ok()) return result.status();
  return *result > 0;
}

// A transaction whose first statement decides whether the rest runs: when
// `first` changes nothing the transaction commits nothing and reports false.
StatusOr<bool> guardedTx(Pool& db, const std::function<StatusOr<bool>(Conn&)>& fn) {
  // A false from `fn` is not an error: the body still returns OK to withTx, and the caller learns
  // of it through `moved`. Whatever `fn` wrote before returning false would thus be kept, so it
  // has to test its guard before writing anything else.
  bool moved = false;
  Status s = db.withTx([&](Conn& c) -> Status {
    StatusOr<bool> r = fn(c);
    if (!r.ok()) return r.status();
    moved = *r;
    return absl::OkStatus();
  });
  if (!s.ok()) return s;
  return moved;
}

// The event a failure record makes: "blocked" for a refusal of the send
// gate, the status itself when it ends or parks the message, none for a
// retry.
std::optional<EventStatus> failureEventOf(const FailureRecord& f) {
  // The retry test comes first, so a refusal that will be tried again makes no event even when it
  // has a blocked reason. A "failed" record with a blocked reason becomes kBlocked; without one it
  // becomes the event for "failed".
  if (f.status == kQueuePendingRetry) return std::nullopt;
  if (!f.blockedReason.empty()) return EventStatus::kBlocked;
  return eventStatusOf(f.status);
}

std::optional<std::string> firstCell(StatusOr<SqlResult> res) {
  // A failed query and an empty result both come out as nullopt. A caller that must tell them
  // apart has to check the status before the call, as messageIdForSid does.
  if (!res.ok() || res->rows.empty()) return std::nullopt;
  return res->rows.front().str(size_t{0});
}

// The segment count and carrier of a callback go onto a row only when it
// has them; `table` is the column prefix ("" or "q.").
void appendSegmentsAndCarrier(const DeliveryUpdate& u, const std::string& table, std::string* sql,
                              SqlParams* params) {
  // Text and values are added in pairs, which keeps the placeholders in step with the parameters.
  // Callers append their own later clauses the same way, and the WHERE values last.
  if (u.segments > 0) {
    absl::StrAppend(sql, ", ", table, "twilio_segments = ?");
    params->push_back(u.segments);
  }
  if (!u.carrier.empty()) {
    absl::StrAppend(sql, ", ", table, "carrier = ?, ", table, "carrier_usage_kind = ?");
    params->push_back(u.carrier);
    params->push_back(u.carrierUsageKind);
  }
}

// One branch of the claim: the first due item of one claimable status and
// one priority. With both fixed, kClaimOrderIndex (status, priority,
// next_attempt_at, created_at, and the primary key InnoDB appends) hands
// the rows out in this order, so LIMIT 1 reads the first unlocked row and
// stops, however long the backlog and however many items wait for a later
// send_at. SKIP LOCKED passes over rows another claimer holds. The send_at
// test repeats what next_attempt_at already says (intake sets it to
// send_at and nothing moves it earlier), so no path can post early.
// `oneApp` adds a parameter for the one application whose items it takes,
// read through kAppClaimOrderIndex in the same order.
std::string claimBranch(std::string_view status, int priorityRank, size_t busyPhones,
                        bool oneApp = false) {
  // Rank 0 is high and rank 1 is normal. The rank is also selected as priority_rank, because the
  // outer query has to sort the branches and "high" and "normal" as plain words would depend on
  // their spelling.
  const std::string_view priority = priorityRank == 0 ? kPriorityHigh : kPriorityNormal;
  // The inner join leaves out a queue row whose message row is gone. The SID test keeps a message
  // that already has a Twilio SID from being posted again; requeueByOperator clears the SID for
  // this reason. The columns must be the same in each branch, since the branches are joined by
  // UNION ALL.
  std::string sql = absl::StrCat(
      "(SELECT ", itemColumns("q."),
      ", COALESCE(q.consent_finalize_status, '') AS consent_finalize_status, "
      "q.next_attempt_at, q.created_at, q.expire_at, ", priorityRank,
      " AS priority_rank, m.status AS message_status "
      "FROM sms_queue q FORCE INDEX (", oneApp ? kAppClaimOrderIndex : kClaimOrderIndex, ") "
      "JOIN sms_messages m ON m.id = q.message_id "
      "WHERE q.status = '",
      std::string(status), "' AND q.priority = '", std::string(priority),
      "' AND q.next_attempt_at <= UTC_TIMESTAMP(6) "
      "AND (q.send_at IS NULL OR q.send_at <= UTC_TIMESTAMP(6)) "
      "AND (m.twilio_message_sid IS NULL OR m.twilio_message_sid = '')");
  // This placeholder comes before those of the numbers, the order in which claimNextOf pushes its
  // values for each branch. Swapping the two clauses would compare app_id with a phone number.
  if (oneApp) sql += " AND q.app_id = ?";
  // With no busy numbers the clause is left out, because an empty NOT IN list is not valid SQL.
  // Three numbers give "NOT IN (?,?,?)".
  if (busyPhones > 0) {
    sql += " AND q.phone_to NOT IN (?";
    for (size_t i = 1; i < busyPhones; ++i) sql += ",?";
    sql += ")";
  }
  sql += " ORDER BY q.next_attempt_at, q.created_at, q.id LIMIT 1 FOR UPDATE SKIP LOCKED)";
  return sql;
}

// The whole claim: the statuses and priorities cannot share one ordered
// range of the index (an IN over them would sort every due row), so each
// (status, priority) branch takes its first row, and of those a high one
// wins, then the one due first.
std::string claimSql(size_t busyPhones, bool oneApp) {
  std::string sql;
  // Two priorities times two statuses make four branches, and each has its own set of
  // placeholders. With two busy numbers and one application, a branch takes three values and the
  // whole statement twelve.
  for (int priorityRank : {0, 1}) {
    for (std::string_view status : kClaimableStatuses) {
      if (!sql.empty()) sql += " UNION ALL ";
      sql += claimBranch(status, priorityRank, busyPhones, oneApp);
    }
  }
  // Sorts at most four rows. If a normal item was due at 10:00 and a high one at 10:05, a claim at
  // 10:06 takes the high one, because its rank 0 sorts before rank 1; between two normal items the
  // one due earlier wins.
  return sql + " ORDER BY priority_rank, next_attempt_at, created_at, id LIMIT 1";
}

// The claim texts for each count of numbers left out, built once.
const std::string& claimText(size_t busyPhones, bool oneApp) {
  // The static is filled on first use, under the language's guard for concurrent callers, and is
  // not changed afterwards. The references handed out therefore stay valid for the life of the
  // process.
  static const auto* texts = [] {
    auto* all = new std::vector<std::string>[2];
    for (bool app : {false, true}) {
      // The bound is inclusive: index n holds the text for n numbers, and index 0 the one without
      // a NOT IN clause.
      for (size_t n = 0; n <= QueueStore::kMaxBusyPhones; ++n) all[app].push_back(claimSql(n, app));
    }
    return all;
  }();
  // `oneApp` picks the array element, false being 0 and true 1. The min keeps the index in range,
  // but a text cut down this way has fewer placeholders than the caller has values, so claimNext
  // and claimNextOf refuse longer lists beforehand.
  return texts[oneApp].at(std::min(busyPhones, QueueStore::kMaxBusyPhones));
}

}  // namespace

const std::string& QueueStore::claimSqlForTest(size_t busyPhones) {
  // claimNext runs this same text, so a plan checked through it is the plan the worker gets.
  return claimText(busyPhones, /*oneApp=*/false);
}

const std::string& QueueStore::claimOfAppSql(size_t busyPhones) {
  return claimText(busyPhones, /*oneApp=*/true);
}

// An item claimed before the current worker lease was taken was claimed by
// an earlier holder, whose lease had run out by then; that holder began no
// send after its lease ended, and each send lasts at most its request
// time-out. So once the lease row's hand-over has settled, no send of such
// an item can still be under way anywhere, however recently it was claimed.
const std::string& QueueStore::staleSendsSqlForTest() {
  // Either test is enough: a claim older than two minutes, or one made before the present lease
  // was acquired. When the lease row is missing or its hand-over has not settled, the subquery
  // yields NULL, the second test is not true, and the two-minute rule decides alone. A row with a
  // NULL processing_at passes neither test.
  static const std::string* sql = new std::string(absl::StrCat(
      "SELECT ", itemColumns(""), ", processing_at FROM sms_queue WHERE status IN (",
      std::string(kInFlightSql),
      ") AND (processing_at < DATE_SUB(UTC_TIMESTAMP(6), INTERVAL 2 MINUTE) "
      "OR processing_at < (SELECT acquired_at FROM sms_worker_lease WHERE name = '",
      kWorkerLeaseName,
      "' AND handover_settled_at <= UTC_TIMESTAMP(6))) "
      "ORDER BY processing_at ASC LIMIT ?"));
  return *sql;
}

const std::string& QueueStore::pendingConsentSqlForTest() {
  // A change is pending while its item carries it, has no consent_finalized_at stamp and has not
  // reached a status that settles it. "sent" is not among those statuses, so a sent item still
  // counts until a later status arrives. The last parameter leaves out the caller's own item.
  static const std::string* sql = new std::string(
      absl::StrCat("SELECT 1 FROM sms_queue WHERE phone_to = ? AND consent_finalize_status = ? "
                   "AND consent_finalized_at IS NULL AND status NOT IN (",
                   std::string(kConsentFinalizingSql), ") AND id <> ? LIMIT 1"));
  return *sql;
}

// ---- Intake ---------------------------------------------------------------

namespace {

// The columns of both rows of a new outbound message, and each row's
// values in their order.
constexpr char kInsertMessages[] =
    "INSERT INTO sms_messages (id, queue_id, direction, phone_from, phone_to, body, status, "
    "source, raw_payload, character_count, encoding_type, estimated_segments, carrier, "
    "carrier_usage_kind, message_category, requesting_app, requesting_user, callback_url, "
    "app_id, created_at, updated_at) VALUES ";
// Takes 18 values per row; the direction and both times are fixed in the text. A new column needs
// a change in the column list, in this row and in appendMessageRow, all at the same position.
constexpr char kMessageRow[] =
    "(?, ?, 'outbound', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(6), "
    "UTC_TIMESTAMP(6))";
constexpr char kInsertQueue[] =
    "INSERT INTO sms_queue (id, message_id, phone_to, phone_from, body, status, source, "
    "bypass_opt_in, max_attempts, character_count, encoding_type, estimated_segments, "
    "carrier, carrier_usage_kind, consent_finalize_status, consent_finalize_source, "
    "consent_finalize_metadata, consent_basis_read, consent_basis_at, send_at, expire_at, "
    "priority, request_id, app_id, next_attempt_at, created_at, updated_at) VALUES ";
// Takes 25 values per row, the last being the send time again, for next_attempt_at. An item with a
// send time of 15:00 becomes due at 15:00; one without is due at once, by the database's clock
// rather than the service's.
constexpr char kQueueRow[] =
    "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "COALESCE(?, UTC_TIMESTAMP(6)), UTC_TIMESTAMP(6), UTC_TIMESTAMP(6))";

void appendMessageRow(const NewOutbound& m, SqlParams& p) {
  // The sender comes before the recipient here, while appendQueueRow has them the other way round,
  // each following its own column list. Both are texts, so a mix-up would not show as an error.
  p.insert(p.end(),
           {m.messageId, m.queueId, m.from, m.to, m.body, std::string(kQueueQueued), m.source,
            m.rawMetadata, m.characterCount, m.encodingType, m.estimatedSegments,
            nullIfEmpty(m.carrier), m.carrierUsageKind, nullIfEmpty(m.category),
            nullIfEmpty(m.requestingApp), nullIfEmpty(m.requestingUser),
            nullIfEmpty(m.callbackUrl), m.appId});
}

void appendQueueRow(const NewOutbound& m, const std::string& requestId, SqlParams& p) {
  // consent_basis_read is true exactly when the item carries a consent change. That separates a
  // NULL basis that was looked up and found absent from one that was not looked up at all. sendAt
  // is bound twice: for send_at and, at the end, for next_attempt_at.
  p.insert(p.end(),
           {m.queueId, m.messageId, m.to, m.from, m.body, std::string(kQueueQueued), m.source,
            m.bypassOptIn, m.maxAttempts, m.characterCount, m.encodingType,
            m.estimatedSegments, nullIfEmpty(m.carrier), m.carrierUsageKind,
            nullIfEmpty(m.consentFinalizeStatus), nullIfEmpty(m.consentFinalizeSource),
            nullIfEmpty(m.consentFinalizeMetadata), !m.consentFinalizeStatus.empty(),
            m.consentBasis ? SqlParam(*m.consentBasis) : SqlParam(SqlNull{}),
            timeOrNull(m.sendAt), timeOrNull(m.expireAt), std::string(m.priority),
            nullIfEmpty(requestId), m.appId, timeOrNull(m.sendAt)});
}

}  // namespace

Status QueueStore::insertOutboundIn(Conn& c, const NewOutbound& m) {
  // A batch of one, so that single and bulk intake share the same statements.
  return insertOutboundManyIn(c, {&m});
}

Status QueueStore::insertOutboundManyIn(Conn& c, const std::vector<const NewOutbound*>& rows) {
  // With no rows the INSERT would end after VALUES, which is not valid SQL, so an empty batch
  // counts as success.
  if (rows.empty()) return absl::OkStatus();
  // The request that queues them, for the worker's lines about them.
  const std::string requestId = currentRequestId();
  SqlParams messages;
  SqlParams queue;
  for (const NewOutbound* m : rows) {
    appendMessageRow(*m, messages);
    appendQueueRow(*m, requestId, queue);
  }
  // Both inserts run on the caller's connection, so the pair is atomic only inside a transaction
  // the caller has opened. If the second insert fails, the message rows are already written there,
  // and the caller must roll back.
  Status inserted =
      c.exec(absl::StrCat(kInsertMessages, repeatedRows(kMessageRow, rows.size())), messages)
          .status();
  if (!inserted.ok()) return inserted;
  return c.exec(absl::StrCat(kInsertQueue, repeatedRows(kQueueRow, rows.size())), queue)
      .status();
}

// ---- Worker ---------------------------------------------------------------

StatusOr<QueueItem> QueueStore::claimNext(const std::vector<std::string>& busyPhones) {
  // claimText holds statements for up to kMaxBusyPhones numbers. A longer list would bring more
  // values than placeholders, so it is refused before a statement is chosen.
  if (busyPhones.size() > kMaxBusyPhones) {
    return makeError(ErrorKind::kInvalidInput, "too many numbers to leave out of a claim");
  }
  SqlParams params;
  // Each branch has its own NOT IN list, so the whole list is repeated once per branch and not
  // shared.
  for (size_t branch = 0; branch < kClaimBranches; ++branch) {
    for (const std::string& phone : busyPhones) params.push_back(phone);
  }
  return claimWith(claimSqlForTest(busyPhones.size()), params);
}

StatusOr<QueueItem> QueueStore::claimWith(const std::string& sql, const SqlParams& params) {
  QueueItem item;
  // The locking read and both updates share one transaction. The row lock taken by the read thus
  // lasts until the new status is committed, and a second claimer skips the row in the meantime.
  Status claimed = db_.withTx([&](Conn& c) -> Status {
    StatusOr<SqlResult> rows = c.query(sql, params);
    if (!rows.ok()) return rows.status();
    // An empty queue is reported as kNotFound, so callers have to tell this kind apart from real
    // failures.
    if (rows->rows.empty()) return makeError(ErrorKind::kNotFound, "sql: no rows in result set");
    item = queueItemFromRow(rows->rows[0]);
    // The token is made here and not in SQL, so the service still knows it when the answer to the
    // COMMIT is lost; claimCommitted searches for it.
    item.claimToken = newId();
    const std::string sending(kQueueSending);
    // The row's count goes up while item.attempts keeps the old one: an item read with 2 attempts
    // is stored with 3, and releaseUnsent can write the 2 back. A cap hold left by an earlier
    // attempt is dropped, so it does not count against the cap together with a new one.
    StatusOr<uint64_t> queue = c.exec(
        "UPDATE sms_queue SET status = ?, processing_at = UTC_TIMESTAMP(6), "
        "attempts = attempts + 1, claim_token = ?, cap_reserved_day = NULL, "
        "cap_reserved_segments = 0 WHERE id = ? AND status = ?",
        {sending, item.claimToken, item.id, item.status});
    if (!queue.ok()) return queue.status();
    // The row is locked, so its status should still be the one just read; should no row match, the
    // claim ends with an error and no item is handed out.
    if (*queue == 0) return absl::AbortedError("queue item changed while it was claimed");
    return c
        .exec("UPDATE sms_messages SET status = ?, updated_at = UTC_TIMESTAMP(6) WHERE id = ?",
              {sending, item.messageId})
        .status();
  });
  // The token is filled in once a row has been read, so an empty token means that the connection
  // failed before there was a claim to look for.
  if (!claimed.ok() && isKind(claimed, ErrorKind::kUnavailable) && !item.claimToken.empty()) {
    // Its COMMIT may have reached the server before the connection went.
    StatusOr<bool> committed = claimCommitted(item);
    // Without proof of the commit, the first error is returned and the caller sends nothing. If
    // the claim did get through, its row stays "sending" until staleSends picks it up.
    if (!committed.ok() || !*committed) return claimed;
    logf("claim of queue item %s: committed although its connection was lost", item.id);
  } else if (!claimed.ok()) {
    return claimed;
  }
  // The item was read before the update that cleared the hold, so the copy is cleared too, to
  // agree with the row.
  item.capHold = CapHold{};
  return item;
}

StatusOr<bool> QueueStore::claimCommitted(const QueueItem& item) {
  // Long enough for a proxy to move to another node and that node to catch
  // up; the sender that claimed waits, as its claim would have.
  constexpr int kAsks = 8;
  // The pauses double from 250 ms up to 2 s: 0.25, 0.5, 1, 2, 2, 2 and 2 seconds between the eight
  // asks. That is 9.75 seconds of waiting at most, besides the time the queries take.
  absl::Duration pause = absl::Milliseconds(250);
  for (int ask = 1;; ++ask) {
    // The token is new for each claim, so a match shows that this very claim was committed, not
    // merely that somebody holds the item. No row means that this claim does not hold it.
    StatusOr<SqlResult> rows =
        db_.query("SELECT 1 FROM sms_queue WHERE id = ? AND status = ? AND claim_token = ?",
                  {item.id, std::string(kQueueSending), item.claimToken});
    if (rows.ok()) return !rows->rows.empty();
    // Only a lost connection is worth another ask; a different error, or the eighth lost
    // connection, is returned as it is.
    if (!isKind(rows.status(), ErrorKind::kUnavailable) || ask == kAsks) return rows.status();
    absl::SleepFor(pause);
    pause = std::min(pause * 2, absl::Seconds(2));
  }
}

// The attempt's row as a settling transaction finds it, under lock.
struct QueueStore::AttemptRow {
  // The status at the time of settling, which may differ from the one the caller's item carries.
  std::string status;
  // Empty when the column is NULL, so it equals the token of an item that was claimed without one.
  std::string token;
  // Absent when the row has no processing_at, as after an attempt was settled or given back.
  std::optional<absl::Time> claimedAt;
  // Read before the move clears it, so that the move can still pass the amount on.
  CapHold hold;
  std::string sid;  // its message's Twilio SID
};

// The frame shared by the writes that end or annotate an attempt. It locks the row, checks that
// the token is still the item's, asks `fenceHolds` about the rest and then runs `move` in the same
// transaction. The result is kApplied when the move ran, kAlreadyApplied when the row already
// shows this outcome, and kMovedOn when the row is gone or belongs to someone else's change.
StatusOr<Settled> QueueStore::settleAttempt(
    const QueueItem& item, const std::function<bool(const AttemptRow&)>& fenceHolds,
    const std::function<bool(const AttemptRow&)>& alreadyApplied,
    const std::function<Status(Conn&, const AttemptRow&)>& move) {
  // Runs before the transaction opens, so a test's hook can change the row without waiting for a
  // lock held here.
  beforeSettle(item.id);
  Settled settled = Settled::kMovedOn;
  Status s = db_.withTx([&](Conn& c) -> Status {
    // Set again inside the body, so that a result from an earlier run could not survive if the
    // transaction body is run more than once.
    settled = Settled::kMovedOn;
    // The left join still returns the queue row when its message is missing; the SID is then
    // empty.
    StatusOr<SqlResult> rows = c.query(
        "SELECT q.status, COALESCE(q.claim_token, '') AS claim_token, q.processing_at, "
        "COALESCE(CAST(q.cap_reserved_day AS CHAR), '') AS cap_reserved_day, "
        "q.cap_reserved_segments, COALESCE(m.twilio_message_sid, '') AS sid "
        "FROM sms_queue q LEFT JOIN sms_messages m ON m.id = q.message_id "
        "WHERE q.id = ? FOR UPDATE",
        {item.id});
    if (!rows.ok()) return rows.status();
    if (rows->rows.empty()) return absl::OkStatus();
    const SqlRow& r = rows->rows[0];
    const AttemptRow row{.status = r.str("status"),
                         .token = r.str("claim_token"),
                         .claimedAt = r.time("processing_at"),
                         .hold = {.day = r.str("cap_reserved_day"),
                                  .segments = r.i64("cap_reserved_segments")},
                         .sid = r.str("sid")};
    // Another claim wrote another token: whatever the row shows now is
    // that attempt's, not this one's.
    if (row.token != item.claimToken) return absl::OkStatus();
    if (!fenceHolds(row)) {
      // Reached with the right token but a status that no longer fits, which is what a repeated
      // write sees after its first try was committed. With recordSent the row then reads "sent"
      // and holds the same SID, so the caller learns that its record is in place. Without an
      // `alreadyApplied` test the answer stays kMovedOn.
      if (alreadyApplied && alreadyApplied(row)) settled = Settled::kAlreadyApplied;
      return absl::OkStatus();
    }
    // An error from the move is returned to withTx, and `settled` is not set to kApplied, so a
    // failed move is reported as an error and not as a settled attempt.
    if (Status moved = move(c, row); !moved.ok()) return moved;
    settled = Settled::kApplied;
    return absl::OkStatus();
  });
  if (!s.ok()) return s;
  return settled;
}

StatusOr<Settled> QueueStore::releaseUnsent(const QueueItem& item) {
  // Undoes a claim whose message was not posted. The item must come from a claim, since the due
  // time and the message status written back are read there and nowhere else.
  return settleAttempt(
      item,
      [&](const AttemptRow& row) { return row.status == kQueueSending; },
      [&](const AttemptRow& row) { return row.status == item.status; },
      [&](Conn& c, const AttemptRow&) -> Status {
        const std::string sending(kQueueSending);
        // The attempt is not counted: an item claimed with 2 attempts has 3 in its row while it is
        // sending, and gets its 2 back. Its old due time returns as well, so it keeps its place in
        // the claim's order.
        StatusOr<uint64_t> queue = c.exec(
            "UPDATE sms_queue SET status = ?, next_attempt_at = ?, attempts = ?, "
            "processing_at = NULL, cap_reserved_day = NULL, cap_reserved_segments = 0 "
            "WHERE id = ?",
            {item.status, item.nextAttemptAt, item.attempts, item.id});
        if (!queue.ok()) return queue.status();
        // The message is put back only if it still says "sending"; a status written by someone
        // else in the meantime stays.
        return c
            .exec("UPDATE sms_messages SET status = ?, updated_at = UTC_TIMESTAMP(6) "
                  "WHERE id = ? AND status = ?",
                  {item.messageStatus, item.messageId, sending})
            .status();
      });
}

StatusOr<std::vector<StaleSend>> QueueStore::staleSends(int64_t limit) {
  StatusOr<SqlResult> rows = db_.query(staleSendsSqlForTest(), {limit});
  if (!rows.ok()) return rows.status();
  std::vector<StaleSend> stale;
  for (const SqlRow& row : rows->rows) {
    // Both tests in the query compare processing_at, which leaves out NULLs, so the fallback time
    // is there merely to unwrap the optional. The value serves requeueStale as the mark of this
    // attempt.
    stale.push_back({queueItemFromRow(row), row.time("processing_at").value_or(absl::UnixEpoch())});
  }
  return stale;
}

StatusOr<Settled> QueueStore::requeueStale(const StaleSend& stale) {
  // Between the listing and this call the attempt may have ended or been claimed anew. Besides the
  // token, the start time must match, which still tells two attempts apart when both have an empty
  // token.
  return settleAttempt(
      stale.item,
      [&](const AttemptRow& row) {
        return isInFlight(row.status) && row.claimedAt == stale.attemptBegan;
      },
      nullptr,
      [&](Conn& c, const AttemptRow&) -> Status {
        // The item becomes due at once, and its cap hold is released. Unlike releaseUnsent this
        // leaves attempts as the claim raised it, since the send may have taken place, so the
        // stale attempt counts.
        return c
            .exec("UPDATE sms_queue SET status = ?, processing_at = NULL, "
                  "next_attempt_at = UTC_TIMESTAMP(6), "
                  "last_error = 'send attempt became stale', stuck_reason = NULL, "
                  "cap_reserved_day = NULL, cap_reserved_segments = 0 WHERE id = ?",
                  {std::string(kQueuePendingRetry), stale.item.id})
            .status();
      });
}

StatusOr<Settled> QueueStore::noteOutcomeUnknown(const QueueItem& item, const std::string& error) {
  // Stores just the error text. The status, the start time and the cap hold stay, so the item
  // remains in flight, its segments still count against the cap, and staleSends lists it once it
  // is old enough.
  return settleAttempt(
      item, [](const AttemptRow& row) { return row.status == kQueueSending; }, nullptr,
      [&](Conn& c, const AttemptRow&) -> Status {
        return c.exec("UPDATE sms_queue SET last_error = ? WHERE id = ?", {error, item.id})
            .status();
      });
}

StatusOr<Settled> QueueStore::recordSent(const QueueItem& item, const SentRecord& sent,
                                         const AlongsideSettle& alongside) {
  const std::string status(kQueueSent);
  // Accepts both in-flight statuses. A repeat after a lost answer is recognized by the SID: if the
  // message already holds this one, the result is kAlreadyApplied, and neither the event nor the
  // usage is written twice.
  return settleAttempt(
      item, [](const AttemptRow& row) { return isInFlight(row.status); },
      [&](const AttemptRow& row) { return row.sid == sent.sid; },
      [&](Conn& c, const AttemptRow& row) -> Status {
        // Clears the hold in the row, while row.hold still has the amount read under the lock. A
        // hold of 3 segments goes to `alongside` as 3, although the column already says 0.
        StatusOr<uint64_t> queue = c.exec(
            "UPDATE sms_queue SET status = ?, sent_at = ?, processing_at = NULL, "
            "last_error = NULL, twilio_segments = ?, carrier = NULLIF(?, ''), "
            "carrier_usage_kind = ?, cap_reserved_day = NULL, cap_reserved_segments = 0 "
            "WHERE id = ?",
            {status, sent.sentAt, sent.segments, sent.carrier, sent.carrierUsageKind, item.id});
        if (!queue.ok()) return queue.status();
        // Storing the SID here lets delivery callbacks find the message from now on, and it also
        // bars the row from being claimed again.
        StatusOr<uint64_t> message = c.exec(
            "UPDATE sms_messages SET status = ?, twilio_message_sid = ?, sent_at = ?, "
            "updated_at = ?, twilio_segments = ?, carrier = NULLIF(?, ''), "
            "carrier_usage_kind = ? WHERE id = ?",
            {status, sent.sid, sent.sentAt, sent.sentAt, sent.segments, sent.carrier,
             sent.carrierUsageKind, item.messageId});
        if (!message.ok()) return message.status();
        if (Status s = events_.appendIn(c, {.messageId = item.messageId,
                                            .status = EventStatus::kSent});
            !s.ok()) {
          return s;
        }
        // Runs last and in the same transaction: if the caller's own write fails, the sent status,
        // the SID and the event are not kept either.
        return alongside ? alongside(c, row.hold) : absl::OkStatus();
      });
}

StatusOr<Settled> QueueStore::recordFailure(const QueueItem& item, std::string_view expected,
                                            const FailureRecord& f,
                                            const AlongsideSettle& alongside) {
  // The text grows by optional parts, each adding its placeholder and its value together. It is
  // built before the transaction, so the values are fixed by the time the row is locked.
  std::string sql = "UPDATE sms_queue SET status = ?, processing_at = NULL, last_error = ?";
  SqlParams params = {std::string(f.status), f.error};
  // Keeping the stuck reason needs no clause at all: a column that the UPDATE does not name
  // retains its value. The same holds for kKeep in the next switch.
  switch (f.stuckReason) {
    case FailureRecord::StuckReason::kKeep:
      break;
    case FailureRecord::StuckReason::kError:
      sql += ", stuck_reason = ?";
      params.push_back(f.error);
      break;
    case FailureRecord::StuckReason::kClear:
      sql += ", stuck_reason = NULL";
      break;
  }
  // "Now" is taken from the database's clock, the one the claim compares with, while kAt binds the
  // time the caller worked out, for example after a back-off.
  switch (f.nextAttempt) {
    case FailureRecord::NextAttempt::kKeep:
      break;
    case FailureRecord::NextAttempt::kNow:
      sql += ", next_attempt_at = UTC_TIMESTAMP(6)";
      break;
    case FailureRecord::NextAttempt::kAt:
      sql += ", next_attempt_at = ?";
      params.push_back(f.nextAttemptAt);
      break;
  }
  // With keepCapHold the segments stay on the row and capHeldOn goes on counting them.
  if (!f.keepCapHold) sql += ", cap_reserved_day = NULL, cap_reserved_segments = 0";
  sql += ", twilio_error_code = ?, twilio_error_message = ?, hard_error = ? WHERE id = ?";
  params.push_back(nullIfEmpty(f.twilioCode));
  params.push_back(nullIfEmpty(f.twilioMessage));
  params.push_back(f.hard);
  // The id belongs to the WHERE clause at the end of the text, so it must remain the last value
  // pushed.
  params.push_back(item.id);
  return settleAttempt(
      item, [&](const AttemptRow& row) { return row.status == expected; },
      [&](const AttemptRow& row) { return row.status == f.status; },
      [&](Conn& c, const AttemptRow& row) -> Status {
        StatusOr<uint64_t> queue = c.exec(sql, params);
        if (!queue.ok()) return queue.status();
        StatusOr<uint64_t> message = c.exec(
            "UPDATE sms_messages SET status = ?, error_code = ?, error_message = ?, "
            "updated_at = UTC_TIMESTAMP(6) WHERE id = ?",
            {std::string(f.status), nullIfEmpty(f.twilioCode), f.error, item.messageId});
        if (!message.ok()) return message.status();
        // A retry later is no news to the caller; a final or parked status is.
        if (std::optional<EventStatus> event = failureEventOf(f)) {
          Status s = events_.appendIn(c, {.messageId = item.messageId,
                                          .status = *event,
                                          .blockedReason = f.blockedReason,
                                          .errorCode = f.twilioCode});
          if (!s.ok()) return s;
        }
        // `alongside` is told what was really released: nothing when the hold stays on the row,
        // otherwise the amount read under the lock. Passing row.hold in both cases would report
        // segments as free that are still held.
        const CapHold released = f.keepCapHold ? CapHold{} : row.hold;
        return alongside ? alongside(c, released) : absl::OkStatus();
      });
}

StatusOr<Settled> QueueStore::recordExpired(const QueueItem& item,
                                            const AlongsideSettle& alongside) {
  const std::string expired(kQueueExpired);
  // Ends a claimed item that passed its expiry before it was posted. "sending" is the one status
  // accepted, and a row already "expired" under the same token counts as done.
  return settleAttempt(
      item, [](const AttemptRow& row) { return row.status == kQueueSending; },
      [&](const AttemptRow& row) { return row.status == expired; },
      [&](Conn& c, const AttemptRow& row) -> Status {
        // The queue row and the message row get the same fixed text, so both explain the end in
        // the same words. No Twilio code is written, since Twilio was not asked.
        StatusOr<uint64_t> queue = c.exec(
            "UPDATE sms_queue SET status = ?, processing_at = NULL, last_error = ?, "
            "stuck_reason = NULL, cap_reserved_day = NULL, cap_reserved_segments = 0 "
            "WHERE id = ?",
            {expired, std::string(kExpiredText), item.id});
        if (!queue.ok()) return queue.status();
        StatusOr<uint64_t> message = c.exec(
            "UPDATE sms_messages SET status = ?, error_message = ?, "
            "updated_at = UTC_TIMESTAMP(6) WHERE id = ?",
            {expired, std::string(kExpiredText), item.messageId});
        if (!message.ok()) return message.status();
        if (Status s = events_.appendIn(c, {.messageId = item.messageId,
                                            .status = EventStatus::kExpired});
            !s.ok()) {
          return s;
        }
        // The item was not posted, so the hold passed on here is one that has been given up, not
        // one that turned into usage.
        return alongside ? alongside(c, row.hold) : absl::OkStatus();
      });
}

// ---- T-Mobile cap holds ---------------------------------------------------

StatusOr<int64_t> QueueStore::capHeldOn(Conn& c, std::string_view day) {
  // SUM over no rows is NULL, which COALESCE turns into 0. Two items holding 3 and 5 segments on
  // the same day give 8. The caller's connection is used, so holds written earlier in its
  // transaction are included.
  StatusOr<SqlResult> rows = c.query(
      "SELECT COALESCE(SUM(cap_reserved_segments), 0) FROM sms_queue WHERE cap_reserved_day = ?",
      {std::string(day)});
  if (!rows.ok()) return rows.status();
  return rows->rows.empty() ? 0 : rows->rows[0].i64(size_t{0});
}

StatusOr<bool> QueueStore::holdCap(Conn& c, const QueueItem& item, const CapHold& hold) {
  // The token and the status form the same fence that settleAttempt applies: an attempt that was
  // taken over gets false and holds nothing. The hold replaces the one on the row and is not added
  // to it.
  return changed(c.exec(
      "UPDATE sms_queue SET cap_reserved_day = ?, cap_reserved_segments = ? "
      "WHERE id = ? AND status = ? AND COALESCE(claim_token, '') = ?",
      {hold.day, hold.segments, item.id, std::string(kQueueSending), item.claimToken}));
}

void QueueStore::beforeSettle(const std::string& queueId) {
  std::function<void(const std::string&)> hook;
  {
    // The hook is copied under the lock and called after it is released, so a hook that takes
    // long, or that sets another hook, does not block on this mutex.
    MutexLock lock(&hookMu_);
    hook = beforeSettle_;
  }
  if (hook) hook(queueId);
}

void QueueStore::setBeforeSettleForTest(std::function<void(const std::string& queueId)> hook) {
  MutexLock lock(&hookMu_);
  beforeSettle_ = std::move(hook);
}

QueueCounts QueueStore::counts() {
  // A failed query counts as 0, so these numbers cannot show whether the database was reachable.
  // Each count is a query of its own, and items that move in between may be seen twice or not at
  // all.
  auto count = [this](const std::string& sql, const SqlParams& params) -> int64_t {
    StatusOr<SqlResult> rows = db_.query(sql, params);
    if (!rows.ok() || rows->rows.empty()) return 0;
    return rows->rows[0].i64(size_t{0});
  };
  static const std::string* byStatus =
      new std::string("SELECT COUNT(*) FROM sms_queue WHERE status = ?");
  auto inSet = [](std::string_view set) {
    return absl::StrCat("SELECT COUNT(*) FROM sms_queue WHERE status IN (", std::string(set), ")");
  };
  static const std::string* inFlight = new std::string(inSet(kInFlightSql));
  static const std::string* failures = new std::string(inSet(kFailureCountSql));
  static const std::string* depth = new std::string(inSet(kQueueDepthSql));
  QueueCounts c;
  // The counts overlap. With 2 queued, 1 waiting for a retry and 1 sending, the depth is 4 while
  // queued is 2; a stuck item counts under both failed and stuck.
  c.queued = count(*byStatus, {std::string(kQueueQueued)});
  c.processing = count(*inFlight, {});
  c.failed = count(*failures, {});
  c.depth = count(*depth, {});
  c.stuck = count(*byStatus, {std::string(kQueueStuck)});
  c.pendingRetry = count(*byStatus, {std::string(kQueuePendingRetry)});
  return c;
}

// ---- Delivery callbacks ---------------------------------------------------

StatusOr<std::optional<std::string>> QueueStore::messageIdForSid(const std::string& sid) {
  // Should several messages carry the SID, the newest one wins. No match is an empty optional and
  // a failed query an error, so the caller can tell an unknown SID from a database problem.
  StatusOr<SqlResult> rows = db_.query(
      "SELECT id FROM sms_messages WHERE twilio_message_sid = ? ORDER BY created_at DESC LIMIT 1",
      {sid});
  if (!rows.ok()) return rows.status();
  return firstCell(*std::move(rows));
}

StatusOr<uint64_t> QueueStore::recordDeliveryEvent(const std::string& messageId,
                                                   const DeliveryUpdate& u,
                                                   const std::string& rawPayload) {
  // An empty messageId is stored as NULL, which marks the event as not yet matched to a message;
  // earlyDeliveryEvents looks for that mark. query() is used for the insert because the new row's
  // id is needed from its result.
  StatusOr<SqlResult> inserted = db_.query(
      "INSERT INTO sms_delivery_events (message_id, twilio_message_sid, status, error_code, "
      "error_message, raw_payload, created_at) VALUES (?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(6))",
      {nullIfEmpty(messageId), u.sid, u.status, nullIfEmpty(u.errorCode),
       nullIfEmpty(u.errorMessage), rawPayload});
  if (!inserted.ok()) return inserted.status();
  return inserted->insertId;
}

StatusOr<DeliveryApplied> QueueStore::applyDeliveryStatus(const DeliveryUpdate& u) {
  // Both statements and their leading values are built once. Each row then gets a copy of the
  // values with its own id and current status added for the WHERE clause.
  std::string message =
      "UPDATE sms_messages SET status = ?, error_code = ?, error_message = ?, "
      "updated_at = UTC_TIMESTAMP(6)";
  SqlParams messageParams = {u.status, nullIfEmpty(u.errorCode), nullIfEmpty(u.errorMessage)};
  appendSegmentsAndCarrier(u, "", &message, &messageParams);
  if (u.status == "delivered") message += ", delivered_at = UTC_TIMESTAMP(6)";
  message += " WHERE id = ? AND status = ?";

  std::string queue =
      "UPDATE sms_queue SET status = ?, twilio_error_code = ?, twilio_error_message = ?, "
      "processing_at = NULL";
  SqlParams queueParams = {u.queueStatus, nullIfEmpty(u.errorCode), nullIfEmpty(u.errorMessage)};
  appendSegmentsAndCarrier(u, "", &queue, &queueParams);
  // A hard error adds the reason and the flag; otherwise neither column is named, so a callback
  // without one does not erase what an earlier one wrote.
  if (u.hard) {
    queue += ", stuck_reason = ?, hard_error = TRUE";
    queueParams.push_back(u.stuckReason);
  }
  queue += " WHERE id = ? AND status = ?";

  // The rows are read under lock and each moves only forward, so two
  // callbacks racing for one SID end in the later step whatever their
  // order of arrival.
  DeliveryApplied applied;
  Status s = db_.withTx([&](Conn& c) -> Status {
    // Starts from an empty result on each run of the body, as the loop below adds to it and tests
    // whether queueId is already filled.
    applied = DeliveryApplied();
    // The left join also returns messages without a queue row, whose own status still has to move;
    // their queue columns arrive as empty text.
    StatusOr<SqlResult> rows = c.query(
        "SELECT m.id, m.status, COALESCE(q.id, '') AS queue_id, "
        "COALESCE(q.status, '') AS queue_status FROM sms_messages m "
        "LEFT JOIN sms_queue q ON q.id = m.queue_id "
        "WHERE m.twilio_message_sid = ? AND m.direction = 'outbound' FOR UPDATE",
        {u.sid});
    if (!rows.ok()) return rows.status();
    for (const SqlRow& row : rows->rows) {
      const std::string current = row.str("status");
      // The message is compared by the step given in messageStep, while the status text stored is
      // the callback's own.
      if (movesForward(current, u.messageStep)) {
        SqlParams params = messageParams;
        params.push_back(row.str("id"));
        params.push_back(current);
        StatusOr<uint64_t> n = c.exec(message, params);
        if (!n.ok()) return n.status();
        applied.messageMoved = applied.messageMoved || *n > 0;
        // An event is written only when the row really changed and the status has an event of its
        // own, so a repeated or late callback adds nothing to the message's events.
        if (std::optional<EventStatus> event = eventStatusOf(absl::AsciiStrToLower(u.status));
            event && *n > 0) {
          Status s = events_.appendIn(
              c, {.messageId = row.str("id"), .status = *event, .errorCode = u.errorCode});
          if (!s.ok()) return s;
        }
      }
      const std::string queueId = row.str("queue_id");
      // Just the first queue row found is handled; further messages with the same SID have their
      // own status moved but not a second queue item.
      if (queueId.empty() || !applied.queueId.empty()) continue;
      applied.queueId = queueId;
      applied.queueStatus = row.str("queue_status");
      // The id and status are filled in before this test, so the caller learns which item the
      // callback belongs to even when it does not move.
      if (!movesForward(applied.queueStatus, u.queueStatus)) continue;
      SqlParams params = queueParams;
      params.push_back(queueId);
      params.push_back(applied.queueStatus);
      StatusOr<uint64_t> n = c.exec(queue, params);
      if (!n.ok()) return n.status();
      if (*n > 0) {
        applied.queueMoved = true;
        // Reports the status after the move. When the update did not take place, the one read
        // under the lock stays in the result.
        applied.queueStatus = u.queueStatus;
      }
    }
    return absl::OkStatus();
  });
  if (!s.ok()) return s;
  return applied;
}

StatusOr<std::vector<EarlyDeliveryEvent>> QueueStore::earlyDeliveryEvents(const std::string& sid) {
  // Events that came before their message was known under this SID, in the order they were stored,
  // so that replaying them follows their arrival.
  StatusOr<SqlResult> rows = db_.query(
      "SELECT id, CAST(raw_payload AS CHAR) AS raw_payload FROM sms_delivery_events "
      "WHERE twilio_message_sid = ? AND message_id IS NULL ORDER BY id",
      {sid});
  if (!rows.ok()) return rows.status();
  std::vector<EarlyDeliveryEvent> events;
  for (const SqlRow& row : rows->rows) {
    events.push_back({static_cast<uint64_t>(row.i64("id")), row.str("raw_payload")});
  }
  return events;
}

StatusOr<bool> QueueStore::claimDeliveryEvent(uint64_t eventId, const std::string& messageId) {
  // The IS NULL test lets a single caller win each event: the first one sets the message id, and a
  // second one changes no row and gets false.
  return changed(
      db_.exec("UPDATE sms_delivery_events SET message_id = ? WHERE id = ? AND message_id IS NULL",
               {messageId, static_cast<int64_t>(eventId)}));
}

std::optional<QueueItem> QueueStore::itemForSid(const std::string& sid) {
  static const std::string* sql = new std::string(
      absl::StrCat("SELECT ", itemColumns("q."),
                   " FROM sms_queue q JOIN sms_messages m ON m.queue_id = q.id "
                   "WHERE m.twilio_message_sid = ? LIMIT 1"));
  StatusOr<SqlResult> res = db_.query(*sql, {sid});
  // A failed query looks the same as an unknown SID here. The item has no due time, expiry or
  // message status, since itemColumns() does not select them.
  if (!res.ok() || res->rows.empty()) return std::nullopt;
  return queueItemFromRow(res->rows.front());
}

std::optional<std::string> QueueStore::queueIdForSid(const std::string& sid) {
  return firstCell(
      db_.query("SELECT q.id FROM sms_queue q JOIN sms_messages m ON m.queue_id = q.id "
                "WHERE m.twilio_message_sid = ? LIMIT 1",
                {sid}));
}

// ---- Deferred consent changes ---------------------------------------------

StatusOr<bool> QueueStore::hasPendingConsentChange(const std::string& phone,
                                                   const std::string& status,
                                                   const std::string& excludeQueueId) {
  StatusOr<PooledConn> conn = db_.acquire();
  // This overload reads on a connection of its own and so does not see what a caller's open
  // transaction has written; the one taking a connection does.
  if (!conn.ok()) return conn.status();
  return hasPendingConsentChange(**conn, phone, status, excludeQueueId);
}

StatusOr<bool> QueueStore::hasPendingConsentChange(Conn& c, const std::string& phone,
                                                   const std::string& status,
                                                   const std::string& excludeQueueId) {
  StatusOr<SqlResult> res = c.query(pendingConsentSqlForTest(), {phone, status, excludeQueueId});
  if (!res.ok()) return res.status();
  return !res->rows.empty();
}

StatusOr<absl::flat_hash_set<std::string>> QueueStore::phonesWithPendingConsentChange(
    Conn& c, const std::vector<std::string>& phones, const std::string& status) {
  absl::flat_hash_set<std::string> pending;
  // Splits the numbers into lists of at most kMaxInListValues. If that were 1000, then 2500
  // numbers would make lists of 1000, 1000 and 500. An empty input runs no query and returns an
  // empty set.
  for (size_t from = 0; from < phones.size(); from += kMaxInListValues) {
    const size_t n = std::min(kMaxInListValues, phones.size() - from);
    SqlParams params(phones.begin() + from, phones.begin() + from + n);
    // The status follows the numbers because its placeholder comes after the IN list.
    params.push_back(status);
    StatusOr<SqlResult> res = c.query(
        absl::StrCat("SELECT DISTINCT phone_to FROM sms_queue WHERE phone_to IN (",
                     placeholders(n),
                     ") AND consent_finalize_status = ? AND consent_finalized_at IS NULL "
                     "AND status NOT IN (",
                     std::string(kConsentFinalizingSql), ")"),
        params);
    if (!res.ok()) return res.status();
    // Numbers repeated in different lists end up once in the set. Unlike hasPendingConsentChange,
    // this search leaves out no item.
    for (const SqlRow& row : res->rows) pending.insert(row.str(size_t{0}));
  }
  return pending;
}

StatusOr<bool> QueueStore::settleConsentChange(const std::string& queueId,
                                               const ConsentSettler& settle) {
  bool settled = false;
  Status s = db_.withTx([&](Conn& c) -> Status {
    // Calls the overload below, so the lock, the settler's writes and the stamp end with this
    // transaction.
    StatusOr<bool> r = settleConsentChange(c, queueId, settle);
    if (!r.ok()) return r.status();
    settled = *r;
    return absl::OkStatus();
  });
  if (!s.ok()) return s;
  return settled;
}

StatusOr<bool> QueueStore::settleConsentChange(Conn& c, const std::string& queueId,
                                               const ConsentSettler& settle) {
  // The row lock makes the read, the settling writes and the stamp one
  // step: a second caller waits, then finds nothing pending.
  StatusOr<SqlResult> res = c.query(
      "SELECT phone_to, CAST(consent_finalize_status AS CHAR) AS status, "
      "COALESCE(consent_finalize_source, '') AS source, "
      "COALESCE(CAST(consent_finalize_metadata AS CHAR), '') AS metadata, created_at, "
      "consent_basis_read, consent_basis_at "
      "FROM sms_queue WHERE id = ? AND consent_finalize_status IS NOT NULL "
      "AND consent_finalized_at IS NULL FOR UPDATE",
      {queueId});
  if (!res.ok()) return res.status();
  // False covers an unknown item, an item without a consent change and one already stamped; in
  // these cases `settle` is not called.
  if (res->rows.empty()) return false;
  const SqlRow& row = res->rows[0];
  // The basis travels with the flag that says whether it was read, so the settler can tell "no
  // consent row at that time" from "not known".
  const PendingConsentChange change{
      .phone = row.str("phone_to"),
      .status = row.str("status"),
      .source = row.str("source"),
      .metadata = row.str("metadata"),
      .queuedAt = row.time("created_at").value_or(absl::InfinitePast()),
      .basisRead = row.boolean("consent_basis_read"),
      .basis = row.time("consent_basis_at")};
  // The settler has to write through `c`, or its changes would not share the stamp's fate. If it
  // fails, the stamp is not written and the change stays pending for another try.
  if (Status s = settle(c, change); !s.ok()) return s;
  StatusOr<uint64_t> stamped = c.exec(
      "UPDATE sms_queue SET consent_finalized_at = UTC_TIMESTAMP(6) WHERE id = ?", {queueId});
  if (!stamped.ok()) return stamped.status();
  return true;
}

// ---- Operators ------------------------------------------------------------

Status QueueStore::appendItemEvent(Conn& c, const std::string& queueId, EventStatus status) {
  StatusOr<SqlResult> rows = c.query("SELECT message_id FROM sms_queue WHERE id = ?", {queueId});
  if (!rows.ok()) return rows.status();
  // An item that is gone has no message to attach an event to; this is not treated as an error, so
  // the caller's transaction can go on.
  if (rows->rows.empty()) return absl::OkStatus();
  return events_.appendIn(c, {.messageId = rows->rows[0].str(size_t{0}), .status = status});
}

StatusOr<QueueItem> QueueStore::loadItem(const std::string& id) {
  static const std::string* sql = new std::string(
      absl::StrCat("SELECT ", itemColumns(""), " FROM sms_queue WHERE id = ? LIMIT 1"));
  StatusOr<SqlResult> result = db_.query(*sql, {id});
  if (!result.ok()) return result.status();
  if (result->rows.empty()) return queueItemNotFound();
  return queueItemFromRow(result->rows.front());
}

StatusOr<std::vector<std::string>> QueueStore::stuckIds(int64_t limit) {
  // Oldest first, so a limit cuts off the newest items and the longest-waiting ones are dealt with
  // first.
  StatusOr<SqlResult> rows =
      db_.query("SELECT id FROM sms_queue WHERE status = ? ORDER BY created_at ASC LIMIT ?",
                {std::string(kQueueStuck), limit});
  if (!rows.ok()) return rows.status();
  std::vector<std::string> ids;
  ids.reserve(rows->rows.size());
  for (const SqlRow& row : rows->rows) ids.push_back(row.str(size_t{0}));
  return ids;
}

void QueueStore::beforeOperatorUpdate(const std::string& queueId) {
  std::function<void(const std::string&)> hook;
  {
    // Copied under the lock and called outside it, as in beforeSettle.
    MutexLock lock(&hookMu_);
    hook = beforeOperatorUpdate_;
  }
  if (hook) hook(queueId);
}

void QueueStore::setBeforeOperatorUpdateForTest(
    std::function<void(const std::string& queueId)> hook) {
  MutexLock lock(&hookMu_);
  beforeOperatorUpdate_ = std::move(hook);
}

StatusOr<bool> QueueStore::requeueByOperator(const QueueItem& item, std::string_view expected,
                                             const OperatorRequeue& how,
                                             const AlongsideMove& alongside) {
  beforeOperatorUpdate(item.id);
  const std::string pendingRetry(kQueuePendingRetry);
  // The optional parts contain no placeholders, so the order of the values is the same for each
  // combination of the flags. The attempts column is not touched: the item keeps the count it had.
  const std::string sql = absl::StrCat(
      "UPDATE sms_queue SET status = ?, next_attempt_at = UTC_TIMESTAMP(6), "
      "processing_at = NULL, stuck_reason = NULL, cap_reserved_day = NULL, "
      "cap_reserved_segments = 0, ",
      how.clearLastError ? "last_error = NULL, " : "",
      how.countManualRetry ? "manual_retry_count = manual_retry_count + 1, " : "",
      "last_manual_action = ?, last_manual_action_by = ?, "
      "last_manual_action_at = UTC_TIMESTAMP(6) WHERE id = ? AND status = ?");
  return guardedTx(db_, [&](Conn& c) -> StatusOr<bool> {
    StatusOr<bool> queue = changed(c.exec(
        sql, {pendingRetry, std::string(how.action), how.actor, item.id, std::string(expected)}));
    // When the expected status is gone, this returns before the message row is touched, so the SID
    // of a message that has moved on is not erased.
    if (!queue.ok() || !*queue) return queue;
    // Without its Twilio SID, so the claim takes the message again.
    StatusOr<uint64_t> message = c.exec(
        "UPDATE sms_messages SET status = ?, twilio_message_sid = NULL, error_code = NULL, "
        "error_message = NULL, updated_at = UTC_TIMESTAMP(6) WHERE id = ?",
        {pendingRetry, item.messageId});
    if (!message.ok()) return message.status();
    if (alongside) {
      // The caller's extra write belongs to the move: its error is returned through guardedTx and
      // the requeue is not reported as done.
      if (Status s = alongside(c); !s.ok()) return s;
    }
    return true;
  });
}

StatusOr<bool> QueueStore::cancel(const std::string& id, std::string_view expected,
                                  const std::string& reason, const std::string& actor,
                                  const AlongsideMove& alongside) {
  beforeOperatorUpdate(id);
  const std::string canceled(kQueueCanceled);
  return guardedTx(db_, [&](Conn& c) -> StatusOr<bool> {
    StatusOr<bool> queue = changed(
        c.exec("UPDATE sms_queue SET status = ?, canceled_at = UTC_TIMESTAMP(6), "
               "cancel_reason = ?, last_manual_action = 'cancel', last_manual_action_by = ?, "
               "last_manual_action_at = UTC_TIMESTAMP(6), processing_at = NULL, "
               "cap_reserved_day = NULL, cap_reserved_segments = 0 "
               "WHERE id = ? AND status = ?",
               {canceled, reason, actor, id, std::string(expected)}));
    if (!queue.ok() || !*queue) return queue;
    StatusOr<uint64_t> message = c.exec(
        "UPDATE sms_messages SET status = ?, updated_at = UTC_TIMESTAMP(6) WHERE queue_id = ?",
        {canceled, id});
    if (!message.ok()) return message.status();
    if (Status s = appendItemEvent(c, id, EventStatus::kCanceled); !s.ok()) return s;
    if (alongside) {
      if (Status s = alongside(c); !s.ok()) return s;
    }
    return true;
  });
}

StatusOr<bool> QueueStore::deleteItem(const std::string& id, std::string_view expected,
                                      const std::string& reason, const std::string& actor,
                                      const AlongsideMove& alongside) {
  beforeOperatorUpdate(id);
  return guardedTx(db_, [&](Conn& c) -> StatusOr<bool> {
    StatusOr<bool> queue =
        changed(c.exec("UPDATE sms_queue SET status = ?, deleted_at = UTC_TIMESTAMP(6), "
                       "last_manual_action = 'delete', last_manual_action_by = ?, "
                       "last_manual_action_at = UTC_TIMESTAMP(6), cancel_reason = ?, "
                       "cap_reserved_day = NULL, cap_reserved_segments = 0 "
                       "WHERE id = ? AND status = ?",
                       {std::string(kQueueDeleted), actor, reason, id, std::string(expected)}));
    if (!queue.ok() || !*queue) return queue;
    if (Status s = appendItemEvent(c, id, EventStatus::kDeleted); !s.ok()) return s;
    if (alongside) {
      if (Status s = alongside(c); !s.ok()) return s;
    }
    return true;
  });
}

StatusOr<int64_t> QueueStore::clearFinished(
    const std::string& reason, const std::string& actor, const ClearSettler& settle,
    const std::function<Status(Conn&, int64_t)>& alongside) {
  // Picks the finished items whose consent change has not been settled, and locks them so that no
  // other caller settles them at the same time.
  static const std::string* pendingSql = new std::string(absl::StrCat(
      "SELECT id FROM sms_queue WHERE status IN (", std::string(kClearedWithoutListSql),
      ") AND consent_finalize_status IS NOT NULL AND consent_finalized_at IS NULL "
      "ORDER BY created_at FOR UPDATE"));
  const std::string clearSql = absl::StrCat(
      "UPDATE sms_queue SET status = ?, deleted_at = UTC_TIMESTAMP(6), "
      "last_manual_action = 'clear_terminal', last_manual_action_by = ?, "
      "last_manual_action_at = UTC_TIMESTAMP(6), cancel_reason = ?, cap_reserved_day = NULL, "
      "cap_reserved_segments = 0 WHERE status IN (",
      std::string(kClearedWithoutListSql), ")");
  int64_t cleared = 0;
  Status s = db_.withTx([&](Conn& c) -> Status {
    StatusOr<SqlResult> pending = c.query(*pendingSql);
    if (!pending.ok()) return pending.status();
    std::vector<std::string> ids;
    for (const SqlRow& row : pending->rows) ids.push_back(row.str(size_t{0}));
    // Settling comes before the clearing update, in the same transaction. `settle` returns the ids
    // to leave out: if it is given A, B and C and returns B, then A and C are cleared and B stays.
    StatusOr<std::vector<std::string>> kept = settle(c, ids);
    if (!kept.ok()) return kept.status();
    // Items whose change could not be settled stay as they are, visible to
    // the operator, rather than leave the queue with their change unwritten.
    std::string sql = clearSql;
    SqlParams params = {std::string(kQueueDeleted), actor, reason};
    // The clause is added only for a non-empty list, since "NOT IN ()" is not valid SQL. Its
    // values follow the three fixed ones, matching their place at the end of the text.
    if (!kept->empty()) {
      sql += " AND id NOT IN (";
      for (size_t i = 0; i < kept->size(); ++i) {
        sql += i == 0 ? "?" : ", ?";
        params.push_back((*kept)[i]);
      }
      sql += ")";
    }
    StatusOr<uint64_t> n = c.exec(sql, params);
    if (!n.ok()) return n.status();
    cleared = static_cast<int64_t>(*n);
    // Called without a check for an empty function, unlike in the other operator methods, so a
    // caller must pass one. It receives the number of rows cleared, and its error fails the whole
    // clearing.
    return alongside(c, cleared);
  });
  if (!s.ok()) return s;
  return cleared;
}

}  // namespace lw
