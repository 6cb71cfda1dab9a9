// The versioned schema: the migrations that build it and the step that
// applies the ones a database is missing.
#ifndef LARK_WIRE_STORAGE_MIGRATIONS_H_
#define LARK_WIRE_STORAGE_MIGRATIONS_H_

#include <string>
#include <vector>

#include "core/errors.h"
#include "storage/db.h"

namespace lw {

inline constexpr int kSchemaVersion = 4;

struct Migration {
  int version;
  std::string name;
  std::vector<std::string> statements;
};

// All migrations in ascending version order.
const std::vector<Migration>& migrations();

StatusOr<int> currentSchemaVersion(Pool& db);
Status migrate(Pool& db);

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_MIGRATIONS_H_
