// CarrierUsage: the T-Mobile daily segment cap against the day's usage and
// the segments held by sends in flight, and the carrier last seen for a
// number.
//
// Each usage event is a row of sms_tmobile_usage_events and, in the same
// transaction, an addition to its day's sums in sms_carrier_daily_usage
// (storage/carrier_daily_usage.h). A send's segments are held on its queue
// row from its pre-send check (holdForSend) until its outcome is known: its
// record turns them into "sent" usage in the same transaction
// (sentUsageIn), a definite failure releases them, an unknown outcome keeps
// them until it is reconciled. The cap counts both, so any number of
// senders and instances stay within it.
//
// Every hold is taken under a lock on the day's "sent" sums row, the first
// statement of its transaction; the held segments are read after it, so
// a hold committed by another sender, or a record that turned one into
// usage, is always seen whole.
//
// Owns: the throttle of its failure log line. Thread-safe.
#ifndef LARK_WIRE_CARRIER_CARRIER_USAGE_H_
#define LARK_WIRE_CARRIER_CARRIER_USAGE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/time/clock.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/log.h"
#include "storage/db.h"
#include "storage/queue_item.h"
#include "storage/queue_store.h"

namespace lw {

// What the cap says to one send about to be posted.
enum class CapHoldResult {
  kNotCounted,  // the cap is off, or the send is not to T-Mobile
  kHeld,        // its segments are held on its queue row
  kExceeded,    // they would pass the cap: nothing held
  kMovedOn,     // the attempt's row has moved on: nothing held
};

// What a usage event is about.
struct UsageSubject {
  std::string queueId;
  std::string messageId;
  std::string to;
  std::string carrier;
  std::string carrierUsageKind;  // "" derives it from `carrier`
  int64_t estimatedSegments = 1;
};
UsageSubject usageSubjectOf(const QueueItem& item);

class CarrierUsage {
 public:
  // `dailyCap` below 1 turns the cap off.
  CarrierUsage(Pool& db, QueueStore& queue, int64_t dailyCap)
      : db_(db), queue_(queue), dailyCap_(dailyCap) {}
  CarrierUsage(const CarrierUsage&) = delete;
  CarrierUsage& operator=(const CarrierUsage&) = delete;

  // Today's usage report (the Pacific day) as a dictionary of 10 keys, the
  // last, "by_application", the T-Mobile segments each application used.
  StatusOr<Json> usage();
  // Whether `segments` more (at least one) to T-Mobile would pass the cap
  // of the Pacific day holding `sendAt` (a scheduled send counts on its
  // send day), counting the segments held in flight; false without asking
  // the database when the cap is off. For intake, which holds nothing.
  StatusOr<bool> wouldExceedCap(int64_t segments);
  StatusOr<bool> wouldExceedCap(Conn& c, int64_t segments, absl::Time sendAt = absl::Now());
  // For the claimed attempt `item` about to be posted: holds
  // `item.estimatedSegments` against today's cap when the item goes to
  // T-Mobile and they fit, in one transaction. `item.capHold` is set to
  // the hold.
  StatusOr<CapHoldResult> holdForSend(QueueItem& item);
  // Inside a send's record: its "sent" usage event and day sums, on the
  // day of `released` when it held one (else today). Sends to other
  // carriers are not recorded.
  Status sentUsageIn(Conn& c, const QueueItem& item, int64_t segments, const CapHold& released);
  // One usage event for `item` and its day's sums, in one transaction;
  // segments below 1 take the item's estimate. Sends to other carriers are
  // not recorded. A failure never fails the caller's work; it is logged
  // (without the database's text of the values).
  void recordEvent(const UsageSubject& subject, const std::string& eventType, int64_t segments,
                   const std::string& code, const std::string& message);
  void recordEvent(const QueueItem& item, const std::string& eventType, int64_t segments,
                   const std::string& code, const std::string& message) {
    recordEvent(usageSubjectOf(item), eventType, segments, code, message);
  }
  // The newest carrier stored for the number in either direction, or "".
  std::string lastKnownCarrier(const std::string& phone);
  // The same for many numbers in one read: a number with none stored (or
  // all of them, when the read fails) has no entry.
  absl::flat_hash_map<std::string, std::string> lastKnownCarriers(
      const std::vector<std::string>& phones);

 private:
  Json byApplication(const std::string& day, int64_t cap);
  // The event and its day's sums on `c`; "" `day` is today.
  Status recordEventIn(Conn& c, const UsageSubject& item, const std::string& eventType,
                       int64_t segments, const std::string& code, const std::string& message,
                       std::string day);
  // Locks today's "sent" sums row of known T-Mobile usage (made when
  // missing) and returns its segments.
  StatusOr<int64_t> lockSentToday(Conn& c, const std::string& day);

  Pool& db_;
  QueueStore& queue_;
  const int64_t dailyCap_;
  ThrottledLog failureLog_{absl::Seconds(10)};
};

}  // namespace lw

#endif  // LARK_WIRE_CARRIER_CARRIER_USAGE_H_
