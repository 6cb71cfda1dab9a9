// CarrierUsage: the T-Mobile daily segment cap against the day's usage, and
// the carrier last seen for a number.
//
// Each usage event is a row of sms_tmobile_usage_events and, in the same
// transaction, an addition to its day's sums in sms_carrier_daily_usage
// (storage/carrier_daily_usage.h). The cap check and the report read the
// sums: a few rows by primary key, however many events the day holds.
//
// Owns: the throttle of its failure log line. Thread-safe.
#ifndef LARK_WIRE_CARRIER_CARRIER_USAGE_H_
#define LARK_WIRE_CARRIER_CARRIER_USAGE_H_

#include <cstdint>
#include <string>

#include "core/errors.h"
#include "core/json.h"
#include "core/log.h"
#include "storage/db.h"
#include "storage/queue_item.h"

namespace lw {

class CarrierUsage {
 public:
  // `dailyCap` below 1 turns the cap off.
  CarrierUsage(Pool& db, int64_t dailyCap) : db_(db), dailyCap_(dailyCap) {}
  CarrierUsage(const CarrierUsage&) = delete;
  CarrierUsage& operator=(const CarrierUsage&) = delete;

  // Today's usage report (the Pacific day) as a dictionary of 9 keys.
  StatusOr<Json> usage();
  // Whether `segments` more (at least one) to T-Mobile would pass the cap;
  // false without asking the database when the cap is off.
  StatusOr<bool> wouldExceedCap(int64_t segments);
  // One usage event for `item` and its day's sums, in one transaction;
  // segments below 1 take the item's estimate. Sends to other carriers are
  // not recorded. A failure never fails the caller's work; it is logged
  // (without the database's text of the values), since a lost "sent" event
  // leaves the cap counting low.
  void recordEvent(const QueueItem& item, const std::string& eventType, int64_t segments,
                   const std::string& code, const std::string& message);
  // The newest carrier stored for the number in either direction, or "".
  std::string lastKnownCarrier(const std::string& phone);

 private:
  Pool& db_;
  const int64_t dailyCap_;
  ThrottledLog failureLog_{absl::Seconds(10)};
};

}  // namespace lw

#endif  // LARK_WIRE_CARRIER_CARRIER_USAGE_H_
