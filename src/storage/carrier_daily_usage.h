// sms_carrier_daily_usage: the day's usage events summed per carrier usage
// kind and event type, so that the T-Mobile cap check and the usage report
// read a handful of rows however many events the day holds.
//
// The sums are kept in the transaction that adds each event to
// sms_tmobile_usage_events (CarrierUsage::recordEvent); the events stay the
// record they are summed from. The table is the service's own, outside the
// versioned schema.
#ifndef LARK_WIRE_STORAGE_CARRIER_DAILY_USAGE_H_
#define LARK_WIRE_STORAGE_CARRIER_DAILY_USAGE_H_

#include <string_view>

#include "core/errors.h"
#include "storage/db.h"

namespace lw {

// Adds one event to its day's sums. Parameters: usage_day, kind, event type,
// segments.
inline constexpr char kAddCarrierDailyUsageSql[] =
    "INSERT INTO sms_carrier_daily_usage (usage_day, carrier_usage_kind, event_type, segments, "
    "events) VALUES (?, ?, ?, ?, 1) ON DUPLICATE KEY UPDATE "
    "segments = segments + VALUES(segments), events = events + 1";

// The segments of one kind and event type on one day: a primary-key lookup.
// Parameters: usage_day, kind, event type.
inline constexpr char kCarrierDailySegmentsSql[] =
    "SELECT segments FROM sms_carrier_daily_usage "
    "WHERE usage_day = ? AND carrier_usage_kind = ? AND event_type = ?";

// Creates the table when it is missing and sets the sums of `day` (the
// current Pacific day) to what its events add up to. Safe to run at every
// start and while other instances record events: a database that had events
// before this table existed, or that an older binary wrote to, is counted
// once, and nothing recorded meanwhile is lost (see the .cc). An empty `day`
// only creates the table.
Status ensureCarrierDailyUsage(Pool& db, std::string_view day);

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_CARRIER_DAILY_USAGE_H_
