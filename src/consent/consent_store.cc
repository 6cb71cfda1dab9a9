/*
 * Keeps each number's current consent in sms_consent_numbers and appends every write to
 * sms_consent_history in the same transaction. Reads turn a row, or its absence, into
 * ConsentColumns, then a record, then an eligibility, so single, batched and API reads share one
 * decision. Writes lock the row, upsert it and add the history row; metrics and the log mirror
 * follow through committed once the transaction is over. Callers with their own transaction use
 * the overloads taking a Conn and call committed themselves.
 */
#include "consent/consent_store.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"

namespace lw {
namespace {

// Sticky columns keep their value unless the write brings a non-empty one.
constexpr char kUpsertConsent[] =
    "INSERT INTO sms_consent_numbers (phone_e164, status, status_source, "
    "last_status_change_at, opt_in_at, opt_out_at, user_ref, account_ref, tenant_ref, "
    "consent_text_version, consent_text, audit_metadata, manually_opted_out, opt_out_source, "
    "opt_in_source, last_inbound_message_sid, last_keyword, created_at, updated_at) "
    "VALUES (?, ?, ?, UTC_TIMESTAMP(6), %s, %s, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "UTC_TIMESTAMP(6), UTC_TIMESTAMP(6)) "
    "ON DUPLICATE KEY UPDATE "
    "status = VALUES(status), "
    "status_source = VALUES(status_source), "
    "last_status_change_at = UTC_TIMESTAMP(6), "
    "opt_in_at = IF(VALUES(status) = 'in', UTC_TIMESTAMP(6), opt_in_at), "
    "opt_out_at = IF(VALUES(status) = 'out', UTC_TIMESTAMP(6), opt_out_at), "
    "user_ref = VALUES(user_ref), "
    "account_ref = VALUES(account_ref), "
    "tenant_ref = VALUES(tenant_ref), "
    "consent_text_version = VALUES(consent_text_version), "
    "consent_text = VALUES(consent_text), "
    "audit_metadata = VALUES(audit_metadata), "
    "manually_opted_out = IF(? = 1, VALUES(manually_opted_out), manually_opted_out), "
    "opt_out_source = IF(COALESCE(VALUES(opt_out_source), '') = '', opt_out_source, "
    "VALUES(opt_out_source)), "
    "opt_in_source = IF(COALESCE(VALUES(opt_in_source), '') = '', opt_in_source, "
    "VALUES(opt_in_source)), "
    "last_inbound_message_sid = IF(COALESCE(VALUES(last_inbound_message_sid), '') = '', "
    "last_inbound_message_sid, VALUES(last_inbound_message_sid)), "
    "last_keyword = IF(COALESCE(VALUES(last_keyword), '') = '', last_keyword, "
    "VALUES(last_keyword)), "
    "updated_at = UTC_TIMESTAMP(6)";

// The previous status is NULL for a number's first write. The lock column holds the state after
// the write, not merely what the write asked for.
constexpr char kInsertHistory[] =
    "INSERT INTO sms_consent_history (phone_e164, previous_status, status, source, "
    "manually_opted_out, keyword, inbound_message_sid, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(6))";

// Every column a consent record is built from, and the number itself.
constexpr char kSelectConsentColumns[] =
    "SELECT phone_e164, status, status_source, last_status_change_at, created_at, updated_at, "
    "opt_in_at, opt_out_at, user_ref, account_ref, tenant_ref, consent_text_version, "
    "consent_text, CAST(audit_metadata AS CHAR) AS audit_metadata, "
    "COALESCE(manually_opted_out, FALSE) AS manually_opted_out, opt_out_source, "
    "opt_in_source, last_inbound_message_sid, last_keyword FROM sms_consent_numbers";

// The three required times fall back to the Unix epoch when NULL, because their fields can't be
// empty. The opt-in and opt-out times and the cell() columns stay optional, so the record can show
// null for them.
ConsentColumns columnsOf(const SqlRow& row) {
  ConsentColumns c;
  c.status = row.str("status");
  c.source = row.str("status_source");
  c.last = row.time("last_status_change_at").value_or(absl::Time{});
  c.created = row.time("created_at").value_or(absl::Time{});
  c.updated = row.time("updated_at").value_or(absl::Time{});
  c.inAt = row.time("opt_in_at");
  c.outAt = row.time("opt_out_at");
  c.userRef = row.cell("user_ref");
  c.accountRef = row.cell("account_ref");
  c.tenantRef = row.cell("tenant_ref");
  c.version = row.cell("consent_text_version");
  c.text = row.cell("consent_text");
  c.audit = row.cell("audit_metadata");
  c.manuallyOptedOut = row.boolean("manually_opted_out");
  c.optOutSource = row.cell("opt_out_source");
  c.optInSource = row.cell("opt_in_source");
  c.lastSid = row.cell("last_inbound_message_sid");
  c.lastKeyword = row.cell("last_keyword");
  return c;
}

// Never returns an empty string, which would not be valid JSON for audit_metadata.
std::string auditText(const Json& audit) {
  std::string text = encodeJson(audit);
  return text.empty() ? "{}" : text;
}

}  // namespace

