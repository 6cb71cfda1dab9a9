// Twilio's delivery status callback as the service reads it: the fields it
// uses, and the queue status each Twilio status maps to.
#ifndef LARK_WIRE_TWILIO_STATUS_CALLBACK_H_
#define LARK_WIRE_TWILIO_STATUS_CALLBACK_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "twilio/webhook_form.h"

namespace lw {

struct StatusCallback {
  std::string sid;
  std::string status;  // the first of MessageStatus, SmsStatus not blank, trimmed
  std::string errorCode;
  std::string errorMessage;
  int64_t segments = 0;    // 0 when absent or not a number
  std::string carrier;     // trimmed; "" when absent
  std::string rawPayload;  // every form parameter with its first value, as JSON
};

// The SID, status, error code and carrier come cut to their columns, each
// control character in them a blank.
StatusCallback readStatusCallback(const WebhookForm& form);
// The callback again from its stored raw payload (a JSON object of the form's
// first values); `rawPayload` is kept as given.
StatusCallback statusCallbackFromPayload(const std::string& rawPayload);

// The queue status a callback moves its item to, and whether the error code
// is one retrying cannot cure.
struct QueueMapping {
  std::string status;  // "" leaves the queue status as it is
  bool hard = false;
};

// A hard error code parks the item ("stuck") whatever the status; else
// "delivered" -> delivered, "failed" and "undelivered" -> failed, the
// in-flight words -> sent (case and blanks ignored); anything else -> "".
QueueMapping queueStatusFromTwilio(std::string_view status, std::string_view errorCode);

}  // namespace lw

#endif  // LARK_WIRE_TWILIO_STATUS_CALLBACK_H_
