#include "storage/startup_steps.h"

#include <string>

#include "storage/consent_history.h"
#include "storage/idempotency_keys.h"
#include "storage/inbound_sids.h"
#include "storage/indexes.h"

namespace lw {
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
  if (Status s = ensureConsentHistoryTable(db); !s.ok()) return s;
  if (Status s = ensureIndexes(db); !s.ok()) return s;
  if (Status s = ensureIdempotencyKeys(db); !s.ok()) return s;
  return ensureInboundSids(db);
}

}  // namespace lw
