// Idempotent steps start-up runs after the migrations: objects that serve
// the service's queries without being part of the versioned schema (the
// query indexes, the sms_consent_history, sms_idempotency_keys,
// sms_carrier_daily_usage, sms_inbound_sids, sms_worker_lease and
// sms_callback_events tables, sms_messages.callback_url,
// today's carrier usage sums).
#ifndef LARK_WIRE_STORAGE_STARTUP_STEPS_H_
#define LARK_WIRE_STORAGE_STARTUP_STEPS_H_

#include "core/errors.h"
#include "storage/db.h"

namespace lw {

Status runStartupSteps(Pool& db);

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_STARTUP_STEPS_H_
