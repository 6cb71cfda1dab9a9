#include "storage/startup_steps.h"

#include <string>

#include "storage/idempotency_keys.h"

namespace lw {

Status ensureIndexes(Pool& db);

namespace {

// The answers kept for Idempotency-Key headers: a table of the service's
// own, outside the versioned schema, which peers read.
Status ensureIdempotencyKeys(Pool& db) {
  StatusOr<PooledConn> conn = db.acquire();
  if (!conn.ok()) return conn.status();
  if (Status s = (*conn)->execText(kCreateIdempotencyKeysTable); !s.ok()) {
    return Status(s.code(), "ensure idempotency keys: " + std::string(s.message()));
  }
  return absl::OkStatus();
}

}  // namespace

Status runStartupSteps(Pool& db) {
  if (Status s = ensureIndexes(db); !s.ok()) return s;
  return ensureIdempotencyKeys(db);
}

}  // namespace lw
