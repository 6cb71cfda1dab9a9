// The form of a Twilio webhook request: the url-encoded body and the URL
// query, read once and shared by the signature check and the handlers.
#ifndef LARK_WIRE_TWILIO_WEBHOOK_FORM_H_
#define LARK_WIRE_TWILIO_WEBHOOK_FORM_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/http.h"
#include "core/json.h"
#include "core/text.h"

namespace lw {

// More pairs than this in body and query together is refused before any
// decoding, so a flood of tiny pairs costs one pass over the bytes.
inline constexpr size_t kMaxWebhookFormPairs = 1000;

struct WebhookForm {
  QueryPairs body;   // body pairs in arrival order
  QueryPairs query;  // URL query pairs in arrival order

  // First value of `name`, body before query; "" when absent.
  std::string first(std::string_view name) const;
  // First value of the first of `names` whose value is not blank, trimmed.
  std::string firstNonBlank(std::initializer_list<std::string_view> names) const;
  // Every name with its first value (body before query), keys sorted.
  Json formMap() const;
};

// Reads the query and, for POST, PUT and PATCH with Content-Type
// application/x-www-form-urlencoded, the body. A pair that does not decode
// (bad percent escape, ";" separator) is InvalidArgument; more than
// kMaxWebhookFormPairs pairs is ResourceExhausted.
StatusOr<WebhookForm> parseWebhookForm(const HttpRequest& r);

}  // namespace lw

#endif  // LARK_WIRE_TWILIO_WEBHOOK_FORM_H_
