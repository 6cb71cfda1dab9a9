#include "handlers/intake_handlers.h"

#include "carrier/tmobile_cap.h"
#include "consent/consent_errors.h"
#include "core/json.h"
#include "core/text.h"
#include "intake/analysis.h"

namespace lw {
namespace {

constexpr char kTestMessageText[] =
    "Brellix test message: SMS notifications are working for your account. No action is "
    "required. Reply HELP for help or STOP to opt out.";

void writeError(HttpResponse& w, int status, const Status& error) {
  writeJson(w, status, Json{{"error", errorText(error)}});
}

void writeBlocked(HttpResponse& w, const ConsentEligibility& eligibility, const Status& error) {
  writeJson(w, 403,
            Json{{"blocked_reason", eligibility.blockedReason},
                 {"error", errorText(error)},
                 {"required_user_action", eligibility.requiredUserAction}});
}

std::string stringField(const Json& request, const char* key) {
  auto it = request.find(key);
  return it != request.end() && it->is_string() ? it->get<std::string>() : "";
}

int statusForQueueError(const Status& error) {
  if (isKind(error, ErrorKind::kPendingOptOut) || isKind(error, ErrorKind::kManualSmsOptOut)) {
    return 403;
  }
  if (isKind(error, ErrorKind::kInvalidContent) || isKind(error, ErrorKind::kTMobileCapExceeded)) {
    return 400;
  }
  return 500;
}

}  // namespace

void IntakeHandlers::handleQueueMessage(const HttpRequest& r, HttpResponse& w,
                                        const std::string& source, bool bypass) {
  StatusOr<Json> request = readJson(r, {{"to", JsonType::kString},
                                        {"from", JsonType::kString},
                                        {"body", JsonType::kString},
                                        {"source", JsonType::kString},
                                        {"user_ref", JsonType::kString},
                                        {"account_ref", JsonType::kString},
                                        {"tenant_ref", JsonType::kString},
                                        {"category", JsonType::kString},
                                        {"requesting_app", JsonType::kString},
                                        {"requesting_user", JsonType::kString},
                                        {"metadata", JsonType::kObject},
                                        {"max_attempts", JsonType::kInt}});
  if (!request.ok()) return writeError(w, 400, request.status());
  const std::string body = stringField(*request, "body");
  if (trimSpace(body).empty()) {
    return writeJson(w, 400, Json{{"error", "message body is required"}});
  }
  StatusOr<std::string> to = normalizePhone(stringField(*request, "to"));
  if (!to.ok()) return writeError(w, 400, to.status());

  if (!bypass && finalizer_.hasPending(*to, "out", "")) {
    return writeError(w, 403, errPendingOptOut());
  }
  StatusOr<ConsentEligibility> eligibility = consent_.eligibility(*to);
  if (!eligibility.ok()) return writeError(w, 500, eligibility.status());
  if (eligibility->manuallyOptedOut) {
    return writeBlocked(w, *eligibility, errManualSmsOptOut());
  }
  if (!bypass && !eligibility->canSendSms) {
    return writeBlocked(w, *eligibility, blockedError(*eligibility));
  }

  Json metadata = Json::object();
  if (auto it = request->find("metadata"); it != request->end() && it->is_object()) {
    metadata = *it;
  }
  for (const char* key :
       {"category", "requesting_app", "requesting_user", "user_ref", "account_ref", "tenant_ref"}) {
    std::string value = stringField(*request, key);
    if (!value.empty()) metadata[key] = value;
  }
  const std::string chosenSource = firstNonEmpty({stringField(*request, "source"), source});
  int64_t maxAttempts = 0;
  if (auto it = request->find("max_attempts"); it != request->end() && it->is_number()) {
    maxAttempts = it->get<int64_t>();
  }

  StatusOr<Json> queued = intake_.queueOutbound({.to = *to,
                                                 .from = stringField(*request, "from"),
                                                 .body = body,
                                                 .source = chosenSource,
                                                 .bypassOptIn = bypass,
                                                 .maxAttempts = maxAttempts,
                                                 .metadata = metadata});
  if (!queued.ok()) return writeError(w, statusForQueueError(queued.status()), queued.status());
  worker_.wake();
  writeJson(w, 202, Json{{"message", *queued}});
}

void IntakeHandlers::handleValidateMessage(const HttpRequest& r, HttpResponse& w) {
  StatusOr<Json> request = readJson(r, {{"body", JsonType::kString}, {"to", JsonType::kString}});
  if (!request.ok()) return writeError(w, 400, request.status());
  const std::string body = stringField(*request, "body");
  const MessageAnalysis analysis = analyzeMessage(body);
  Json answer = {{"valid", true},
                 {"character_count", analysis.characterCount},
                 {"encoding_type", analysis.encodingType},
                 {"estimated_segments", analysis.estimatedSegments},
                 {"links_allowed", true},
                 {"phone_numbers_allowed", false}};
  if (std::string raw = stringField(*request, "to"); !raw.empty()) {
    if (StatusOr<std::string> to = normalizePhone(raw); to.ok()) {
      std::string carrier = carrier_.lastKnownCarrier(*to);
      answer["to"] = *to;
      answer["carrier"] = carrier;
      answer["carrier_usage_kind"] = carrierUsageKind(carrier);
    }
  }
  if (std::optional<ValidationError> invalid = validateOutboundContent(body)) {
    answer["valid"] = false;
    answer["error"] = invalid->reason;
    answer["validation_failure_type"] = invalid->failureType;
    return writeJson(w, 400, answer);
  }
  writeJson(w, 200, answer);
}

void IntakeHandlers::handleTestSms(const HttpRequest& r, HttpResponse& w) {
  StatusOr<Json> request = readJson(r, {{"to", JsonType::kString},
                                        {"user_ref", JsonType::kString},
                                        {"account_ref", JsonType::kString},
                                        {"tenant_ref", JsonType::kString},
                                        {"metadata", JsonType::kObject}});
  if (!request.ok()) return writeError(w, 400, request.status());
  Json metadata = {{"kind", "test_sms"},
                   {"user_ref", stringField(*request, "user_ref")},
                   {"account_ref", stringField(*request, "account_ref")},
                   {"tenant_ref", stringField(*request, "tenant_ref")}};
  HttpRequest forwarded = r;
  forwarded.body = encodeJson(Json{{"body", kTestMessageText},
                                   {"metadata", metadata},
                                   {"source", "ferndesk_test"},
                                   {"to", stringField(*request, "to")}});
  handleQueueMessage(forwarded, w, "ferndesk_test", false);
}

void IntakeHandlers::handleReply(const HttpRequest& r, HttpResponse& w) {
  handleQueueMessage(r, w, "manual_reply", false);
}

}  // namespace lw
