// What retention deletes: one row per table, each saying how a row's age is
// read and what else must hold before it may go. Adding a table is adding a
// row to retentionSpecs() (retention_specs.cc).
//
// Never purged: consent (sms_consent_numbers, sms_consent_history), the
// lease, the carrier usage sums, and anything whose message is still in
// flight or still carries a deferred consent change.
#ifndef LARK_WIRE_STORAGE_RETENTION_SPECS_H_
#define LARK_WIRE_STORAGE_RETENTION_SPECS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/errors.h"
#include "storage/db.h"

namespace lw {

struct RetentionSpec {
  std::string table;      // also the metric's label
  std::string ageColumn;  // a DATETIME in UTC: the row's age
  // A condition every deleted row must meet besides its age, in SQL on the
  // table's own columns (it may name the table); "" for none.
  std::string alsoRequired;
};

// The tables in the order a sweep takes them.
const std::vector<RetentionSpec>& retentionSpecs();

// Deletes at most `batchRows` rows of `spec` older than `days` days on the
// database's own clock; the number deleted.
StatusOr<uint64_t> purgeBatch(Pool& db, const RetentionSpec& spec, int64_t days,
                              int64_t batchRows);

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_RETENTION_SPECS_H_
