// The tables of applications and their keys, kept outside the versioned
// schema and made by a start-up step:
//
//  - sms_applications: one row per calling application (its name, its
//    optional limits, the default URL and signing secret of its callback
//    events).
//  - sms_application_keys: the keys, by their public prefix, each stored
//    as the SHA-256 of the whole key with its scopes; a revoked key keeps
//    its row with revoked_at set.
//  - sms_application_audit: who created an application, added or revoked a
//    key or changed limits.
//  - sms_application_daily_usage: messages accepted per application and
//    Pacific day, counted in the transaction that queues each message.
//  - app_id on sms_queue and sms_messages: the application a message was
//    sent for ("" when sent with the administrator token), with the index
//    the worker's per-application claim and the own-messages listing read.
#ifndef LARK_WIRE_STORAGE_APPLICATION_TABLES_H_
#define LARK_WIRE_STORAGE_APPLICATION_TABLES_H_

#include "core/errors.h"
#include "storage/db.h"

namespace lw {

// One application's due items in claim order: (app_id, status, priority,
// next_attempt_at, created_at).
inline constexpr char kAppClaimOrderIndex[] = "idx_sms_queue_app_claim_order";

// Creates what is missing; safe at every start and with peers running.
Status ensureApplicationTables(Pool& db);

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_APPLICATION_TABLES_H_
