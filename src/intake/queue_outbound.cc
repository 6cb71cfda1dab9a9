// queueOutbound: a request to send becomes one message row and one queue
// row, after the content, consent and T-Mobile cap checks.
#include <string>

#include "carrier/tmobile_cap.h"
#include "consent/consent_errors.h"
#include "core/app.h"
#include "core/json.h"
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

// Writes the diagnostic row for a refused text. Empty ids, category, app and user go in as NULL,
// while the recipient, body and both reason fields are stored as given. The result of the insert
// is dropped, so a failed write here does not change the refusal the caller goes on to return.
void App::logValidationFailure(const std::string& messageId, const std::string& queueId,
                               const std::string& to, const std::string& body,
                               const std::string& reason, const std::string& failureType,
                               const std::string& category, const std::string& appName,
                               const std::string& user, const Json& metadata) {
  (void)db().exec(
      "INSERT INTO sms_validation_events (message_id, queue_id, phone_to, body, reason, "
      "validation_failure_type, message_category, requesting_app, requesting_user, "
      "raw_payload, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(6))",
      {nullIfEmpty(messageId), nullIfEmpty(queueId), to, body, reason, failureType,
       nullIfEmpty(category), nullIfEmpty(appName), nullIfEmpty(user), rawMetadata(metadata)});
}

