/*
 * Moves callback events through their states in sms_callback_events: claimDue() hands out pending
 * ones, markDelivered() or markFailed() records how the attempt ended, and the replays bring dead
 * ones back. A claimed event has no state of its own; it stays pending with a claim token and a
 * later next_attempt_at. Results must be reported with the ClaimedEvent that claimDue() returned,
 * as its seq and token select the row. Due times, leases and retry periods are all reckoned with
 * the database's clock, so the instances' own clocks need not agree.
 */
#include "storage/callback_deliveries.h"

#include "absl/strings/str_cat.h"
#include "core/json.h"

namespace lw {
namespace {

// Durations reach SQL as whole microseconds for INTERVAL ? MICROSECOND, so 1.5 seconds is bound as
// 1500000; any smaller fraction is cut off.
int64_t micros(absl::Duration d) { return absl::ToInt64Microseconds(d); }

// Due pending events that no earlier pending event of their message holds
// back. The inner read is a plain one: only the rows handed out are locked.
constexpr char kClaimSql[] =
    "SELECT e.seq, e.id, e.message_id, e.callback_url, COALESCE(e.app, '') AS app, e.payload, "
    "e.attempts FROM sms_callback_events e "
    "WHERE e.state = 'pending' AND e.next_attempt_at <= UTC_TIMESTAMP(6) "
    "AND NOT EXISTS (SELECT 1 FROM sms_callback_events p WHERE p.message_id = e.message_id "
    "AND p.state = 'pending' AND p.seq < e.seq) "
    "ORDER BY e.next_attempt_at, e.seq LIMIT ? FOR UPDATE SKIP LOCKED";

// Ends with a space and no WHERE, which list() appends. COALESCE turns the NULL status code that
// markFailed() stores when no answer came back into 0.
constexpr char kListColumns[] =
    "SELECT id, message_id, event_type, status, callback_url, state, attempts, "
    "COALESCE(last_error, '') AS last_error, COALESCE(last_status_code, 0) AS last_status_code, "
    "next_attempt_at, last_attempt_at, dead_at, created_at FROM sms_callback_events ";

// Expects the columns of kListColumns. A NULL created_at would show as the Unix epoch, since that
// field is not optional.
DeliveryRecord recordOf(const SqlRow& row) {
  DeliveryRecord r{.id = row.str("id"),
                   .messageId = row.str("message_id"),
                   .type = row.str("event_type"),
                   .status = row.str("status"),
                   .url = row.str("callback_url"),
                   .state = row.str("state"),
                   .attempts = row.i64("attempts"),
                   .lastError = row.str("last_error"),
                   .lastStatusCode = row.i64("last_status_code"),
                   .lastAttemptAt = row.time("last_attempt_at"),
                   .deadAt = row.time("dead_at"),
                   .createdAt = row.time("created_at").value_or(absl::UnixEpoch())};
  // The column still holds a time once an event is delivered or dead, but no attempt will follow,
  // so it is shown for pending events only.
  if (r.state == "pending") r.nextAttemptAt = row.time("next_attempt_at");
  return r;
}

// Callers must append a WHERE clause. Moving retries_since matters most: with the old value
// markFailed() would find the retry period already over and make the event dead again on its first
// failure. last_error is kept, so a replayed event is listed under kFailing until it is delivered.
constexpr char kReplaySet[] =
    "UPDATE sms_callback_events SET state = 'pending', next_attempt_at = UTC_TIMESTAMP(6), "
    "retries_since = UTC_TIMESTAMP(6), attempts = 0, dead_at = NULL, claim_token = NULL ";

}  // namespace

// Selects and leases in one transaction, so the row locks hold until the new token and due time
// are written. Peers skip the locked rows meanwhile, and afterwards pass over them because they
// are no longer due.
StatusOr<std::vector<ClaimedEvent>> CallbackDeliveries::claimDue(int64_t limit,
                                                                absl::Duration lease) {
  std::vector<ClaimedEvent> claimed;
  Status s = db_.withTx([&](Conn& c) -> Status {
    // Starts each run of the body with an empty list, so rows from an earlier run could not be
    // handed out without a claim.
    claimed.clear();
    StatusOr<SqlResult> rows = c.query(kClaimSql, {limit});
    if (!rows.ok()) return rows.status();
    // Also keeps the UPDATE below from being built with an empty IN (), which MySQL rejects as a
    // syntax error.
    if (rows->rows.empty()) return absl::OkStatus();
    // One token serves the whole batch; results stay apart because they match on seq as well.
    const std::string token = newId();
    std::string seqs;
    for (const SqlRow& row : rows->rows) {
      // The SELECT saw attempts before the UPDATE below adds one, so one is added here too: a
      // stored 2 becomes 3 both in the row and in the event.
      claimed.push_back({.seq = static_cast<uint64_t>(row.i64("seq")),
                         .id = row.str("id"),
                         .messageId = row.str("message_id"),
                         .url = row.str("callback_url"),
                         .app = row.str("app"),
                         .payload = row.str("payload"),
                         .claimToken = token,
                         .attempts = row.i64("attempts") + 1});
      // Builds a list such as "7,9". The values are integers read from the table, so they can go
      // into the SQL text without quoting.
      absl::StrAppend(&seqs, seqs.empty() ? "" : ",", claimed.back().seq);
    }
    // The state is left pending, so the NOT EXISTS in kClaimSql goes on holding back later events
    // of the same message during the attempt. Attempts are counted at the claim, so one whose
    // claimer died is counted too.
    return c
        .exec(absl::StrCat("UPDATE sms_callback_events SET attempts = attempts + 1, "
                           "claim_token = ?, next_attempt_at = UTC_TIMESTAMP(6) + INTERVAL ? "
                           "MICROSECOND WHERE seq IN (",
                           seqs, ")"),
              {token, micros(lease)})
        .status();
  });
  if (!s.ok()) return s;
  // Runs after the claim has committed. If it fails, the caller gets no events, and those claimed
  // come due again when their lease runs out.
  if (Status secrets = readAppSecrets(claimed); !secrets.ok()) return secrets;
  return claimed;
}

// Fetches the secrets of the whole batch in one query. An event without an application, or whose
// application has no row, keeps its appSecret empty.
Status CallbackDeliveries::readAppSecrets(std::vector<ClaimedEvent>& claimed) {
  // Read apart from the claim, so claiming locks no application's row.
  std::string ids;
  SqlParams params;
  for (const ClaimedEvent& e : claimed) {
    if (e.app.empty()) continue;
    // One placeholder per event, repeats included: events of a, a and b give "?,?,?", and IN still
    // returns each application's row once.
    absl::StrAppend(&ids, ids.empty() ? "?" : ",?");
    params.push_back(e.app);
  }
  if (ids.empty()) return absl::OkStatus();
  StatusOr<SqlResult> rows = db_.query(
      absl::StrCat("SELECT id, COALESCE(callback_signing_secret, '') AS secret "
                   "FROM sms_applications WHERE id IN (", ids, ")"),
      params);
  if (!rows.ok()) return rows.status();
  // Several events may share an application, so each row is checked against the whole batch rather
  // than stopping at the first match.
  for (const SqlRow& row : rows->rows) {
    for (ClaimedEvent& e : claimed) {
      if (e.app == row.str("id")) e.appSecret = row.str("secret");
    }
  }
  return absl::OkStatus();
}

// Clears the token along with the state change, so reporting the same claim twice returns false
// the second time. A lease that has run out does not matter by itself: until another claim
// replaces the token, the late result still counts.
StatusOr<bool> CallbackDeliveries::markDelivered(const ClaimedEvent& e, int statusCode) {
  StatusOr<uint64_t> n = db_.exec(
      "UPDATE sms_callback_events SET state = 'delivered', delivered_at = UTC_TIMESTAMP(6), "
      "last_attempt_at = UTC_TIMESTAMP(6), last_status_code = ?, last_error = NULL, "
      "claim_token = NULL WHERE seq = ? AND claim_token = ? AND state = 'pending'",
      {int64_t{statusCode}, static_cast<int64_t>(e.seq), e.claimToken});
  if (!n.ok()) return n.status();
  return *n > 0;
}

// The event dies when its next attempt would fall after the end of the retry period. With
// retries_since 10:00, a period of 60 minutes and retryAfter of 10, a failure at 10:45 gives 10:55
// and stays pending, while one at 10:55 gives 11:05 and is dead. The WHERE clause tests the state
// from before the update. Status code 0 is stored as NULL, and the error is cut to 500 bytes.
StatusOr<bool> CallbackDeliveries::markFailed(const ClaimedEvent& e, const FailedAttempt& f) {
  // The assignments run left to right, so dead_at sees the new state.
  StatusOr<uint64_t> n = db_.exec(
      "UPDATE sms_callback_events SET "
      "state = IF(UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND > "
      "retries_since + INTERVAL ? MICROSECOND, 'dead', 'pending'), "
      "dead_at = IF(state = 'dead', UTC_TIMESTAMP(6), NULL), "
      "next_attempt_at = UTC_TIMESTAMP(6) + INTERVAL ? MICROSECOND, "
      "last_error = ?, last_status_code = NULLIF(?, 0), last_attempt_at = UTC_TIMESTAMP(6), "
      "claim_token = NULL WHERE seq = ? AND claim_token = ? AND state = 'pending'",
      {micros(f.retryAfter), micros(f.retryPeriod), micros(f.retryAfter),
       f.error.substr(0, 500), int64_t{f.statusCode}, static_cast<int64_t>(e.seq), e.claimToken});
  if (!n.ok()) return n.status();
  return *n > 0;
}

// Two separate reads, so an event that changes state between them may be counted in both or in
// neither. With nothing pending MIN gives NULL, which COALESCE turns into an age of 0.
StatusOr<DeliveryCounts> CallbackDeliveries::counts() {
  StatusOr<SqlResult> pending = db_.query(
      "SELECT COUNT(*), COALESCE(TIMESTAMPDIFF(MICROSECOND, MIN(created_at), "
      "UTC_TIMESTAMP(6)), 0) FROM sms_callback_events WHERE state = 'pending'");
  if (!pending.ok()) return pending.status();
  StatusOr<SqlResult> dead =
      db_.query("SELECT COUNT(*) FROM sms_callback_events WHERE state = 'dead'");
  if (!dead.ok()) return dead.status();
  DeliveryCounts counts;
  if (!pending->rows.empty()) {
    counts.pending = pending->rows[0].i64(size_t{0});
    // The age comes in microseconds: 2500000 becomes 2.5 seconds. The columns have no aliases and
    // are read by position.
    counts.oldestPendingAgeSeconds = pending->rows[0].f64(size_t{1}) / 1e6;
  }
  if (!dead->rows.empty()) counts.dead = dead->rows[0].i64(size_t{0});
  return counts;
}

// kFailing is the part of kPending whose last attempt failed, so such an event appears in both
// listings. Each case must add its WHERE, because the URL filter is joined on with AND.
StatusOr<std::vector<DeliveryRecord>> CallbackDeliveries::list(DeliveryState state,
                                                               const std::string& url,
                                                               int64_t limit) {
  std::string sql = kListColumns;
  switch (state) {
    case DeliveryState::kPending:
      sql += "WHERE state = 'pending'";
      break;
    case DeliveryState::kFailing:
      sql += "WHERE state = 'pending' AND last_error IS NOT NULL";
      break;
    case DeliveryState::kDead:
      sql += "WHERE state = 'dead'";
      break;
  }
  SqlParams params;
  if (!url.empty()) {
    sql += " AND callback_url = ?";
    params.push_back(url);
  }
  // Orders by seq rather than by a time, so events with equal timestamps still have a fixed order.
  sql += " ORDER BY seq DESC LIMIT ?";
  params.push_back(limit);
  StatusOr<SqlResult> rows = db_.query(sql, params);
  if (!rows.ok()) return rows.status();
  std::vector<DeliveryRecord> out;
  for (const SqlRow& row : rows->rows) out.push_back(recordOf(row));
  return out;
}

// The locking read tells a missing event from one that is not dead, and holds the row so its state
// cannot change before the update.
StatusOr<ReplayOutcome> CallbackDeliveries::replay(const std::string& id,
                                                   const AlongsideReplay& alongside) {
  ReplayOutcome outcome = ReplayOutcome::kNotFound;
  Status s = db_.withTx([&](Conn& c) -> Status {
    StatusOr<SqlResult> rows =
        c.query("SELECT state FROM sms_callback_events WHERE id = ? FOR UPDATE", {id});
    if (!rows.ok()) return rows.status();
    if (rows->rows.empty()) {
      outcome = ReplayOutcome::kNotFound;
      return absl::OkStatus();
    }
    if (rows->rows[0].str(size_t{0}) != "dead") {
      outcome = ReplayOutcome::kNotDead;
      return absl::OkStatus();
    }
    StatusOr<uint64_t> n = c.exec(absl::StrCat(kReplaySet, "WHERE id = ?"), {id});
    if (!n.ok()) return n.status();
    outcome = ReplayOutcome::kReplayed;
    // Runs in the same transaction, so an error from `alongside` fails the replay as well and the
    // event stays dead. An empty function is allowed and means there is nothing more to write.
    return alongside ? alongside(c, 1) : absl::OkStatus();
  });
  if (!s.ok()) return s;
  return outcome;
}

StatusOr<int64_t> CallbackDeliveries::replayUrl(const std::string& url,
                                                const AlongsideReplay& alongside) {
  return replayWhere("callback_url", url, alongside);
}

StatusOr<int64_t> CallbackDeliveries::replayApp(const std::string& appId,
                                                const AlongsideReplay& alongside) {
  return replayWhere("app", appId, alongside);
}

// `column` is one of the two fixed names above, never caller text.
StatusOr<int64_t> CallbackDeliveries::replayWhere(const char* column, const std::string& value,
                                                  const AlongsideReplay& alongside) {
  // Needs no read first: the UPDATE itself picks the dead events, and its row count is the result.
  // `alongside` is called even when that count is 0, so it has to cope with a replay that brought
  // nothing back.
  int64_t replayed = 0;
  Status s = db_.withTx([&](Conn& c) -> Status {
    StatusOr<uint64_t> n =
        c.exec(absl::StrCat(kReplaySet, "WHERE state = 'dead' AND ", column, " = ?"), {value});
    if (!n.ok()) return n.status();
    replayed = static_cast<int64_t>(*n);
    return alongside ? alongside(c, replayed) : absl::OkStatus();
  });
  if (!s.ok()) return s;
  return replayed;
}

}  // namespace lw