// An empty optional means the number has no row, which is not an error. The share lock lasts only
// as long as the surrounding transaction, so asking for it outside one protects nothing after the
// query.
StatusOr<std::optional<ConsentColumns>> ConsentStore::columnsIn(Conn& conn,
                                                                const std::string& phone,
                                                                bool shareLock) {
  std::string sql = absl::StrCat(kSelectConsentColumns, " WHERE phone_e164 = ?");
  if (shareLock) sql += " LOCK IN SHARE MODE";
  StatusOr<SqlResult> res = conn.query(sql, {phone});
  if (!res.ok()) return res.status();
  if (res->rows.empty()) return std::optional<ConsentColumns>();
  return std::optional<ConsentColumns>(columnsOf(res->rows[0]));
}

// Batched form of readForSend: one query locks and reads all the rows, and each requested number
// gets an entry in the result.
StatusOr<absl::flat_hash_map<std::string, ConsentRead>> ConsentStore::readForSendMany(
    Conn& conn, const std::vector<std::string>& phones) {
  absl::flat_hash_map<std::string, ConsentRead> reads;
  // An empty list would produce "IN ()", which MySQL rejects as a syntax error.
  if (phones.empty()) return reads;
  SqlParams params(phones.begin(), phones.end());
  StatusOr<SqlResult> res = conn.query(
      absl::StrCat(kSelectConsentColumns, " WHERE phone_e164 IN (", placeholders(phones.size()),
                   ") LOCK IN SHARE MODE"),
      params);
  if (!res.ok()) return res.status();
  absl::flat_hash_map<std::string, ConsentColumns> stored;
  for (const SqlRow& row : res->rows) stored.emplace(row.str("phone_e164"), columnsOf(row));
  // Walks the requested numbers rather than the rows, so a number without a row still gets its
  // default, blocked entry. For two numbers with one row stored, the result has two entries. A
  // repeated number just writes the same entry again.
  for (const std::string& phone : phones) {
    auto it = stored.find(phone);
    std::optional<ConsentColumns> columns;
    if (it != stored.end()) columns = it->second;
    reads[phone] = readOf(phone, columns);
  }
  return reads;
}

// A number without a row reads as status "none" from source "default",
// created now.
Json ConsentStore::recordOf(const std::string& phone, const std::optional<ConsentColumns>& stored) {
  if (stored) return consentResponse(phone, *stored);
  ConsentColumns c;
  const absl::Time now = absl::Now();
  c.status = "none";
  c.source = "default";
  c.last = c.created = c.updated = now;
  return consentResponse(phone, c);
}

// Takes a connection of its own and no row lock, so the answer may be out of date by the time it
// is used; a sender that must rely on it uses readForSend in its transaction.
StatusOr<Json> ConsentStore::record(const std::string& phone) {
  StatusOr<PooledConn> conn = db_.acquire();
  if (!conn.ok()) return conn.status();
  return recordIn(**conn, phone);
}

StatusOr<Json> ConsentStore::recordIn(Conn& c, const std::string& phone) {
  StatusOr<std::optional<ConsentColumns>> stored = columnsIn(c, phone, /*shareLock=*/false);
  if (!stored.ok()) return stored.status();
  return recordOf(phone, *stored);
}

