/*
 * Turns a webhook request into one form, counting the raw pairs before anything is decoded. The
 * body takes part only when the method and Content-Type mark it as a form. Lookups then walk the
 * body before the query, so a body value hides a query value of the same name.
 */
#include "twilio/webhook_form.h"


namespace lw {
namespace {

// Non-empty "&"-separated pieces, the pairs parseQuery would look at.
size_t countPairs(std::string_view raw) {
  // For "a=1&&b=2" this gives 2, since the empty piece between the separators is skipped.
  size_t n = 0;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    if (amp != 0) ++n;
    if (amp == std::string_view::npos) break;
    raw.remove_prefix(amp + 1);
  }
  return n;
}

bool bodyIsForm(const HttpRequest& r) {
  if (r.method != "POST" && r.method != "PUT" && r.method != "PATCH") return false;
  std::string ct = r.header("Content-Type");
  // Parameters after ";" are cut off first, so "Application/X-WWW-Form-Urlencoded; charset=UTF-8"
  // still matches.
  return toLower(trimSpace(std::string_view(ct).substr(0, ct.find(';')))) ==
         "application/x-www-form-urlencoded";
}

}  // namespace

std::string WebhookForm::first(std::string_view name) const {
  for (const QueryPairs* pairs : {&body, &query}) {
    for (const auto& [k, v] : *pairs) {
      if (k == name) return v;
    }
  }
  return {};
}

std::string WebhookForm::firstNonBlank(std::initializer_list<std::string_view> names) const {
  for (std::string_view name : names) {
    std::string value = first(name);
    std::string_view trimmed = trimSpace(value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

Json WebhookForm::formMap() const {
  Json out = Json::object();
  for (const QueryPairs* pairs : {&body, &query}) {
    for (const auto& [k, v] : *pairs) {
      // Later duplicates are dropped, which keeps this map in agreement with first().
      if (!out.contains(k)) out[k] = v;
    }
  }
  return out;
}

StatusOr<WebhookForm> parseWebhookForm(const HttpRequest& r) {
  const bool withBody = bodyIsForm(r);
  size_t pairs = countPairs(r.rawQuery);
  if (withBody) pairs += countPairs(r.body);
  if (pairs > kMaxWebhookFormPairs) {
    return absl::ResourceExhaustedError("too many form parameters");
  }
  WebhookForm form;
  bool ok = true;
  if (withBody) ok = parseQuery(r.body, &form.body);
  // The call stands left of && so the query is parsed even when the body failed.
  ok = parseQuery(r.rawQuery, &form.query) && ok;
  if (!ok) return absl::InvalidArgumentError("invalid form");
  return form;
}

}  // namespace lw
