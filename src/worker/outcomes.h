// Outcomes: what the result of a send does to the queue. A send Twilio
// accepted, a failure (retried on the schedule, parked as "stuck" or failed
// for good), a refusal of the pre-send check, Twilio's 21610 (the number
// unsubscribed), and a later delivery status callback: each moves the item
// through QueueStore and brings its consent, usage and mirror follow-ups.
//
// Owns: nothing but its copy of the retry schedule. Thread-safe.
#ifndef LARK_WIRE_WORKER_OUTCOMES_H_
#define LARK_WIRE_WORKER_OUTCOMES_H_

#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "analytics/clickhouse_mirror.h"
#include "carrier/carrier_usage.h"
#include "consent/consent_finalizer.h"
#include "consent/consent_store.h"
#include "core/errors.h"
#include "core/service_metrics.h"
#include "storage/queue_item.h"
#include "storage/queue_store.h"
#include "twilio/status_callback.h"
#include "twilio/twilio_client.h"
#include "worker/record_retry.h"

namespace lw {

// Items whose source, trimmed and lower-cased, contains "verification":
// they are failed at once instead of being retried or parked.
bool isNonRetryableQueueItem(const QueueItem& item);

class Outcomes {
 public:
  Outcomes(std::vector<absl::Duration> retrySchedule, QueueStore& queue, ConsentStore& consent,
           ConsentFinalizer& finalizer, CarrierUsage& carrier, ClickHouseMirror& mirror,
           ServiceMetrics& metrics)
      : retrySchedule_(std::move(retrySchedule)),
        queue_(queue),
        consent_(consent),
        finalizer_(finalizer),
        carrier_(carrier),
        mirror_(mirror),
        sends_(metrics.sends),
        sendErrors_(metrics.sendErrors),
        settleLostRaces_(metrics.settleLostRaces) {}
  Outcomes(const Outcomes&) = delete;
  Outcomes& operator=(const Outcomes&) = delete;

  // ---- Results of the worker's send (the item is "sending") ---------------
  // Each writes its result in one transaction, tried again until it commits
  // (see stopRecordingWithin); the follow-ups run only once it has. A
  // result that could not be written leaves the item "sending", to be
  // reconciled with Twilio later.
  //
  // Twilio accepted the send at `at`: both rows "sent", a usage event, and
  // the mirror rows. `item` takes the carrier Twilio reported. False when
  // the result could not be written.
  bool sent(QueueItem& item, const TwilioSent& sent, absl::Time at);
  // The two halves of sent(), which the benchmarks time apart.
  bool recordSent(QueueItem& item, const TwilioSent& sent, absl::Time at);
  void mirrorSent(const QueueItem& item, absl::Time at);
  // The send failed: a retry, a park or a final failure as the error code
  // and the item say, with the 21610 opt-out and cap usage follow-ups.
  void sendFailed(const QueueItem& item, const Status& failure);
  // The pre-send check refused the item with `reason`: failed for good or
  // parked, never sent.
  // `code` is the gate's short code of the refusal; a refusal of the
  // number or the content reaches the calling application as "blocked".
  void refused(const QueueItem& item, const std::string& reason, const std::string& code = "");
  // The item's expire_at came before its post: it ends "expired", never
  // sent, its cap hold released, and a consent change riding on it is
  // settled as for a failed send.
  void expired(const QueueItem& item);
  // Nobody knows whether Twilio took the send (`error` says why): the item
  // stays "sending" with the error noted (and its cap hold), and is never
  // posted again before Twilio's Message list has been asked (the worker's
  // stale recovery).
  void outcomeUnknown(const QueueItem& item, const std::string& error);
  // Twilio's list holds more than one message that may be this attempt's:
  // the item is parked "stuck" with `why` for an operator, keeping its cap
  // hold, and is never posted again on a guess.
  void parkUnknownOutcome(const QueueItem& item, const std::string& why);

  // From a stop: results being written get `grace` more to commit, then
  // are given up (and logged). resumeRecording() undoes it.
  void stopRecordingWithin(absl::Duration grace) { recordRetry_.stopWithin(grace); }
  void resumeRecording() { recordRetry_.resume(); }

  // ---- Delivery status callbacks ------------------------------------------
  // Records the callback and, when it moves the rows of its SID forward in
  // the status order, copies it onto them and runs the follow-ups its
  // status and error code ask for. A callback whose SID no message carries
  // yet is kept and applied once the send that carries it is recorded.
  // An error when the callback could not be kept or applied: the caller
  // must not tell Twilio it was taken (a repeat is recorded and applied
  // again, which changes nothing twice).
  Status applyDeliveryStatus(const StatusCallback& callback);

  // The wait before attempt `attempt` + 1, from the retry schedule (the last
  // entry repeats; one minute without a schedule).
  absl::Duration retryDelay(int64_t attempt) const;

 private:
  void retryLater(const QueueItem& item, const std::string& error, const std::string& code,
                  const std::string& twilioMessage, bool hard);
  // How a result is written: the worker's results until they commit; a
  // callback's once, so that Twilio gets its answer.
  enum class Persist { kUntilCommitted, kOnce };
  void failForGood(const QueueItem& item, std::string_view expected, const std::string& error,
                   const std::string& code, const std::string& twilioMessage, bool hard,
                   Persist persist = Persist::kUntilCommitted,
                   const std::string& blockedReason = "");
  void park(const QueueItem& item, const std::string& error, const std::string& code,
            const std::string& twilioMessage, bool hard, const std::string& blockedReason = "");
  // False when the failure could not be written or found the attempt's row
  // moved on (then no follow-up runs).
  bool record(const QueueItem& item, std::string_view expected, const FailureRecord& failure,
              Persist persist = Persist::kUntilCommitted);
  // What the SID being stored brings along: callbacks that came before it,
  // and, when no callback will ever come, the item's waiting consent change.
  void afterSidStored(const QueueItem& item, const TwilioSent& sent);
  // Applies, then links, each kept callback of `sid` (now on `messageId`):
  // one that fails stays unlinked for the next try, and applying one twice
  // changes nothing.
  Status applyEarlyCallbacks(const std::string& sid, const std::string& messageId);
  // An error when the rows could not be written; the follow-ups' own
  // failures are logged.
  Status applyCallback(const StatusCallback& callback);
  void markManualOptOutFromTwilioError(const QueueItem& item, const std::string& code,
                                       const std::string& message);
  void lockUnlessLocked(const QueueItem& item, const std::string& code,
                        const std::string& message);
  // A settling write that found its attempt's row moved on: logged, counted.
  void lostRace(const QueueItem& item, const char* write);
  void mirrorFailure(const QueueItem& item, const char* activity, std::string_view status,
                     const std::string& error);

  const std::vector<absl::Duration> retrySchedule_;
  QueueStore& queue_;
  ConsentStore& consent_;
  ConsentFinalizer& finalizer_;
  CarrierUsage& carrier_;
  ClickHouseMirror& mirror_;
  RecordRetry recordRetry_;
  CounterFamily& sends_;       // {outcome}: sent, retry, stuck, failed, refused, expired
  CounterFamily& sendErrors_;  // {code}
  CounterFamily& settleLostRaces_;  // {write}
};

}  // namespace lw

#endif  // LARK_WIRE_WORKER_OUTCOMES_H_
