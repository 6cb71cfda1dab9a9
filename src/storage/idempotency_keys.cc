/*
 * Keeps one row per idempotency key so that a repeated request gets the stored answer instead of
 * running again. A request reserves its key with an insert, which the primary key lets one caller
 * win, and gets a fresh token. Recording an answer or releasing the key works only while the row
 * still holds that token and has no answer. A reservation left unanswered too long can be taken
 * over under a new token, which shuts out the earlier holder. Expired rows go when their key is
 * reserved again or in a periodic sweep.
 */
#include "storage/idempotency_keys.h"

#include <openssl/evp.h>

#include <algorithm>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/json.h"

namespace lw {
namespace {

// A try is used up when the row found after a duplicate-key error vanished, had expired or changed
// hands before it could be taken.
constexpr int kReserveAttempts = 3;
constexpr int64_t kSweepEverySeconds = 60;
constexpr int64_t kSweepBatch = 1000;
constexpr unsigned kDuplicateKey = 1062;

constexpr char kBadKey[] =
    "Idempotency-Key must be 1 to 255 visible ASCII characters (no spaces)";
constexpr char kTakenOver[] =
    "another request with this Idempotency-Key took it over; nothing was queued";

// The 32-byte digest becomes 64 hex characters, the width of the request_fingerprint column.
std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return absl::BytesToHexString(
      absl::string_view(reinterpret_cast<const char*>(digest), size));
}

int64_t seconds(absl::Duration d) { return absl::ToInt64Seconds(d); }

}  // namespace

// A NULL response_status marks a reservation not yet answered; the updates and the release rely on
// it. The ascii_bin collation compares keys with case, so "abc" and "ABC" are two keys. Tokens
// must fit the 32 characters of reservation.
const char kCreateIdempotencyKeysTable[] =
    "CREATE TABLE IF NOT EXISTS sms_idempotency_keys ("
    "idempotency_key VARCHAR(255) CHARACTER SET ascii COLLATE ascii_bin NOT NULL, "
    "request_fingerprint CHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL, "
    "reservation CHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL, "
    "response_status INT NULL, "
    "response_body MEDIUMTEXT NULL, "
    "reserved_at DATETIME(6) NOT NULL, "
    "expires_at DATETIME(6) NOT NULL, "
    "PRIMARY KEY (idempotency_key), "
    "KEY idx_sms_idempotency_expires (expires_at)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";

Status IdempotencyKeys::checkKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyLength) {
    return makeError(ErrorKind::kInvalidInput, kBadKey);
  }
  for (char ch : key) {
    // The range leaves out space (0x20) and DEL (0x7f). Bytes from 0x80 up are refused whether
    // char is signed, where they are negative, or unsigned.
    if (ch < 0x21 || ch > 0x7e) return makeError(ErrorKind::kInvalidInput, kBadKey);
  }
  return absl::OkStatus();
}

// A body that decodes as JSON is hashed in its re-encoded form, so {"a": 1} and {"a":1} give the
// same fingerprint. Any other body is hashed byte for byte.
std::string IdempotencyKeys::fingerprint(std::string_view method, std::string_view path,
                                         std::string_view body) {
  std::string canonical(body);
  if (StatusOr<Json> decoded = decodeJson(body); decoded.ok()) {
    if (std::string encoded = encodeJson(*decoded); !encoded.empty()) canonical = encoded;
  }
  // The NUL after the method and after the path keeps the parts apart: path "/a" with body "bc"
  // must not hash like path "/ab" with body "c".
  std::string data;
  data.reserve(method.size() + path.size() + canonical.size() + 2);
  data.append(method).push_back('\0');
  data.append(path).push_back('\0');
  data.append(canonical);
  return sha256Hex(data);
}