// The share lock makes a concurrent consent write wait until the caller's transaction ends, so the
// eligibility holds while the caller acts on it.
StatusOr<ConsentRead> ConsentStore::readForSend(Conn& c, const std::string& phone) {
  StatusOr<std::optional<ConsentColumns>> stored = columnsIn(c, phone, /*shareLock=*/true);
  if (!stored.ok()) return stored.status();
  return readOf(phone, *stored);
}

ConsentRead ConsentStore::readOf(const std::string& phone,
                                 const std::optional<ConsentColumns>& stored) {
  ConsentRead read{.eligibility = eligibilityOf(recordOf(phone, stored))};
  // Filled from a real row only. The default record carries the current time as its last change,
  // and passing that on would make a number without a row look as if it had been changed just now.
  if (stored) read.lastChange = stored->last;
  return read;
}

StatusOr<ConsentEligibility> ConsentStore::eligibility(const std::string& phone) {
  StatusOr<Json> r = record(phone);
  if (!r.ok()) return r.status();
  return eligibilityOf(*r);
}

StatusOr<std::vector<std::string>> ConsentStore::numbers(const std::string& status, int64_t limit) {
  // StatusOr needs some value before the branches; both of them replace this one.
  StatusOr<SqlResult> res = absl::InternalError("unset");
  // An empty status means no filter, so numbers of every status are listed, the most recently
  // updated first.
  if (status.empty()) {
    res = db_.query("SELECT phone_e164 FROM sms_consent_numbers ORDER BY updated_at DESC LIMIT ?",
                    {limit});
  } else {
    res = db_.query(
        "SELECT phone_e164 FROM sms_consent_numbers WHERE status = ? "
        "ORDER BY updated_at DESC LIMIT ?",
        {status, limit});
  }
  if (!res.ok()) return res.status();
  std::vector<std::string> out;
  out.reserve(res->rows.size());
  for (const SqlRow& row : res->rows) out.push_back(row.str(size_t{0}));
  return out;
}

// Must run inside a transaction: without one the row lock is gone as soon as the select ends, and
// the upsert and its history row could be stored one without the other.
Status ConsentStore::write(Conn& c, const ConsentWrite& w) {
  // The row lock taken here keeps concurrent writers of one number in
  // order, so each history row names the status it replaced.
  StatusOr<SqlResult> before = c.query(
      "SELECT status, COALESCE(manually_opted_out, FALSE) FROM sms_consent_numbers "
      "WHERE phone_e164 = ? FOR UPDATE",
      {w.phone});
  if (!before.ok()) return before.status();
  // Stays NULL when the number has no row yet, which sets a first write apart from a change of
  // status in the history.
  SqlParam previousStatus = SqlNull{};
  bool lockBefore = false;
  if (!before->rows.empty()) {
    previousStatus = before->rows[0].str(0);
    lockBefore = before->rows[0].boolean(1);
  }
  // The two %s slots serve the insert case alone; the update clause picks its times from
  // VALUES(status). A new number with status "in" gets opt_in_at now and opt_out_at NULL, while an
  // existing row changed to "in" keeps its old opt_out_at. Any other percent sign added to the
  // template would have to be escaped.
  const std::string sql =
      absl::StrFormat(kUpsertConsent, w.status == "in" ? "UTC_TIMESTAMP(6)" : "NULL",
                      w.status == "out" ? "UTC_TIMESTAMP(6)" : "NULL");
  // An unset manualOptOut is sent as 0 here, and the last parameter tells the update whether to
  // use it. With a stored lock of 1, an unset value keeps 1 and an explicit false stores 0; a new
  // row gets 0 in both cases.
  const bool lock = w.manualOptOut.value_or(false);
  // The order must follow the placeholders: fourteen for VALUES, then one for the lock test in the
  // update clause. Empty references and consent texts overwrite stored ones with NULL, so a write
  // has to bring them along to keep them; the opt-in and opt-out sources, message sid and keyword
  // survive an empty value.
  StatusOr<uint64_t> upserted =
      c.exec(sql, {w.phone, w.status, w.source, nullIfEmpty(w.userRef), nullIfEmpty(w.accountRef),
                   nullIfEmpty(w.tenantRef), nullIfEmpty(w.textVersion), nullIfEmpty(w.text),
                   auditText(w.audit), int64_t{lock ? 1 : 0}, nullIfEmpty(w.optOutSource),
                   nullIfEmpty(w.optInSource), nullIfEmpty(w.lastInboundSid),
                   nullIfEmpty(w.lastKeyword), int64_t{w.manualOptOut.has_value() ? 1 : 0}});
  if (!upserted.ok()) return upserted.status();
  // Without an explicit lock value the history repeats the lock read before the write, which is
  // what the upsert kept. The keyword and sid are this write's own, so they can be NULL here while
  // the number's row still shows earlier ones.
  return c
      .exec(kInsertHistory, {w.phone, previousStatus, w.status, w.source,
                             w.manualOptOut.value_or(lockBefore), nullIfEmpty(w.lastKeyword),
                             nullIfEmpty(w.lastInboundSid)})
      .status();
}