// Checks run in a fixed order: finalize status, content, consent, then the T-Mobile cap. Each
// refusal returns before the transaction starts, so a refused request leaves neither a message row
// nor a queue row. Only a request that passes them all is inserted, then logged to ClickHouse,
// then answered.
StatusOr<Json> App::queueOutbound(const std::string& to, const std::string& from,
                                  const std::string& body, const std::string& source,
                                  bool bypass, int64_t maxAttempts, const Json& metadata) {
  // Both ids are made up front because the two rows name each other: the message row stores qid
  // and the queue row stores id. The usage event for a cap refusal carries them too.
  const std::string id = newId();
  const std::string qid = newId();
  // Zero or a negative count means the caller has no preference and takes the configured maximum;
  // 1 or more is kept as given.
  if (maxAttempts < 1) maxAttempts = cfg.maxRetries;
  // Analysed once, so the cap check, both rows and the answer all work from the same segment
  // count.
  const MessageAnalysis analysis = analyzeMessage(body);

  const std::string category = metadataString(metadata, "category");
  // The metadata's requesting_app comes first, then its source, then the source argument. With
  // metadata {"source": "crm"} and the argument "api", the stored app is "crm".
  const std::string requestingApp = firstNonEmpty(
      {metadataString(metadata, "requesting_app"), metadataString(metadata, "source"), source});
  const std::string requestingUser = firstNonEmpty(
      {metadataString(metadata, "requesting_user"), metadataString(metadata, "user_ref")});

  // An absent status stays "" and is stored as NULL, whereas "none" is a value of its own and is
  // stored as written. Anything else is refused here, before the first database access.
  const std::string finalizeStatus = metadataString(metadata, "consent_finalize_status");
  if (finalizeStatus != "" && finalizeStatus != "in" && finalizeStatus != "out" &&
      finalizeStatus != "none") {
    return absl::InvalidArgumentError(kBadFinalizeStatus);
  }
  std::string finalizeSource = metadataString(metadata, "consent_finalize_source");
  // A finalize status without a source of its own takes the message's source. Without a status the
  // source is not filled in.
  if (!finalizeStatus.empty() && finalizeSource.empty()) finalizeSource = source;

  // The event is written with empty ids because no message or queue row exists for a body refused
  // here.
  if (std::optional<ValidationError> invalid = validateOutboundContent(body)) {
    logValidationFailure("", "", to, body, invalid->reason, invalid->failureType, category,
                         requestingApp, requestingUser, metadata);
    return validationStatus(*invalid);
  }

  StatusOr<ConsentEligibility> eligibility = getConsentEligibility(to);
  if (!eligibility.ok()) return eligibility.status();
  // Tested before bypass is looked at, so a manual opt-out stops even the texts that skip the
  // other two consent checks.
  if (eligibility->manuallyOptedOut) return errManualSmsOptOut();
  if (!bypass && !eligibility->canSendSms) return blockedError(*eligibility);
  // An opt-out still waiting to be finalized for this number blocks the send as well, although the
  // eligibility read above did not refuse it.
  if (!bypass && hasPendingConsentFinalization(to, "out", "")) return errPendingOptOut();

  const std::string lastCarrier = lastKnownCarrier(to);
  // Carrier names in the metadata win over the last known one, in the order listed. The choice
  // also sets the usage kind, and so whether the cap check below runs at all.
  const std::string carrier =
      firstNonEmpty({metadataString(metadata, "carrier"), metadataString(metadata, "carrier_name"),
                     metadataString(metadata, "to_carrier"), lastCarrier});
  const std::string usageKind = carrierUsageKind(carrier);

  // Only the known T-Mobile kind is held to the cap; every other kind goes straight to the insert.
  // The check is made in segments, not messages, so a text of 3 segments asks for room for 3. If
  // the check itself fails, the message is refused with that error and not queued.
  if (usageKind == kKnownTMobile) {
    StatusOr<bool> exceeded = wouldExceedTMobileCap(analysis.estimatedSegments);
    if (!exceeded.ok()) return exceeded.status();
    if (*exceeded) {
      // This item is never put in the queue. It only carries the fields of the refused message
      // into the usage event.
      QueueItem item;
      item.id = qid;
      item.messageId = id;
      item.to = to;
      item.body = body;
      item.source = source;
      item.estimatedSegments = analysis.estimatedSegments;
      item.carrier = carrier;
      item.carrierUsageKind = usageKind;
      recordTMobileUsageEvent(item, kUsageEventCapBlocked, analysis.estimatedSegments, "",
                              "T-Mobile daily segment cap would be exceeded");
      return errTMobileCapExceeded();
    }
  }

  // Encoded once and stored twice, as raw_payload on the message row and as
  // consent_finalize_metadata on the queue row.
  const std::string raw = rawMetadata(metadata);
  // Both rows or neither: a queue insert that fails must not leave a
  // message row that no queue row will ever send.
  Status inserted = db().withTx([&](Conn& c) -> Status {
    StatusOr<uint64_t> message = c.exec(
        "INSERT INTO sms_messages (id, queue_id, direction, phone_from, phone_to, body, status, "
        "source, raw_payload, character_count, encoding_type, estimated_segments, carrier, "
        "carrier_usage_kind, message_category, requesting_app, requesting_user, created_at, "
        "updated_at) VALUES (?, ?, 'outbound', ?, ?, ?, 'queued', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "UTC_TIMESTAMP(6), UTC_TIMESTAMP(6))",
        {id, qid, from, to, body, source, raw, analysis.characterCount, analysis.encodingType,
         analysis.estimatedSegments, nullIfEmpty(carrier), usageKind, nullIfEmpty(category),
         nullIfEmpty(requestingApp), nullIfEmpty(requestingUser)});
    // Returning the error ends the transaction before the queue insert is tried.
    if (!message.ok()) return message.status();
    // next_attempt_at is set to the current time, so the new row is due at once.
    StatusOr<uint64_t> queue = c.exec(
        "INSERT INTO sms_queue (id, message_id, phone_to, phone_from, body, status, source, "
        "bypass_opt_in, max_attempts, character_count, encoding_type, estimated_segments, "
        "carrier, carrier_usage_kind, consent_finalize_status, consent_finalize_source, "
        "consent_finalize_metadata, next_attempt_at, created_at, updated_at) VALUES (?, ?, ?, ?, "
        "?, 'queued', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(6), UTC_TIMESTAMP(6), "
        "UTC_TIMESTAMP(6))",
        {qid, id, to, from, body, source, bypass, maxAttempts, analysis.characterCount,
         analysis.encodingType, analysis.estimatedSegments, nullIfEmpty(carrier), usageKind,
         nullIfEmpty(finalizeStatus), nullIfEmpty(finalizeSource), raw});
    return queue.status();
  });
  if (!inserted.ok()) return inserted;

  // The log entries are written only after the transaction succeeded, so none of them describes a
  // message that was rolled back. All three share this one timestamp.
  const std::string createdAt = formatTime(absl::Now());
  insertClickHouseSmsLog("metadata", Json{{"message_id", id},
                                          {"queue_id", qid},
                                          {"direction", "outbound"},
                                          {"phone_from", from},
                                          {"phone_to", to},
                                          {"status", "queued"},
                                          {"source", source},
                                          {"created_at", createdAt}});
  // The body goes into this entry alone; the metadata and activity entries leave it out.
  insertClickHouseSmsLog("content", Json{{"message_id", id},
                                         {"direction", "outbound"},
                                         {"body", body},
                                         {"created_at", createdAt}});
  insertClickHouseSmsLog("activity", Json{{"activity", "outbound_queued"},
                                          {"message_id", id},
                                          {"queue_id", qid},
                                          {"phone_e164", to},
                                          {"status", "queued"},
                                          {"source", source},
                                          {"created_at", createdAt}});

  // An unknown carrier appears here as "", while both rows hold NULL for it.
  return Json{{"id", id},
              {"queue_id", qid},
              {"to", to},
              {"body", body},
              {"status", "queued"},
              {"source", source},
              {"character_count", analysis.characterCount},
              {"encoding_type", analysis.encodingType},
              {"estimated_segments", analysis.estimatedSegments},
              {"carrier", carrier},
              {"carrier_usage_kind", usageKind},
              {"created_at", formatTime(absl::Now())}};
}

}  // namespace lw