// The insert itself is the test for a free key; the row is read only after a duplicate-key error.
// Between that read and the next statement another request may change the row, so each later write
// names the token that was read.
StatusOr<IdempotencyKeys::Reservation> IdempotencyKeys::reserve(std::string_view key,
                                                                std::string_view fingerprint) {
  maybeSweep();
  const std::string k(key);
  for (int attempt = 0; attempt < kReserveAttempts; ++attempt) {
    const std::string token = newId();
    StatusOr<uint64_t> inserted = db_.exec(
        "INSERT INTO sms_idempotency_keys (idempotency_key, request_fingerprint, reservation, "
        "reserved_at, expires_at) VALUES (?, ?, ?, UTC_TIMESTAMP(6), "
        "UTC_TIMESTAMP(6) + INTERVAL ? SECOND)",
        {k, std::string(fingerprint), token, seconds(kLifetime)});
    if (inserted.ok()) return Reservation{Outcome::kReserved, {k, token}, {}};
    if (sqlErrno(inserted.status()) != kDuplicateKey) return inserted.status();

    // Both ages are judged by the database's clock, which also wrote the times, so clock
    // differences between instances do not matter.
    StatusOr<SqlResult> rows = db_.query(
        "SELECT request_fingerprint, reservation, response_status, response_body, "
        "expires_at <= UTC_TIMESTAMP(6) AS expired, "
        "reserved_at <= UTC_TIMESTAMP(6) - INTERVAL ? SECOND AS abandoned "
        "FROM sms_idempotency_keys WHERE idempotency_key = ?",
        {seconds(kAbandonedAfter), k});
    if (!rows.ok()) return rows.status();
    if (rows->rows.empty()) continue;  // expired and swept since the insert
    const SqlRow& row = rows->rows[0];
    const std::string held = row.str("reservation");
    // Expiry is tested first, so an old row blocks nobody, whatever its fingerprint or answer. If
    // another request has replaced the row since the read, the delete matches nothing and the next
    // try meets the new row.
    if (row.boolean("expired")) {
      StatusOr<uint64_t> gone = db_.exec(
          "DELETE FROM sms_idempotency_keys WHERE idempotency_key = ? AND reservation = ?",
          {k, held});
      if (!gone.ok()) return gone.status();
      continue;
    }
    // Tested before the replay, so a stored answer is not handed to a different request that
    // reuses the key.
    if (row.str("request_fingerprint") != fingerprint) return Reservation{Outcome::kMismatch};
    if (!row.isNull("response_status")) {
      return Reservation{Outcome::kReplay,
                         {},
                         {static_cast<int>(row.i64("response_status")),
                          row.str("response_body")}};
    }
    if (!row.boolean("abandoned")) return Reservation{Outcome::kInFlight};
    // Of two requests taking over the same reservation, the first changes the token and sees one
    // row; the second no longer matches, sees zero and tries again. An answer recorded in the
    // meantime also stops the takeover.
    StatusOr<uint64_t> taken = db_.exec(
        "UPDATE sms_idempotency_keys SET reservation = ?, reserved_at = UTC_TIMESTAMP(6), "
        "expires_at = UTC_TIMESTAMP(6) + INTERVAL ? SECOND "
        "WHERE idempotency_key = ? AND reservation = ? AND response_status IS NULL",
        {token, seconds(kLifetime), k, held});
    if (!taken.ok()) return taken.status();
    if (*taken == 1) return Reservation{Outcome::kReserved, {k, token}, {}};
  }
  // Others kept changing the key under us: one of them is running.
  return Reservation{Outcome::kInFlight};
}

// Results stand in the order of the requests. For keys A, A, B with B already held, the first A
// goes into the shared insert, while the second A and B go through reserve, where the second A
// meets the row just made.
std::vector<StatusOr<IdempotencyKeys::Reservation>> IdempotencyKeys::reserveMany(
    const std::vector<KeyedRequest>& requests) {
  // Each index ends up in together or alone, so each placeholder is overwritten before the return.
  std::vector<StatusOr<Reservation>> out(requests.size(),
                                         StatusOr<Reservation>(absl::InternalError("unset")));
  if (requests.empty()) return out;
  maybeSweep();
  // The first request of each key, when nothing holds the key yet, is
  // reserved in the one insert; every other request goes alone, after it.
  absl::flat_hash_set<std::string_view> seen;
  std::vector<std::string_view> keys;
  for (const KeyedRequest& r : requests) {
    if (seen.insert(r.key).second) keys.push_back(r.key);
  }
  StatusOr<absl::flat_hash_set<std::string>> held = existingKeys(keys);
  std::vector<size_t> together;
  std::vector<size_t> alone;
  absl::flat_hash_set<std::string_view> taken;
  for (size_t i = 0; i < requests.size(); ++i) {
    // If the read of held keys failed, no key counts as free and each request goes through
    // reserve.
    const bool free = held.ok() && !held->contains(requests[i].key);
    if (free && taken.insert(requests[i].key).second) {
      together.push_back(i);
    } else {
      alone.push_back(i);
    }
  }
  if (Status s = reserveAllIn(requests, together, out); !s.ok()) {
    // Another request took one of the keys since the read: each alone.
    alone.insert(alone.end(), together.begin(), together.end());
    // Back in request order, so the first request with a repeated key is again the one to try
    // first: [2, 0] becomes [0, 2].
    std::sort(alone.begin(), alone.end());
  }
  for (size_t i : alone) out[i] = reserve(requests[i].key, requests[i].fingerprint);
  return out;
}

