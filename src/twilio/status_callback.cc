#include "twilio/status_callback.h"

#include "core/limits.h"
#include "core/text.h"
#include "storage/queue_item.h"
#include "twilio/twilio_client.h"

namespace lw {
// Sizes of the columns the callback's values are stored in: SIDs, error
// codes and carriers VARCHAR(64), statuses VARCHAR(32). What Twilio sends is
// cut to fit here, where it enters.
constexpr size_t kCodeColumn = 64;
constexpr size_t kStatusColumn = 32;

namespace {

// A SID, status word, error code or carrier name as stored: Twilio's never
// hold a control character, and one sent anyway (a line break in
// MessageStatus) would reach every log line and row that names the value;
// each becomes a blank.
std::string codeField(std::string_view value, size_t max) {
  std::string flat(value);
  for (char& c : flat) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return clipCharacters(flat, max);
}

}  // namespace

StatusCallback readStatusCallback(const WebhookForm& form) {
  StatusCallback c;
  c.sid = codeField(form.first("MessageSid"), kCodeColumn);
  c.status = codeField(form.firstNonBlank({"MessageStatus", "SmsStatus"}), kStatusColumn);
  c.errorCode = codeField(form.first("ErrorCode"), kCodeColumn);
  c.errorMessage = form.first("ErrorMessage");
  if (!parseInt64(form.firstNonBlank({"NumSegments", "SmsSegments"}), &c.segments)) {
    c.segments = 0;
  }
  c.carrier = codeField(form.firstNonBlank({"Carrier", "ToCarrier", "CarrierName"}), kCodeColumn);
  c.rawPayload = encodeJson(form.formMap());
  return c;
}

StatusCallback statusCallbackFromPayload(const std::string& rawPayload) {
  WebhookForm form;
  if (StatusOr<Json> payload = decodeJson(rawPayload); payload.ok() && payload->is_object()) {
    for (const auto& [name, value] : payload->items()) {
      if (value.is_string()) form.body.emplace_back(name, value.get<std::string>());
    }
  }
  StatusCallback c = readStatusCallback(form);
  c.rawPayload = rawPayload;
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
