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
  std::string status;
  bool manuallyOptedOut = false;
  bool canSendSms = false;
  std::string blockedReason;
  std::string requiredUserAction;
};

// The lock and the sticky columns carried into a consent write.
struct ConsentUpdateOptions {
  bool manualOptOutProvided = false;
  bool manuallyOptedOut = false;
  std::string optOutSource;
  std::string optInSource;
  std::string lastInboundSid;
  std::string lastKeyword;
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
  std::string state;
  bool running = false;
  bool processing = false;
  std::string currentQueueId;
  int64_t queuedCount = 0;
  int64_t processingCount = 0;
  int64_t failedCount = 0;
  int64_t queueDepth = 0;
  int64_t stuckCount = 0;
  int64_t pendingRetryCount = 0;
  std::optional<absl::Time> lastActivityAt;
  std::optional<absl::Time> startedAt;
};

}  // namespace lw

#endif  // LARK_WIRE_CORE_DOMAIN_TYPES_H_