// Needs at least one key, as an empty IN list is not valid SQL; reserveMany returns before this
// for no requests. Expired rows count as held, which sends their keys to reserve, where the old
// row is deleted.
StatusOr<absl::flat_hash_set<std::string>> IdempotencyKeys::existingKeys(
    const std::vector<std::string_view>& keys) {
  SqlParams params;
  for (std::string_view k : keys) params.push_back(std::string(k));
  StatusOr<SqlResult> rows = db_.query(
      absl::StrCat("SELECT idempotency_key FROM sms_idempotency_keys WHERE idempotency_key IN (",
                   placeholders(keys.size()), ")"),
      params);
  if (!rows.ok()) return rows.status();
  absl::flat_hash_set<std::string> held;
  for (const SqlRow& row : rows->rows) held.insert(row.str(size_t{0}));
  return held;
}

// Fills out only at the indexes in which, and only after the insert succeeded. Each row binds four
// values in the order of its marks, so three requests bind twelve.
Status IdempotencyKeys::reserveAllIn(const std::vector<KeyedRequest>& requests,
                                     const std::vector<size_t>& which,
                                     std::vector<StatusOr<Reservation>>& out) {
  if (which.empty()) return absl::OkStatus();
  SqlParams params;
  std::vector<IdempotencyClaim> claims;
  for (size_t i : which) {
    claims.push_back({requests[i].key, newId()});
    params.insert(params.end(), {requests[i].key, requests[i].fingerprint, claims.back().token,
                                 seconds(kLifetime)});
  }
  // One statement: all of the keys are reserved, or none is.
  Status inserted =
      db_.exec(absl::StrCat("INSERT INTO sms_idempotency_keys (idempotency_key, "
                            "request_fingerprint, reservation, reserved_at, expires_at) VALUES ",
                            repeatedRows("(?, ?, ?, UTC_TIMESTAMP(6), UTC_TIMESTAMP(6) + "
                                         "INTERVAL ? SECOND)",
                                         which.size())),
               params)
          .status();
  if (!inserted.ok()) return inserted;
  for (size_t k = 0; k < which.size(); ++k) {
    out[which[k]] = Reservation{Outcome::kReserved, std::move(claims[k]), {}};
  }
  return absl::OkStatus();
}

// The parameters must follow the marks through the statement: status pairs, body pairs, keys,
// tokens. Two answers bind k1 s1 k2 s2, k1 b1 k2 b2, k1 k2, t1 t2, twelve in all.
Status IdempotencyKeys::recordManyInTx(Conn& c, const std::vector<ClaimAnswer>& answers) {
  if (answers.empty()) return absl::OkStatus();
  std::string statusCases;
  std::string bodyCases;
  SqlParams statusParams;
  SqlParams bodyParams;
  SqlParams keys;
  SqlParams tokens;
  for (const ClaimAnswer& a : answers) {
    statusCases += " WHEN ? THEN ?";
    bodyCases += " WHEN ? THEN ?";
    statusParams.insert(statusParams.end(), {a.claim.key, int64_t{a.answer.status}});
    bodyParams.insert(bodyParams.end(), {a.claim.key, a.answer.body});
    keys.push_back(a.claim.key);
    tokens.push_back(a.claim.token);
  }
  SqlParams params = std::move(statusParams);
  params.insert(params.end(), bodyParams.begin(), bodyParams.end());
  params.insert(params.end(), keys.begin(), keys.end());
  params.insert(params.end(), tokens.begin(), tokens.end());
  // Reservation tokens are unique, so a row matches only its own claim.
  StatusOr<uint64_t> n = c.exec(
      absl::StrCat("UPDATE sms_idempotency_keys SET response_status = CASE idempotency_key",
                   statusCases, " END, response_body = CASE idempotency_key", bodyCases,
                   " END WHERE idempotency_key IN (", placeholders(answers.size()),
                   ") AND reservation IN (", placeholders(answers.size()),
                   ") AND response_status IS NULL"),
      params);
  if (!n.ok()) return n.status();
  // A shortfall means some claim was lost or already answered, or a key was listed twice. The rows
  // that did match are already updated in the transaction, so the caller must roll back on this
  // error.
  if (*n != answers.size()) return makeError(ErrorKind::kConflict, kTakenOver);
  return absl::OkStatus();
}