// Takes the same row lock as write, so a caller can compare the time and then write in one
// transaction with no other change in between. Empty means that no change is stored for the
// number.
StatusOr<std::optional<absl::Time>> ConsentStore::lockLastChange(Conn& c,
                                                                 const std::string& phone) {
  StatusOr<SqlResult> res = c.query(
      "SELECT last_status_change_at FROM sms_consent_numbers WHERE phone_e164 = ? FOR UPDATE",
      {phone});
  if (!res.ok()) return res.status();
  if (res->rows.empty()) return std::optional<absl::Time>();
  return res->rows[0].time(size_t{0});
}

// Call once per write and only after its commit. Inside the transaction, a rollback or a retry
// would count and log changes that were never stored, or the same one twice.
void ConsentStore::committed(const ConsentWrite& w) {
  changes_.labels({metricLabel(w.source), metricLabel(w.status)}).inc();
  mirror_.insertSmsLog("activity", Json{{"activity", "consent_updated"},
                                        {"phone_e164", w.phone},
                                        {"status", w.status},
                                        {"source", w.source},
                                        {"metadata", auditText(w.audit)},
                                        {"created_at", formatTime(absl::Now())}});
}

Status ConsentStore::write(const ConsentWrite& w) {
  // The lambda may run again if the transaction is retried, so it does nothing but database work;
  // the metric and log wait until it has succeeded.
  if (Status s = db_.withTx([&](Conn& c) { return write(c, w); }); !s.ok()) return s;
  committed(w);
  return absl::OkStatus();
}

StatusOr<Json> ConsentStore::history(const std::string& phone, int64_t limit) {
  // The id breaks ties between rows with the same created_at, so the newest insert comes first and
  // the order stays the same from call to call.
  StatusOr<SqlResult> rows = db_.query(
      "SELECT previous_status, status, source, manually_opted_out, keyword, "
      "inbound_message_sid, created_at FROM sms_consent_history WHERE phone_e164 = ? "
      "ORDER BY created_at DESC, id DESC LIMIT ?",
      {phone, limit});
  if (!rows.ok()) return rows.status();
  Json items;  // null when there are none, as the listings answer
  for (const SqlRow& row : rows->rows) {
    // Keeps NULL apart from an empty string, so a first write shows a null previous_status.
    auto nullable = [&](size_t i) { return row.isNull(i) ? Json() : Json(row.str(i)); };
    items.push_back(Json{{"previous_status", nullable(0)},
                         {"status", row.str(1)},
                         {"source", row.str(2)},
                         {"manually_opted_out", row.boolean(3)},
                         {"keyword", nullable(4)},
                         {"inbound_message_sid", nullable(5)},
                         {"created_at", formatTime(row.time(6).value_or(absl::UnixEpoch()))}});
  }
  return items;
}

// Opting in this way always lifts the manual lock and names the source as opt_in_source, replacing
// whatever the caller put in either field. Other statuses pass through unchanged: an "out" with
// manualOptOut unset leaves a stored lock in place and sets none on a new number.
ConsentWrite ConsentStore::plainWrite(ConsentWrite w) {
  if (w.status == "in") {
    w.manualOptOut = false;
    w.optInSource = w.source;
  }
  return w;
}

// For changes that should follow the plainWrite rules; a caller that needs exact control of the
// lock calls write directly.
Status ConsentStore::set(ConsentWrite w) { return write(plainWrite(std::move(w))); }

}  // namespace lw
