// The table of every number's consent history (sms_consent_history), which
// ConsentStore writes one row per consent write into. It is created by a
// start-up step (CREATE TABLE IF NOT EXISTS), not by a schema migration, so
// the schema version peers read stays where it is.
#ifndef LARK_WIRE_STORAGE_CONSENT_HISTORY_H_
#define LARK_WIRE_STORAGE_CONSENT_HISTORY_H_

#include "core/errors.h"
#include "storage/db.h"

namespace lw {

// Creates sms_consent_history when it is missing; safe at every start.
Status ensureConsentHistoryTable(Pool& db);

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_CONSENT_HISTORY_H_
