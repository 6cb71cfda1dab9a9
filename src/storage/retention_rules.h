// What retention deletes: one row per table, each saying how a row's age is
// read and what else must hold before it may go. Adding a table is adding a
// row to retentionRules() (retention_rules.cc).
//
// Never purged: consent (sms_consent_numbers, sms_consent_history), the
// lease, the carrier usage sums, and anything whose message is still in
// flight or still carries a deferred consent change.
#ifndef LARK_WIRE_STORAGE_RETENTION_RULES_H_
#define LARK_WIRE_STORAGE_RETENTION_RULES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/errors.h"
#include "storage/db.h"

namespace lw {

struct RetentionRule {
  std::string table;      // also the metric's label
  std::string ageColumn;  // a DATETIME in UTC: the row's age
  // A condition every deleted row must meet besides its age, in SQL on the
  // table's own columns (it may name the table); "" for none.
  std::string alsoRequired;
};

// The tables in the order a sweep takes them.
const std::vector<RetentionRule>& retentionRules();

// Deletes at most `batchRows` rows of `rule` older than `days` days on the
// database's own clock; the number deleted.
StatusOr<uint64_t> purgeBatch(Pool& db, const RetentionRule& rule, int64_t days,
                              int64_t batchRows);

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_RETENTION_RULES_H_
