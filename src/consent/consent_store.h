// ConsentStore: one consent record per phone number (sms_consent_numbers):
// reading it, the sending decision, and every write, each mirrored to
// ClickHouse.
//
// Owns: nothing in memory. Thread-safe.
#ifndef LARK_WIRE_CONSENT_CONSENT_STORE_H_
#define LARK_WIRE_CONSENT_CONSENT_STORE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analytics/clickhouse_mirror.h"
#include "consent/consent_record.h"
#include "core/errors.h"
#include "core/json.h"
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

class ConsentStore {
 public:
  ConsentStore(Pool& db, ClickHouseMirror& mirror) : db_(db), mirror_(mirror) {}
  ConsentStore(const ConsentStore&) = delete;
  ConsentStore& operator=(const ConsentStore&) = delete;

  // The record of `phone` (23 keys); a number without a row reads as
  // status "none" from source "default", created now.
  StatusOr<Json> record(const std::string& phone);
  StatusOr<ConsentEligibility> eligibility(const std::string& phone);
  // Numbers with a record, most recently updated first; `status` "" for
  // every status.
  StatusOr<std::vector<std::string>> numbers(const std::string& status, int64_t limit);

  // Writes `w` as given and mirrors it.
  Status write(const ConsentWrite& w);
  // The plain write: an opt-in also lifts the manual lock and records the
  // opt-in source.
  Status set(ConsentWrite w);
  // Writes `w` inside a caller's transaction; the caller mirrors it with
  // mirrorWrite once the transaction has committed.
  Status write(Conn& c, const ConsentWrite& w);
  void mirrorWrite(const ConsentWrite& w);

 private:
  Pool& db_;
  ClickHouseMirror& mirror_;
};

}  // namespace lw

#endif  // LARK_WIRE_CONSENT_CONSENT_STORE_H_
