/*
 * Reads and changes the rows of calling applications, their keys and their limits, and counts
 * their messages per day. create, addKey, revokeKey and setLimits share one shape: a withTx body
 * writes the change and then its audit row, and any error status it returns becomes the method's
 * result. A refusal such as a missing application is not an error, so the body returns OK and the
 * outcome travels in a KeyChange. The reads go straight to the pool and take no row locks.
 * takeDailyMessageIn instead works on the caller's connection, so its count stands or falls with
 * the caller's transaction.
 */
#include "storage/applications_store.h"

#include <map>

#include "absl/strings/str_cat.h"

namespace lw {
namespace {

// MySQL's error number for a row that breaks a unique index.
constexpr unsigned kDuplicateKey = 1062;

// A NULL column leaves the optional empty, which means no limit, while a stored 0 stays a real
// limit of zero. The row must carry both columns under these names, so findKey() and list() select
// them unaliased.
ApplicationLimits limitsFromRow(const SqlRow& r) {
  ApplicationLimits limits;
  if (!r.isNull("messages_per_second")) limits.messagesPerSecond = r.f64("messages_per_second");
  if (!r.isNull("messages_per_day")) limits.messagesPerDay = r.i64("messages_per_day");
  return limits;
}

// An empty optional is bound as SQL NULL, the form limitsFromRow() reads back as no limit.
SqlParam optionalParam(const std::optional<double>& v) {
  return v ? SqlParam(*v) : SqlParam(SqlNull{});
}
SqlParam optionalParam(const std::optional<int64_t>& v) {
  return v ? SqlParam(*v) : SqlParam(SqlNull{});
}

// Builds the audit details, naming both limits even when unset: 2.5 per second and no daily limit
// gives "messages_per_second=2.5 messages_per_day=none".
std::string limitsText(const ApplicationLimits& l) {
  return absl::StrCat(
      "messages_per_second=", l.messagesPerSecond ? absl::StrCat(*l.messagesPerSecond) : "none",
      " messages_per_day=", l.messagesPerDay ? absl::StrCat(*l.messagesPerDay) : "none");
}

// Runs on the caller's connection so that the key commits together with the audit row, and in
// create() with the application itself. Only the hash is written here, so the whole key cannot be
// read back from the table.
Status insertKey(Conn& c, const std::string& appId, const NewKey& key, const std::string& actor) {
  return c
      .exec("INSERT INTO sms_application_keys (prefix, application_id, key_hash, scopes, "
            "created_at, created_by) VALUES (?, ?, ?, ?, UTC_TIMESTAMP(6), ?)",
            {key.prefix, appId, key.hashHex, key.scopes, actor})
      .status();
}

}  // namespace

// Looks a key up by prefix alone. It compares no hash and does not turn a revoked key away: the
// caller gets hashHex and revoked and has to test both. The inner join means that a key whose
// application row is gone counts as not found.
StatusOr<std::optional<StoredKey>> ApplicationsStore::findKey(const std::string& prefix) {
  StatusOr<SqlResult> rows = db_.query(
      "SELECT k.prefix, k.application_id, a.name, k.key_hash, k.scopes, "
      "k.revoked_at IS NOT NULL AS revoked, a.messages_per_second, a.messages_per_day "
      "FROM sms_application_keys k JOIN sms_applications a ON a.id = k.application_id "
      "WHERE k.prefix = ?",
      {prefix});
  if (!rows.ok()) return rows.status();
  // An unknown prefix is an OK result holding an empty optional, so callers can tell it from a
  // failed query.
  if (rows->rows.empty()) return std::optional<StoredKey>();
  const SqlRow& r = rows->rows[0];
  return std::optional<StoredKey>(StoredKey{.prefix = r.str("prefix"),
                                            .applicationId = r.str("application_id"),
                                            .applicationName = r.str("name"),
                                            .hashHex = r.str("key_hash"),
                                            .scopes = r.str("scopes"),
                                            .revoked = r.boolean("revoked"),
                                            .limits = limitsFromRow(r)});
}

// The lock lasts until the transaction of `c` ends, so this has to run inside withTx; under
// autocommit it would be released as soon as the statement finished.
StatusOr<bool> ApplicationsStore::lockApplication(Conn& c, const std::string& appId) {
  StatusOr<SqlResult> rows =
      c.query("SELECT id FROM sms_applications WHERE id = ? FOR UPDATE", {appId});
  if (!rows.ok()) return rows.status();
  return !rows->rows.empty();
}

// Takes the connection of the change it records, and callers return its status from their
// transaction body, so a failed audit insert fails the change too. An empty prefix or empty
// details go through nullIfEmpty, since some actions have no key or nothing more to tell.
Status ApplicationsStore::audit(Conn& c, const std::string& appId, const std::string& action,
                                const std::string& prefix, const std::string& actor,
                                const std::string& details) {
  return c
      .exec("INSERT INTO sms_application_audit (application_id, action, key_prefix, "
            "performed_by, details, created_at) VALUES (?, ?, ?, ?, ?, UTC_TIMESTAMP(6))",
            {appId, action, nullIfEmpty(prefix), actor, nullIfEmpty(details)})
      .status();
}

// Writes four rows in one transaction: the application, its first key and an audit row for each.
// The key gets its own "add_key" entry, so the trail shows a first key in the same form as one
// added later by addKey().
StatusOr<KeyChange> ApplicationsStore::create(const NewApplication& app, const NewKey& key,
                                              const std::string& actor) {
  Status s = db_.withTx([&](Conn& c) -> Status {
    StatusOr<uint64_t> inserted = c.exec(
        "INSERT INTO sms_applications (id, name, messages_per_second, messages_per_day, "
        "default_callback_url, callback_signing_secret, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(6), UTC_TIMESTAMP(6))",
        {app.id, app.name, optionalParam(app.limits.messagesPerSecond),
         optionalParam(app.limits.messagesPerDay), nullIfEmpty(app.defaultCallbackUrl),
         nullIfEmpty(app.callbackSigningSecret)});
    if (!inserted.ok()) return inserted.status();
    if (Status k = insertKey(c, app.id, key, actor); !k.ok()) return k;
    if (Status a = audit(c, app.id, "create_application", "", actor, limitsText(app.limits));
        !a.ok()) {
      return a;
    }
    return audit(c, app.id, "add_key", key.prefix, actor, "scopes=" + key.scopes);
  });
  // Tested before the general error return, because a duplicate is an outcome the caller can act
  // on; in the other order it would come back as a plain SQL failure.
  if (sqlErrno(s) == kDuplicateKey) return KeyChange::kNameTaken;
  if (!s.ok()) return s;
  return KeyChange::kDone;
}

// Adds the key only if the application exists and has room. The lock comes before the count on
// purpose: a count taken first could miss a key that another transaction commits while this one
// waits for the lock.
StatusOr<KeyChange> ApplicationsStore::addKey(const std::string& appId, const NewKey& key,
                                              int maxLive, const std::string& actor) {
  KeyChange change = KeyChange::kDone;
  Status s = db_.withTx([&](Conn& c) -> Status {
    // Set again inside the body so that, should the body run more than once, an outcome left by an
    // earlier run does not survive.
    change = KeyChange::kDone;
    // The application's row lock orders concurrent additions, so two of
    // them cannot both see room for one more.
    StatusOr<bool> exists = lockApplication(c, appId);
    if (!exists.ok()) return exists.status();
    if (!*exists) {
      change = KeyChange::kNoApplication;
      return absl::OkStatus();
    }
    StatusOr<SqlResult> live = c.query(
        "SELECT COUNT(*) AS n FROM sms_application_keys "
        "WHERE application_id = ? AND revoked_at IS NULL",
        {appId});
    if (!live.ok()) return live.status();
    // Revoked keys are not counted, so revoking one makes room. With maxLive 2, one live key lets
    // the insert go on, while two give kTooManyKeys. COUNT without GROUP BY returns a row even
    // when nothing matches, so rows[0] exists.
    if (live->rows[0].i64("n") >= maxLive) {
      change = KeyChange::kTooManyKeys;
      return absl::OkStatus();
    }
    if (Status k = insertKey(c, appId, key, actor); !k.ok()) return k;
    return audit(c, appId, "add_key", key.prefix, actor, "scopes=" + key.scopes);
  });
  if (!s.ok()) return s;
  return change;
}

// Needs no application lock: the test for a live key and the write are one UPDATE. Of two
// concurrent revocations the second waits for the row, then finds revoked_at set and matches
// nothing, so the first time and actor are kept.
StatusOr<KeyChange> ApplicationsStore::revokeKey(const std::string& appId,
                                                 const std::string& prefix,
                                                 const std::string& actor) {
  KeyChange change = KeyChange::kDone;
  Status s = db_.withTx([&](Conn& c) -> Status {
    StatusOr<uint64_t> revoked = c.exec(
        "UPDATE sms_application_keys SET revoked_at = UTC_TIMESTAMP(6), revoked_by = ? "
        "WHERE prefix = ? AND application_id = ? AND revoked_at IS NULL",
        {actor, prefix, appId});
    if (!revoked.ok()) return revoked.status();
    // No match covers an unknown prefix, a key of another application and a key already revoked.
    // All three give kNoKey and leave no audit row, as nothing changed.
    if (*revoked == 0) {
      change = KeyChange::kNoKey;
      return absl::OkStatus();
    }
    change = KeyChange::kDone;
    return audit(c, appId, "revoke_key", prefix, actor, "");
  });
  if (!s.ok()) return s;
  return change;
}

// Replaces both limits at once. An empty optional writes NULL and so removes that limit: passing
// only messagesPerSecond = 5 also clears a daily limit set before. A caller who wants to change
// one must pass the other's current value along.
StatusOr<KeyChange> ApplicationsStore::setLimits(const std::string& appId,
                                                 const ApplicationLimits& limits,
                                                 const std::string& actor) {
  KeyChange change = KeyChange::kDone;
  Status s = db_.withTx([&](Conn& c) -> Status {
    StatusOr<bool> exists = lockApplication(c, appId);
    if (!exists.ok()) return exists.status();
    // Whether the application exists is decided by the locking read; the row count of the UPDATE
    // below is not looked at.
    change = *exists ? KeyChange::kDone : KeyChange::kNoApplication;
    if (!*exists) return absl::OkStatus();
    StatusOr<uint64_t> updated = c.exec(
        "UPDATE sms_applications SET messages_per_second = ?, messages_per_day = ?, "
        "updated_at = UTC_TIMESTAMP(6) WHERE id = ?",
        {optionalParam(limits.messagesPerSecond), optionalParam(limits.messagesPerDay), appId});
    if (!updated.ok()) return updated.status();
    return audit(c, appId, "set_limits", "", actor, limitsText(limits));
  });
  if (!s.ok()) return s;
  return change;
}

// Joins applications and keys in memory from two separate reads, not one snapshot. Keys of an
// application created between the two reads are left out, since only applications from the first
// read are listed. The signing secret itself is not selected, only whether there is one.
StatusOr<std::vector<ApplicationInfo>> ApplicationsStore::list() {
  StatusOr<SqlResult> apps = db_.query(
      "SELECT id, name, messages_per_second, messages_per_day, "
      "COALESCE(default_callback_url, '') AS default_callback_url, "
      "callback_signing_secret IS NOT NULL AS has_secret, created_at "
      "FROM sms_applications ORDER BY name");
  if (!apps.ok()) return apps.status();
  // Sorted over all applications together; the loop below appends in this order, so each
  // application's own list also ends up newest first.
  StatusOr<SqlResult> keys = db_.query(
      "SELECT prefix, application_id, scopes, created_at, COALESCE(created_by, '') AS created_by, "
      "revoked_at, COALESCE(revoked_by, '') AS revoked_by FROM sms_application_keys "
      "ORDER BY created_at DESC");
  if (!keys.ok()) return keys.status();
  std::map<std::string, std::vector<KeyInfo>> byApp;
  for (const SqlRow& k : keys->rows) {
    // created_at is dereferenced without a test and so must not be NULL; insertKey() sets it.
    // revoked_at stays optional because a live key has none.
    byApp[k.str("application_id")].push_back(KeyInfo{.prefix = k.str("prefix"),
                                                      .scopes = k.str("scopes"),
                                                      .createdAt = *k.time("created_at"),
                                                      .createdBy = k.str("created_by"),
                                                      .revokedAt = k.time("revoked_at"),
                                                      .revokedBy = k.str("revoked_by")});
  }
  std::vector<ApplicationInfo> out;
  for (const SqlRow& a : apps->rows) {
    // For an application without keys, operator[] makes an empty vector, so it is listed with no
    // keys rather than dropped. The vectors can be moved out because byApp is not read after this
    // loop.
    out.push_back(ApplicationInfo{.id = a.str("id"),
                                  .name = a.str("name"),
                                  .limits = limitsFromRow(a),
                                  .defaultCallbackUrl = a.str("default_callback_url"),
                                  .hasCallbackSigningSecret = a.boolean("has_secret"),
                                  .createdAt = *a.time("created_at"),
                                  .keys = std::move(byApp[a.str("id")])});
  }
  return out;
}

// An empty optional means no such application. An application that has neither setting still gives
// a value, with both strings "".
StatusOr<std::optional<ApplicationCallback>> ApplicationsStore::callback(
    const std::string& appId) {
  StatusOr<SqlResult> rows = db_.query(
      "SELECT COALESCE(default_callback_url, '') AS url, "
      "COALESCE(callback_signing_secret, '') AS secret FROM sms_applications WHERE id = ?",
      {appId});
  if (!rows.ok()) return rows.status();
  if (rows->rows.empty()) return std::optional<ApplicationCallback>();
  return std::optional<ApplicationCallback>(ApplicationCallback{
      .defaultUrl = rows->rows[0].str("url"), .signingSecret = rows->rows[0].str("secret")});
}

// Returns true when the message was counted. With limit 3 and 2 counted, the UPDATE raises the row
// to 3 and returns true; the next call finds 3 < 3 false, changes nothing and returns false. A
// rollback by the caller takes the count back as well. `day` is used as given, so the caller picks
// the right Pacific day.
StatusOr<bool> ApplicationsStore::takeDailyMessageIn(Conn& c, const std::string& appId,
                                                     const std::string& day, int64_t limit) {
  // The row first, so the conditional step below always finds it; both
  // hold its lock to the commit, so concurrent sends count one at a time.
  StatusOr<uint64_t> made = c.exec(
      "INSERT INTO sms_application_daily_usage (application_id, usage_day, messages) "
      "VALUES (?, ?, 0) ON DUPLICATE KEY UPDATE messages = messages",
      {appId, day});
  if (!made.ok()) return made.status();
  // Test and increment are one statement, so the count cannot pass the limit between a read and a
  // write.
  StatusOr<uint64_t> taken = c.exec(
      "UPDATE sms_application_daily_usage SET messages = messages + 1 "
      "WHERE application_id = ? AND usage_day = ? AND messages < ?",
      {appId, day, limit});
  if (!taken.ok()) return taken.status();
  // The count of this UPDATE is the answer; the insert above is only checked for errors, because
  // it succeeds both for a new row and for one already there.
  return *taken == 1;
}

// The left joins keep events whose message or application row is missing, so the segments still
// add up to the day's total. GROUP BY 1 means the coalesced app_id, which puts a missing message
// and an empty app_id in the same "" group. Events of 2 and 1 segments for one application and 4
// for "" give "" with 4 first, then the application with 3.
StatusOr<std::vector<AppSegments>> ApplicationsStore::tmobileSegmentsByApp(
    Pool& db, const std::string& day) {
  StatusOr<SqlResult> rows = db.query(
      "SELECT COALESCE(m.app_id, '') AS app_id, a.name, SUM(e.segments) AS segments "
      "FROM sms_tmobile_usage_events e LEFT JOIN sms_messages m ON m.id = e.message_id "
      "LEFT JOIN sms_applications a ON a.id = m.app_id "
      "WHERE e.pacific_day = ? AND e.carrier_usage_kind = 'known_tmobile' AND e.event_type = 'sent' "
      "GROUP BY 1, 2 ORDER BY 3 DESC",
      {day});
  if (!rows.ok()) return rows.status();
  std::vector<AppSegments> out;
  for (const SqlRow& r : rows->rows) {
    out.push_back({.appId = r.str("app_id"), .appName = r.str("name"),
                   .segments = r.i64("segments")});
  }
  return out;
}

}  // namespace lw
