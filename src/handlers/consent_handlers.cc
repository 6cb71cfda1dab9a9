#include "handlers/consent_handlers.h"

#include <vector>

#include "consent/consent_errors.h"
#include "core/json.h"
#include "core/limits.h"
#include "core/text.h"
#include "handlers/failure.h"
#include "intake/analysis.h"

namespace lw {
namespace {

constexpr char kOptOutConfirmation[] =
    "You have successfully been unsubscribed. You will not receive any more messages from "
    "this number. Reply START to resubscribe.";
constexpr char kOptInConfirmation[] =
    "You're now opted in to receive SMS updates from Brellix. Message frequency varies. Reply "
    "STOP to opt out or HELP for support.";

void writeError(HttpResponse& w, int status, const std::string& text) {
  writeJson(w, status, Json{{"error", text}});
}

// The number cut out of the path: unescaped (an invalid escape gives ""),
// then normalised.
StatusOr<std::string> pathPhone(const std::string& rest) {
  std::string raw;
  if (!pathUnescape(rest, &raw)) raw.clear();
  return normalizePhone(raw);
}

// The request's values that go into columns of limited size
// (sms_consent_numbers, and the queue row of a confirmation), each within
// its column.
Status checkConsentFields(const Json& body) {
  const struct {
    const char* name;
    size_t max;
  } fields[] = {{"source", 64},    {"user_ref", 128},  {"account_ref", 128},
                {"tenant_ref", 128}, {"consent_text_version", 64}};
  for (const auto& f : fields) {
    if (Status s = checkMaxCharacters(f.name, body.value(f.name, std::string()), f.max);
        !s.ok()) {
      return s;
    }
  }
  return checkTextColumn("consent_text", body.value("consent_text", std::string()));
}

}  // namespace

Json ConsentHandlers::reread(const std::string& phone) {
  StatusOr<Json> record = consent_.record(phone);
  return record.ok() ? *std::move(record) : Json();
}

void ConsentHandlers::handleGetConsent(const HttpRequest& r, HttpResponse& w,
                                       const std::string& rest) {
  StatusOr<std::string> phone = pathPhone(rest);
  if (!phone.ok()) return writeError(w, 400, errorText(phone.status()));
  StatusOr<Json> record = consent_.record(*phone);
  if (!record.ok()) return writeFailure(w, "consent", record.status());
  writeJson(w, 200, Json{{"consent", *record}});
}

void ConsentHandlers::handleConsentHistory(const HttpRequest& r, HttpResponse& w,
                                           const std::string& rest) {
  StatusOr<std::string> phone = pathPhone(rest);
  if (!phone.ok()) return writeError(w, 400, errorText(phone.status()));
  StatusOr<Json> items = consent_.history(*phone, boundedLimit(r, 100, 1000));
  if (!items.ok()) return writeFailure(w, "consent history", items.status());
  writeJson(w, 200, Json{{"items", *items}, {"phone", *phone}});
}

void ConsentHandlers::handleListConsent(const HttpRequest& r, HttpResponse& w) {
  int64_t limit = boundedLimit(r, 100, 1000);
  QueryPairs query;
  parseQuery(r.rawQuery, &query);
  std::string status = toLower(trimSpace(queryFirst(query, "status")));
  std::string search = firstNonEmpty({queryFirst(query, "search"), queryFirst(query, "phone")});

  if (!search.empty()) {
    StatusOr<std::string> phone = normalizePhone(search);
    if (!phone.ok()) return writeError(w, 400, errorText(phone.status()));
    StatusOr<Json> record = consent_.record(*phone);
    if (!record.ok()) return writeFailure(w, "consent", record.status());
    writeJson(w, 200, Json{{"items", Json::array({*record})}, {"searched_phone", *phone}});
    return;
  }

  if (status == "all") status.clear();
  if (!status.empty() && status != "in" && status != "out" && status != "none") {
    return writeError(w, 400, "status must be all, in, out, or none");
  }
  StatusOr<std::vector<std::string>> numbers = consent_.numbers(status, limit);
  if (!numbers.ok()) return writeFailure(w, "consent", numbers.status());

  Json items = nullptr;
  for (const std::string& number : *numbers) {
    StatusOr<Json> record = consent_.record(number);
    if (!record.ok()) return writeFailure(w, "consent", record.status());
    items.push_back(*std::move(record));
  }
  writeJson(w, 200, Json{{"items", items}});
}

void ConsentHandlers::handleUpdateConsent(const HttpRequest& r, HttpResponse& w,
                                          const std::string& rest) {
  StatusOr<std::string> normalized = pathPhone(rest);
  if (!normalized.ok()) return writeError(w, 400, errorText(normalized.status()));
  const std::string& phone = *normalized;
  StatusOr<Json> decoded = readJson(r, {{"status", JsonType::kString},
                                        {"source", JsonType::kString},
                                        {"user_ref", JsonType::kString},
                                        {"account_ref", JsonType::kString},
                                        {"tenant_ref", JsonType::kString},
                                        {"consent_text_version", JsonType::kString},
                                        {"consent_text", JsonType::kString},
                                        {"audit_metadata", JsonType::kObject},
                                        {"send_confirmation", JsonType::kBool}});
  if (!decoded.ok()) return writeError(w, 400, errorText(decoded.status()));
  const Json& body = *decoded;
  auto field = [&body](const char* key) { return body.value(key, std::string()); };
  const std::string status = field("status");
  if (status != "in" && status != "out" && status != "none") {
    return writeError(w, 400, "status must be in, out, or none");
  }
  if (Status tooLong = checkConsentFields(body); !tooLong.ok()) {
    return writeError(w, 400, errorText(tooLong));
  }
  const std::string source = field("source").empty() ? "api" : field("source");
  const Json audit = body.value("audit_metadata", Json());
  const bool sendConfirmation = body.value("send_confirmation", true);

  StatusOr<Json> current = consent_.record(phone);
  if (!current.ok()) return writeFailure(w, "consent", current.status());
  const bool changes = stringAny((*current)["status"]) != status;

  if (status == "in" && boolAny((*current)["manually_opted_out"])) {
    writeJson(w, 403,
              Json{{"error", kManualSmsOptOutText},
                   {"blocked_reason", kBlockedManualOptOut},
                   {"required_user_action", kActionTextStart},
                   {"consent", *current}});
    return;
  }

  // An opt-out with a confirmation waits for the confirmation's queue item
  // to end; the metadata carries what the deferred write needs.
  if (sendConfirmation && changes && status == "out") {
    Json metadata = {{"consent_status", "out"},
                     {"source", source},
                     {"user_ref", field("user_ref")},
                     {"account_ref", field("account_ref")},
                     {"tenant_ref", field("tenant_ref")},
                     {"consent_text_version", field("consent_text_version")},
                     {"consent_text", field("consent_text")},
                     {"audit_metadata", audit},
                     {"consent_finalize_status", "out"},
                     {"consent_finalize_source", source},
                     {"consent_finalize_behavior", "after_confirmation_terminal"}};
    StatusOr<Json> queued = intake_.queueOutbound({.to = phone,
                                                   .body = kOptOutConfirmation,
                                                   .source = "consent_out",
                                                   .bypassOptIn = true,
                                                   .maxAttempts = maxAttempts_,
                                                   .metadata = metadata});
    if (queued.ok()) {
      worker_.wake();
      writeJson(w, 202, Json{{"consent", reread(phone)}, {"pending_status", "out"}});
      return;
    }
    // Without a confirmation the opt-out is written at once below.
  }

  Status written = consent_.set({.phone = phone,
                                 .status = status,
                                 .source = source,
                                 .userRef = field("user_ref"),
                                 .accountRef = field("account_ref"),
                                 .tenantRef = field("tenant_ref"),
                                 .textVersion = field("consent_text_version"),
                                 .text = field("consent_text"),
                                 .audit = audit});
  if (!written.ok()) return writeFailure(w, "consent", written);

  if (sendConfirmation && changes && status == "in") {
    // A failed confirmation is not reported: the consent is already "in".
    (void)intake_.queueOutbound({.to = phone,
                                 .body = kOptInConfirmation,
                                 .source = "consent_in",
                                 .bypassOptIn = true,
                                 .maxAttempts = maxAttempts_,
                                 .metadata = Json{{"consent_status", "in"}, {"source", source}}});
    worker_.wake();
  }
  writeJson(w, 200, Json{{"consent", reread(phone)}});
}

}  // namespace lw
