// Error values shared across subsystems.
//
// Failures travel as absl::Status. Errors that callers must recognise carry
// an ErrorKind in the status payload, so they are compared by kind and never
// by their text.
#ifndef LARK_WIRE_CORE_ERRORS_H_
#define LARK_WIRE_CORE_ERRORS_H_

#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace lw {

using Status = absl::Status;
template <typename T>
using StatusOr = absl::StatusOr<T>;

enum class ErrorKind {
  kNone = 0,
  kInvalidContent,       // any content-policy ValidationError
  kManualSmsOptOut,      // the manual opt-out lock is set
  kPendingOptOut,        // a deferred opt-out waits on a queue item
  kNotOptedIn,           // BlockedError: the number may not be sent to
  kTMobileCapExceeded,   // the T-Mobile daily segment cap is used up
  kNotFound,             // a record that was asked for does not exist
  kDatabase,             // an error reported by MariaDB
  kInvalidInput,         // a caller's value refused: too long, out of range
  kConflict,             // lost a race to another request; nothing changed
  kBusy,                 // no pooled connection came free in time: try later
  kQuotaExceeded,        // an application's daily message limit is used up
  kUnavailable,          // the database went away or is not ready: try later
};

// An error with the given kind whose message is `text`.
Status makeError(ErrorKind kind, std::string_view text);

// The kind attached by makeError, or kNone.
ErrorKind errorKind(const Status& status);

inline bool isKind(const Status& status, ErrorKind kind) {
  return !status.ok() && errorKind(status) == kind;
}

// Error text as the service prints it: the message alone, without the
// canonical code prefix absl::Status::ToString adds.
inline std::string errorText(const Status& status) {
  return std::string(status.message());
}

}  // namespace lw

#endif  // LARK_WIRE_CORE_ERRORS_H_
