// Twilio's request signature: HMAC-SHA1, keyed with the auth token, over the
// full request URL followed by the sorted body parameters, in Base64.
#ifndef LARK_WIRE_TWILIO_SIGNATURE_H_
#define LARK_WIRE_TWILIO_SIGNATURE_H_

#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/http.h"
#include "core/text.h"
#include "twilio/webhook_form.h"

namespace lw {

// The URL Twilio signed: the public base (cfg.PublicBaseURL, else the
// scheme and the Host header) without trailing "/", then the request URI
// exactly as the request line gave it.
std::string twilioSignedUrl(const Config& cfg, const HttpRequest& r);

// Base64 of HMAC-SHA1(token, url + name1 + value1 + name2 + ...), the names
// of `bodyParams` in ascending byte order, each once with its first value.
std::string twilioSignature(std::string_view token, std::string_view url,
                            const QueryPairs& bodyParams);

// True when r's "X-Twilio-Signature" matches one made with the auth token or
// the secondary one (TWILIO_AUTH_TOKEN_SECONDARY); `form` is r's parsed form
// (an error status means the form did not parse, which never matches).
bool verifyTwilioSignature(const Config& cfg, const HttpRequest& r,
                           const StatusOr<WebhookForm>& form);

// The gate in front of both webhooks: parses r's form and checks its
// signature. On refusal writes the answer and returns nullopt: 400 "invalid
// form" for a parameter flood (refused before any other work), 403 "invalid
// Twilio signature" for a missing, wrong or unverifiable signature (an
// unparsable form included).
std::optional<WebhookForm> authenticTwilioForm(const Config& cfg, const HttpRequest& r,
                                               HttpResponse& w);

}  // namespace lw

#endif  // LARK_WIRE_TWILIO_SIGNATURE_H_
