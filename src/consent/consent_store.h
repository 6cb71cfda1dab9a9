// ConsentStore: one consent record per phone number (sms_consent_numbers):
// reading it, the sending decision, and every write. Each write adds a row
// to the number's history (sms_consent_history) in the same transaction,
// and once committed is mirrored to ClickHouse and counted.
//
// Owns: nothing in memory. Thread-safe.
#ifndef LARK_WIRE_CONSENT_CONSENT_STORE_H_
#define LARK_WIRE_CONSENT_CONSENT_STORE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"

#include "analytics/clickhouse_mirror.h"
#include "consent/consent_record.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/service_metrics.h"
#include "storage/db.h"

namespace lw {

// One consent write. The references and texts replace the stored ones
// (empty stored as NULL); the sticky columns keep their stored value
// unless the write brings a non-empty one.
struct ConsentWrite {
  std::string phone;
  std::string status;  // "in", "out" or "none"
  std::string source;
  std::string userRef;
  std::string accountRef;
  std::string tenantRef;
  std::string textVersion;
  std::string text;
  Json audit;  // stored as JSON text; a value that cannot be encoded as {}
  // The manual opt-out lock; nullopt leaves it as stored.
  std::optional<bool> manualOptOut;
  // Sticky columns.
  std::string optOutSource;
  std::string optInSource;
  std::string lastInboundSid;
  std::string lastKeyword;
};

// The sending decision for a number as read inside a transaction, and the
// time of its latest consent write (nullopt: no row yet).
struct ConsentRead {
  ConsentEligibility eligibility;
  std::optional<absl::Time> lastChange;
};

class ConsentStore {
 public:
  ConsentStore(Pool& db, ClickHouseMirror& mirror, ServiceMetrics& metrics)
      : db_(db), mirror_(mirror), changes_(metrics.consentChanges) {}
  ConsentStore(const ConsentStore&) = delete;
  ConsentStore& operator=(const ConsentStore&) = delete;

  // The record of `phone` (23 keys); a number without a row reads as
  // status "none" from source "default", created now.
  StatusOr<Json> record(const std::string& phone);
  StatusOr<Json> recordIn(Conn& c, const std::string& phone);
  StatusOr<ConsentEligibility> eligibility(const std::string& phone);
  // The decision and the latest write's time, read with a shared lock held
  // until the caller's transaction ends: no consent write can commit
  // between this read and the caller's own commit.
  StatusOr<ConsentRead> readForSend(Conn& c, const std::string& phone);
  // The same for many numbers in one read (each of `phones` has its entry;
  // a number without a row reads as readForSend reads it).
  StatusOr<absl::flat_hash_map<std::string, ConsentRead>> readForSendMany(
      Conn& c, const std::vector<std::string>& phones);
  // Numbers with a record, most recently updated first; `status` "" for
  // every status.
  StatusOr<std::vector<std::string>> numbers(const std::string& status, int64_t limit);

  // The history of `phone`, newest first: one record per write (status
  // before and after, source, the lock after the write, keyword and inbound
  // SID), or null for none.
  StatusOr<Json> history(const std::string& phone, int64_t limit);

  // Writes `w` as given with its history row, in one transaction, then
  // mirrors and counts it.
  Status write(const ConsentWrite& w);
  // The plain write: an opt-in also lifts the manual lock and records the
  // opt-in source.
  Status set(ConsentWrite w);
  // `w` as set() writes it.
  static ConsentWrite plainWrite(ConsentWrite w);

  // The record and its history row on `c`, inside the caller's
  // transaction; the caller calls committed() once that has committed.
  Status write(Conn& c, const ConsentWrite& w);
  // What follows a committed write: the mirror row and the count.
  void committed(const ConsentWrite& w);
  // The time of the latest write for `phone` (nullopt without a row), read
  // under a lock held until the caller's transaction ends, so no other
  // write can come between this read and the caller's own.
  StatusOr<std::optional<absl::Time>> lockLastChange(Conn& c, const std::string& phone);

 private:
  StatusOr<std::optional<ConsentColumns>> columnsIn(Conn& c, const std::string& phone,
                                                    bool shareLock);
  static Json recordOf(const std::string& phone, const std::optional<ConsentColumns>& stored);
  static ConsentRead readOf(const std::string& phone, const std::optional<ConsentColumns>& stored);

  Pool& db_;
  ClickHouseMirror& mirror_;
  CounterFamily& changes_;  // {source, status}
};

}  // namespace lw

#endif  // LARK_WIRE_CONSENT_CONSENT_STORE_H_
