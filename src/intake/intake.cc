#include "intake/intake.h"

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "carrier/tmobile_cap.h"
#include "consent/consent_errors.h"
#include "core/limits.h"
#include "intake/analysis.h"

namespace lw {
namespace {

constexpr char kBadFinalizeStatus[] = "consent_finalize_status must be in, out, or none";

// Sizes of the columns the values below are stored in (sms_messages,
// sms_queue, sms_validation_events).
constexpr size_t kPhoneColumn = 32;
constexpr size_t kShortColumn = 64;   // source, carrier, message_category...
constexpr size_t kNameColumn = 128;   // requesting_app, requesting_user
constexpr int64_t kMaxIntColumn = 2147483647;  // max_attempts is an INT

// The first value that does not fit where it is stored, as a kInvalidInput
// error naming the request field it came from.
Status checkColumnSizes(const NewOutbound& m) {
  const struct {
    std::string_view name;
    const std::string& value;
    size_t max;
  } fields[] = {
      {"to", m.to, kPhoneColumn},
      {"from", m.from, kPhoneColumn},
      {"source", m.source, kShortColumn},
      {"category", m.category, kShortColumn},
      {"requesting_app", m.requestingApp, kNameColumn},
      {"requesting_user", m.requestingUser, kNameColumn},
      {"consent_finalize_source", m.consentFinalizeSource, kShortColumn},
  };
  for (const auto& f : fields) {
    if (Status s = checkMaxCharacters(f.name, f.value, f.max); !s.ok()) return s;
  }
  if (m.maxAttempts > kMaxIntColumn) {
    return makeError(ErrorKind::kInvalidInput,
                     absl::StrCat("max_attempts must be at most ", kMaxIntColumn));
  }
  return absl::OkStatus();
}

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

Status checkBodyLength(std::string_view body) {
  return checkMaxCharacters("message body", body, kMaxBodyCharacters);
}

void Intake::logValidationFailure(const OutboundRequest& r, const std::string& reason,
                                  const std::string& failureType, const std::string& category,
                                  const std::string& app, const std::string& user) {
  // A diagnostic row only: the caller's 4xx answer and the queue do not
  // depend on it, so a lost row costs nothing but its line in the report.
  (void)db_.exec(
      "INSERT INTO sms_validation_events (message_id, queue_id, phone_to, body, reason, "
      "validation_failure_type, message_category, requesting_app, requesting_user, "
      "raw_payload, created_at) VALUES (NULL, NULL, ?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(6))",
      {r.to, r.body, reason, failureType, nullIfEmpty(category), nullIfEmpty(app),
       nullIfEmpty(user), rawMetadata(r.metadata)});
}

Status Intake::checkConsent(const OutboundRequest& r) {
  ConsentEligibility eligibility;
  if (r.consentRead) {
    eligibility = r.consentRead->eligibility;
  } else {
    StatusOr<ConsentEligibility> read = consent_.eligibility(r.to);
    if (!read.ok()) return read.status();
    eligibility = *std::move(read);
  }
  if (eligibility.manuallyOptedOut) return errManualSmsOptOut();
  if (r.bypassOptIn) return absl::OkStatus();
  if (!eligibility.canSendSms) return blockedError(eligibility);
  const bool pending =
      r.consentRead ? r.consentRead->pendingOptOut : finalizer_.hasPending(r.to, "out", "");
  return pending ? errPendingOptOut() : absl::OkStatus();
}

StatusOr<Json> Intake::queueOutbound(const OutboundRequest& r) {
  if (Status s = checkBodyLength(r.body); !s.ok()) return s;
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
    return makeError(ErrorKind::kInvalidInput, kBadFinalizeStatus);
  }
  m.consentFinalizeSource = metadataString(metadata, "consent_finalize_source");
  if (!m.consentFinalizeStatus.empty() && m.consentFinalizeSource.empty()) {
    m.consentFinalizeSource = r.source;
  }
  // The carrier is read here, before the content policy and consent, so a
  // value too long for its column is refused before anything is written.
  const std::string givenCarrier =
      firstNonEmpty({metadataString(metadata, "carrier"), metadataString(metadata, "carrier_name"),
                     metadataString(metadata, "to_carrier")});
  if (Status s = checkColumnSizes(m); !s.ok()) return s;
  if (Status s = checkMaxCharacters("carrier", givenCarrier, kShortColumn); !s.ok()) return s;

  if (std::optional<ValidationError> invalid = validateOutboundContent(r.body)) {
    logValidationFailure(r, invalid->reason, invalid->failureType, m.category, m.requestingApp,
                         m.requestingUser);
    return validationStatus(*invalid);
  }

  if (Status s = checkConsent(r); !s.ok()) return s;

  // A carrier named in the metadata wins, so the stored one is not needed.
  m.carrier = givenCarrier;
  if (m.carrier.empty()) m.carrier = firstNonEmpty({carrier_.lastKnownCarrier(r.to)});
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
  Json queued = {{"id", m.messageId},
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
  // Both rows or neither: a queue insert that fails must not leave a message
  // row that no queue row will ever send.
  Status inserted = queue_.insertOutbound(m, [&](Conn& c) -> Status {
    return r.alsoInTx ? r.alsoInTx(c, queued) : absl::OkStatus();
  });
  if (!inserted.ok()) return inserted;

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

  return queued;
}

}  // namespace lw
