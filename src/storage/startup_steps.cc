#include "storage/startup_steps.h"

#include <string>

#include "core/pacific_day.h"
#include "storage/callback_events_table.h"
#include "storage/application_tables.h"
#include "storage/carrier_daily_usage.h"
#include "storage/consent_history.h"
#include "storage/idempotency_keys.h"
#include "storage/inbound_sids.h"
#include "storage/indexes.h"
#include "storage/queue_columns.h"
#include "storage/schedule_columns.h"
#include "storage/request_ids.h"
#include "storage/worker_lease_store.h"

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

// Without the zone database the cap cannot be checked at all (every check
// fails); the table is made all the same and today's sums wait for a start
// that can name the day.
Status ensureCarrierUsageSums(Pool& db) {
  StatusOr<PacificDay> today = pacificDayAndReset();
  return ensureCarrierDailyUsage(db, today.ok() ? today->day : "");
}

// The row instances sharing the database take turns on to run the worker.
Status ensureWorkerLease(Pool& db) {
  StatusOr<PooledConn> conn = db.acquire();
  if (!conn.ok()) return conn.status();
  if (Status s = (*conn)->execText(kCreateWorkerLeaseTable); !s.ok()) {
    return Status(s.code(), "ensure worker lease: " + std::string(s.message()));
  }
  return absl::OkStatus();
}

}  // namespace

Status runStartupSteps(Pool& db) {
  if (Status s = ensureConsentHistoryTable(db); !s.ok()) return s;
  if (Status s = ensureIndexes(db); !s.ok()) return s;
  if (Status s = ensureQueueColumns(db); !s.ok()) return s;
  if (Status s = ensureScheduleColumns(db); !s.ok()) return s;
  if (Status s = ensureIdempotencyKeys(db); !s.ok()) return s;
  if (Status s = ensureCarrierUsageSums(db); !s.ok()) return s;
  if (Status s = ensureWorkerLease(db); !s.ok()) return s;
  if (Status s = ensureRequestIdColumn(db); !s.ok()) return s;
  if (Status s = ensureCallbackEvents(db); !s.ok()) return s;
  if (Status s = ensureApplicationTables(db); !s.ok()) return s;
  return ensureInboundSids(db);
}

}  // namespace lw
