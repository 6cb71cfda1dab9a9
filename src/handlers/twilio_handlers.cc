#include "handlers/twilio_handlers.h"

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/limits.h"
#include "core/text.h"
#include "handlers/failure.h"
#include "intake/analysis.h"
#include "twilio/signature.h"
#include "twilio/status_callback.h"

namespace lw {
namespace {

// An empty TwiML document: Twilio sends nothing back to the sender.
constexpr std::string_view kEmptyTwiML =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Response></Response>";
static_assert(kEmptyTwiML.size() == 59);

}  // namespace

void TwilioHandlers::handleTwilioStatus(const HttpRequest& r, HttpResponse& w) {
  std::optional<WebhookForm> form = authenticTwilioForm(cfg_, r, w);
  if (!form && w.status == 403) signatureFailures_.labels({"status"}).inc();
  if (!form) return;
  // While the database is away or saturated (a cluster node lost) a
  // callback that is not stored is answered 503, so that it comes again;
  // any other failure would fail again and is only logged.
  Status stored = outcomes_.applyDeliveryStatus(readStatusCallback(*form));
  if (isKind(stored, ErrorKind::kUnavailable) || isKind(stored, ErrorKind::kBusy)) {
    writeFailure(w, "status callback", stored);
    return;
  }
  writeJson(w, 200, Json{{"status", "ok"}});
}

void TwilioHandlers::handleTwilioInbound(const HttpRequest& r, HttpResponse& w) {
  std::optional<WebhookForm> form = authenticTwilioForm(cfg_, r, w);
  if (!form && w.status == 403) signatureFailures_.labels({"inbound"}).inc();
  if (!form) return;
  StatusOr<std::string> from = normalizePhone(form->first("From"));
  if (!from.ok()) {
    writeJson(w, 400, Json{{"error", "invalid sender"}});
    return;
  }
  const std::string sid = form->first("MessageSid");
  if (characterCount(sid) > kMaxMessageSidChars) {
    writeJson(w, 400, Json{{"error", "invalid MessageSid"}});
    return;
  }
  Status stored = inbound_.receive({.from = *from,
                                    .to = normalizePhone(form->first("To")).value_or(""),
                                    .body = std::string(trimSpace(form->first("Body"))),
                                    .sid = sid,
                                    .optOutType = form->first("OptOutType"),
                                    .rawPayload = encodeJson(form->formMap())});
  if (!stored.ok()) {
    writeFailure(w, "inbound webhook", stored);
    return;
  }
  w.status = 200;
  w.setHeader("Content-Type", "text/xml");
  w.body = std::string(kEmptyTwiML);
}

}  // namespace lw
