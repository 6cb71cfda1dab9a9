// Indexes that serve the send path's lookups without being part of the
// versioned schema (peers read the schema version, so it stays put).
#ifndef LARK_WIRE_STORAGE_INDEXES_H_
#define LARK_WIRE_STORAGE_INDEXES_H_

#include <string>
#include <vector>

#include "core/errors.h"
#include "storage/db.h"

namespace lw {

// The CREATE INDEX IF NOT EXISTS statements, in the order they run.
const std::vector<std::string>& queryIndexStatements();

// Creates the indexes that are missing; safe to run at every start, after
// the migrations.
Status ensureIndexes(Pool& db);

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_INDEXES_H_