// Recording the same claim twice fails with the conflict error, because the first answer makes
// response_status non-NULL.
Status IdempotencyKeys::recordInTx(Conn& c, const IdempotencyClaim& claim,
                                   const StoredAnswer& answer) {
  StatusOr<uint64_t> n = c.exec(
      "UPDATE sms_idempotency_keys SET response_status = ?, response_body = ? "
      "WHERE idempotency_key = ? AND reservation = ? AND response_status IS NULL",
      {int64_t{answer.status}, answer.body, claim.key, claim.token});
  if (!n.ok()) return n.status();
  if (*n != 1) return makeError(ErrorKind::kConflict, kTakenOver);
  return absl::OkStatus();
}

// Borrows a connection for this one update and starts no transaction, so the answer is not tied to
// other changes.
Status IdempotencyKeys::record(const IdempotencyClaim& claim, const StoredAnswer& answer) {
  StatusOr<PooledConn> conn = db_.acquire();
  if (!conn.ok()) return conn.status();
  return recordInTx(**conn, claim, answer);
}

void IdempotencyKeys::release(const IdempotencyClaim& claim) {
  // Nothing was queued under this reservation; one left behind is taken
  // over by the next request with the key after kAbandonedAfter.
  (void)db_.exec(
      "DELETE FROM sms_idempotency_keys WHERE idempotency_key = ? AND reservation = ? "
      "AND response_status IS NULL",
      {claim.key, claim.token});
}

// Deletes in batches to keep each statement short, and stops at the first batch that is not full:
// 2500 expired rows go as 1000, 1000 and 500. After an error the count is lost, but finished
// batches may already be gone.
StatusOr<uint64_t> IdempotencyKeys::sweepExpired() {
  uint64_t total = 0;
  for (;;) {
    StatusOr<uint64_t> n = db_.exec(
        "DELETE FROM sms_idempotency_keys WHERE expires_at <= UTC_TIMESTAMP(6) LIMIT ?",
        {kSweepBatch});
    if (!n.ok()) return n.status();
    total += *n;
    if (*n < static_cast<uint64_t>(kSweepBatch)) return total;
  }
}

void IdempotencyKeys::maybeSweep() {
  const int64_t now = absl::ToUnixSeconds(absl::Now());
  int64_t due = nextSweepUnixSeconds_.load();
  if (now < due) return;
  // Of several threads that find the sweep due, the exchange lets one through. The next time is
  // set before sweeping, so a failed sweep is not repeated until the interval has passed.
  if (!nextSweepUnixSeconds_.compare_exchange_strong(due, now + kSweepEverySeconds)) return;
  (void)sweepExpired();
}

// Moves both times back by the same amount, so the row looks that much older without any waiting.
Status IdempotencyKeys::ageForTest(std::string_view key, absl::Duration age) {
  return db_
      .exec(
          "UPDATE sms_idempotency_keys SET reserved_at = reserved_at - INTERVAL ? MICROSECOND, "
          "expires_at = expires_at - INTERVAL ? MICROSECOND WHERE idempotency_key = ?",
          {absl::ToInt64Microseconds(age), absl::ToInt64Microseconds(age), std::string(key)})
      .status();
}

}  // namespace lw
