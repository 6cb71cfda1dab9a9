#include "twilio/status_callback.h"

#include "core/text.h"
#include "storage/queue_item.h"
#include "twilio/twilio_client.h"

namespace lw {

StatusCallback readStatusCallback(const WebhookForm& form) {
  StatusCallback c;
  c.sid = form.first("MessageSid");
  c.status = form.firstNonBlank({"MessageStatus", "SmsStatus"});
  c.errorCode = form.first("ErrorCode");
  c.errorMessage = form.first("ErrorMessage");
  if (!parseInt64(form.firstNonBlank({"NumSegments", "SmsSegments"}), &c.segments)) {
    c.segments = 0;
  }
  c.carrier = form.firstNonBlank({"Carrier", "ToCarrier", "CarrierName"});
  c.rawPayload = encodeJson(form.formMap());
  return c;
}

QueueMapping queueStatusFromTwilio(std::string_view status, std::string_view errorCode) {
  if (!errorCode.empty() && isHardTwilioError(errorCode)) return {std::string(kQueueStuck), true};
  std::string s = toLower(trimSpace(status));
  if (s == "delivered") return {std::string(kQueueDelivered)};
  if (s == "failed" || s == "undelivered") return {std::string(kQueueFailed)};
  if (s == "queued" || s == "sending" || s == "sent" || s == "accepted" || s == "scheduled") {
    return {std::string(kQueueSent)};
  }
  return {};
}

}  // namespace lw
