#include "intake/intake.h"

#include "absl/time/clock.h"
#include "carrier/tmobile_cap.h"
#include "consent/consent_errors.h"
#include "intake/analysis.h"

namespace lw {
namespace {

constexpr char kBadFinalizeStatus[] = "consent_finalize_status must be in, out, or none";

// The metadata value under `key` as text; "" when the metadata, the key or
// the value is absent or null.
std::string metadataString(const Json& metadata, const char* key) {
  if (!metadata.is_object()) return "";
  auto it = metadata.find(key);
  if (it == metadata.end()) return "";
  return stringAny(*it);
}

// The metadata as stored in raw_payload: null when absent, "{}" when it
// cannot be encoded.
std::string rawMetadata(const Json& metadata) {
  std::string raw = encodeJson(metadata);
  return raw.empty() ? "{}" : raw;
}

}  // namespace

void Intake::logValidationFailure(const OutboundRequest& r, const std::string& reason,
                                  const std::string& failureType, const std::string& category,
                                  const std::string& app, const std::string& user) {
  (void)db_.exec(
      "INSERT INTO sms_validation_events (message_id, queue_id, phone_to, body, reason, "
      "validation_failure_type, message_category, requesting_app, requesting_user, "
      "raw_payload, created_at) VALUES (NULL, NULL, ?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(6))",
      {r.to, r.body, reason, failureType, nullIfEmpty(category), nullIfEmpty(app),
       nullIfEmpty(user), rawMetadata(r.metadata)});
}

StatusOr<Json> Intake::queueOutbound(const OutboundRequest& r) {
  const Json& metadata = r.metadata;
  NewOutbound m;
  m.messageId = newId();
  m.queueId = newId();
  m.to = r.to;
  m.from = r.from;
  m.body = r.body;
  m.source = r.source;
  m.bypassOptIn = r.bypassOptIn;
  m.maxAttempts = r.maxAttempts < 1 ? defaultMaxAttempts_ : r.maxAttempts;
  const MessageAnalysis analysis = analyzeMessage(r.body);
  m.characterCount = analysis.characterCount;
  m.encodingType = analysis.encodingType;
  m.estimatedSegments = analysis.estimatedSegments;

  m.category = metadataString(metadata, "category");
  m.requestingApp = firstNonEmpty(
      {metadataString(metadata, "requesting_app"), metadataString(metadata, "source"), r.source});
  m.requestingUser = firstNonEmpty(
      {metadataString(metadata, "requesting_user"), metadataString(metadata, "user_ref")});

  m.consentFinalizeStatus = metadataString(metadata, "consent_finalize_status");
  if (m.consentFinalizeStatus != "" && m.consentFinalizeStatus != "in" &&
      m.consentFinalizeStatus != "out" && m.consentFinalizeStatus != "none") {
    return absl::InvalidArgumentError(kBadFinalizeStatus);
  }
  m.consentFinalizeSource = metadataString(metadata, "consent_finalize_source");
  if (!m.consentFinalizeStatus.empty() && m.consentFinalizeSource.empty()) {
    m.consentFinalizeSource = r.source;
  }

  if (std::optional<ValidationError> invalid = validateOutboundContent(r.body)) {
    logValidationFailure(r, invalid->reason, invalid->failureType, m.category, m.requestingApp,
                         m.requestingUser);
    return validationStatus(*invalid);
  }

  StatusOr<ConsentEligibility> eligibility = consent_.eligibility(r.to);
  if (!eligibility.ok()) return eligibility.status();
  if (eligibility->manuallyOptedOut) return errManualSmsOptOut();
  if (!r.bypassOptIn && !eligibility->canSendSms) return blockedError(*eligibility);
  if (!r.bypassOptIn && finalizer_.hasPending(r.to, "out", "")) return errPendingOptOut();

  m.carrier =
      firstNonEmpty({metadataString(metadata, "carrier"), metadataString(metadata, "carrier_name"),
                     metadataString(metadata, "to_carrier"), carrier_.lastKnownCarrier(r.to)});
  m.carrierUsageKind = carrierUsageKind(m.carrier);

  if (m.carrierUsageKind == kKnownTMobile) {
    StatusOr<bool> exceeded = carrier_.wouldExceedCap(analysis.estimatedSegments);
    if (!exceeded.ok()) return exceeded.status();
    if (*exceeded) {
      QueueItem item;
      item.id = m.queueId;
      item.messageId = m.messageId;
      item.to = r.to;
      item.body = r.body;
      item.source = r.source;
      item.estimatedSegments = analysis.estimatedSegments;
      item.carrier = m.carrier;
      item.carrierUsageKind = m.carrierUsageKind;
      carrier_.recordEvent(item, kUsageEventCapBlocked, analysis.estimatedSegments, "",
                           "T-Mobile daily segment cap would be exceeded");
      return errTMobileCapExceeded();
    }
  }

  m.rawMetadata = rawMetadata(metadata);
  // Both rows or neither: a queue insert that fails must not leave a message
  // row that no queue row will ever send.
  if (Status inserted = queue_.insertOutbound(m); !inserted.ok()) return inserted;

  const std::string createdAt = formatTime(absl::Now());
  mirror_.insertSmsLog("metadata", Json{{"message_id", m.messageId},
                                        {"queue_id", m.queueId},
                                        {"direction", "outbound"},
                                        {"phone_from", m.from},
                                        {"phone_to", m.to},
                                        {"status", "queued"},
                                        {"source", m.source},
                                        {"created_at", createdAt}});
  mirror_.insertSmsLog("content", Json{{"message_id", m.messageId},
                                       {"direction", "outbound"},
                                       {"body", m.body},
                                       {"created_at", createdAt}});
  mirror_.insertSmsLog("activity", Json{{"activity", "outbound_queued"},
                                        {"message_id", m.messageId},
                                        {"queue_id", m.queueId},
                                        {"phone_e164", m.to},
                                        {"status", "queued"},
                                        {"source", m.source},
                                        {"created_at", createdAt}});

  return Json{{"id", m.messageId},
              {"queue_id", m.queueId},
              {"to", m.to},
              {"body", m.body},
              {"status", "queued"},
              {"source", m.source},
              {"character_count", analysis.characterCount},
              {"encoding_type", analysis.encodingType},
              {"estimated_segments", analysis.estimatedSegments},
              {"carrier", m.carrier},
              {"carrier_usage_kind", m.carrierUsageKind},
              {"created_at", formatTime(absl::Now())}};
}

}  // namespace lw
