// sms_inbound_sids: one row per inbound Twilio MessageSid the service has
// stored, whose primary key makes a redelivered webhook recognisable (the
// shared sms_messages.twilio_message_sid column cannot carry a unique key:
// outbound rows use it too, and rows stored before this table existed may
// repeat a SID). Made by a start-up step, not a schema version, so peers
// that read the version still see the one they know.
#ifndef LARK_WIRE_STORAGE_INBOUND_SIDS_H_
#define LARK_WIRE_STORAGE_INBOUND_SIDS_H_

#include "core/errors.h"
#include "storage/db.h"

namespace lw {

// Creates the table when it is missing and fills it from the inbound
// messages already stored; safe to run at every start, after the
// migrations.
Status ensureInboundSids(Pool& db);

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_INBOUND_SIDS_H_
