// Records that several subsystems pass between each other. Each belongs to
// one subsystem but lives here so App's declaration needs no cycle of
// includes.
#ifndef LARK_WIRE_CORE_DOMAIN_TYPES_H_
#define LARK_WIRE_CORE_DOMAIN_TYPES_H_

#include <cstdint>
#include <optional>
#include <string>

#include "absl/time/time.h"

namespace lw {

// The sending decision for one number (consent store).
struct ConsentEligibility {
  std::string Status;
  bool ManuallyOptedOut = false;
  bool CanSendSMS = false;
  std::string BlockedReason;
  std::string RequiredUserAction;
};

// The lock and the sticky columns carried into a consent write.
struct ConsentUpdateOptions {
  bool ManualOptOutProvided = false;
  bool ManuallyOptedOut = false;
  std::string OptOutSource;
  std::string OptInSource;
  std::string LastInboundSID;
  std::string LastKeyword;
};

// The answer of the pre-send check: empty reason means the item may go.
struct RetrySafetyResult {
  std::string reason;
  std::string code;
};

// What Twilio answered to one send.
struct TwilioSendResult {
  std::string sid;
  int64_t segments = 0;
  std::string carrier;
  std::string code;
  std::string message;
};

// The worker's state; counts are filled only in copies from workerStatus().
struct WorkerStatus {
  std::string State;
  bool Running = false;
  bool Processing = false;
  std::string CurrentQueueID;
  int64_t QueuedCount = 0;
  int64_t ProcessingCount = 0;
  int64_t FailedCount = 0;
  int64_t QueueDepth = 0;
  int64_t StuckCount = 0;
  int64_t PendingRetryCount = 0;
  std::optional<absl::Time> LastActivityAt;
  std::optional<absl::Time> StartedAt;
};

}  // namespace lw

#endif  // LARK_WIRE_CORE_DOMAIN_TYPES_H_
