#include "intake/intake.h"

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "carrier/tmobile_cap.h"
#include "core/callback_url.h"
#include "core/limits.h"
#include "core/pacific_day.h"
#include "intake/analysis.h"
#include "storage/applications_store.h"

namespace lw {
namespace {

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

// The record names the schedule only when the request set one, so answers
// to plain sends keep their keys.
void addScheduleFields(const Schedule& s, Json* answer) {
  if (s.sendAt) (*answer)["send_at"] = formatTime(*s.sendAt);
  if (s.expireAt) (*answer)["expire_at"] = formatTime(*s.expireAt);
  if (s.highPriority) (*answer)["priority"] = std::string(kPriorityHigh);
}

// A callback URL may be named only where events can be signed and only
// for an allowed host.
Status checkRequestCallbackUrl(const std::string& url, const CallbackSettings& callbacks) {
  if (url.empty()) return absl::OkStatus();
  if (!callbacks.enabled()) {
    return makeError(ErrorKind::kInvalidInput,
                     "callback_url cannot be used: LARK_WIRE_CALLBACK_SIGNING_SECRET is not set");
  }
  return checkCallbackUrl(url, callbacks.allowedHosts);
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

StatusOr<Intake::Prepared> Intake::prepare(const OutboundRequest& r,
                                           const CarrierMap* knownCarriers) {
  if (Status s = checkBodyLength(r.body); !s.ok()) return s;
  const Json& metadata = r.metadata;
  std::optional<DeferredConsentChange> deferred = r.deferredConsent;
  if (!deferred) {
    StatusOr<std::optional<DeferredConsentChange>> named =
        deferredConsentFromMetadata(metadata, r.source);
    if (!named.ok()) return named.status();
    deferred = *std::move(named);
  }
  Prepared p;
  NewOutbound& m = p.rows;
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
  m.appId = r.appId;
  m.requestingUser = firstNonEmpty(
      {metadataString(metadata, "requesting_user"), metadataString(metadata, "user_ref")});
  if (deferred) {
    m.consentFinalizeStatus = deferred->status;
    m.consentFinalizeSource = deferred->source;
    m.consentFinalizeMetadata = rawMetadata(deferred->details);
  }
  // The carrier is read here, before anything is decided, so a value too
  // long for its column is refused before anything is written.
  const std::string givenCarrier =
      firstNonEmpty({metadataString(metadata, "carrier"), metadataString(metadata, "carrier_name"),
                     metadataString(metadata, "to_carrier")});
  if (Status s = checkColumnSizes(m); !s.ok()) return s;
  if (Status s = checkRequestCallbackUrl(r.callbackUrl, callbacks_); !s.ok()) return s;
  m.callbackUrl = r.callbackUrl;
  if (Status s = checkMaxCharacters("carrier", givenCarrier, kShortColumn); !s.ok()) return s;
  // A carrier named in the metadata wins, so the stored one is not needed.
  if (!givenCarrier.empty()) {
    m.carrier = givenCarrier;
  } else if (knownCarriers) {
    auto known = knownCarriers->find(r.to);
    if (known != knownCarriers->end()) m.carrier = known->second;
  } else {
    m.carrier = carrier_.lastKnownCarrier(r.to);
  }
  m.carrierUsageKind = carrierUsageKind(m.carrier);
  m.rawMetadata = rawMetadata(metadata);
  m.sendAt = r.schedule.sendAt;
  m.expireAt = r.schedule.expireAt;
  m.priority = r.schedule.highPriority ? kPriorityHigh : kPriorityNormal;
  p.candidate = SendCandidate{.messageId = m.messageId,
                              .to = m.to,
                              .body = m.body,
                              .bypassOptIn = m.bypassOptIn,
                              .segments = m.estimatedSegments,
                              .carrier = m.carrier,
                              .carrierUsageKind = m.carrierUsageKind,
                              .sendAt = m.sendAt};
  p.answer = {{"id", m.messageId},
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
  addScheduleFields(r.schedule, &p.answer);
  return p;
}

Status Intake::countDaily(Conn& c, const OutboundRequest& r) {
  if (r.appId.empty() || r.dailyLimit < 1) return absl::OkStatus();
  StatusOr<PacificDay> today = pacificDayAndReset();
  if (!today.ok()) return today.status();
  StatusOr<bool> taken =
      ApplicationsStore::takeDailyMessageIn(c, r.appId, today->day, r.dailyLimit);
  if (!taken.ok()) return taken.status();
  if (!*taken) {
    return makeError(ErrorKind::kQuotaExceeded, "the application's daily message limit is used up");
  }
  return absl::OkStatus();
}

StatusOr<Json> Intake::queueOutboundIn(Conn& c, const OutboundRequest& r, GateVerdict* verdict) {
  StatusOr<Prepared> p = prepare(r);
  if (!p.ok()) return p.status();
  GateVerdict decided = gate_.decideIn(c, p->candidate);
  if (verdict) *verdict = decided;
  if (!decided.allowed()) {
    noteRefusal(r, *p, decided);
    return refusalError(decided);
  }
  // What the change is compared with when it is settled: any consent write
  // committed after this read (which holds the row until the commit) is
  // newer than the change and wins over it.
  if (!p->rows.consentFinalizeStatus.empty()) p->rows.consentBasis = decided.consentLastChange;
  if (Status s = queue_.insertOutboundIn(c, p->rows); !s.ok()) return s;
  if (r.alsoInTx) {
    if (Status s = r.alsoInTx(c, p->answer); !s.ok()) return s;
  }
  return p->answer;
}

StatusOr<Json> Intake::queueOutbound(const OutboundRequest& r) {
  StatusOr<Prepared> p = prepare(r);
  if (!p.ok()) return p.status();
  GateVerdict decided;
  Status stored = db_.withTx([&](Conn& c) -> Status {
    decided = gate_.decideIn(c, p->candidate);
    // Refused: nothing to store, and the rolled-back transaction releases
    // the consent row.
    if (!decided.allowed()) return refusalError(decided);
    if (!p->rows.consentFinalizeStatus.empty()) p->rows.consentBasis = decided.consentLastChange;
    if (Status s = countDaily(c, r); !s.ok()) return s;
    if (Status s = queue_.insertOutboundIn(c, p->rows); !s.ok()) return s;
    return r.alsoInTx ? r.alsoInTx(c, p->answer) : absl::OkStatus();
  });
  if (!decided.allowed()) {
    noteRefusal(r, *p, decided);
    return refusalError(decided);
  }
  if (!stored.ok()) return stored;
  committed(p->answer, p->rows.from);
  return p->answer;
}

void Intake::noteRefusal(const OutboundRequest& r, const Prepared& p, const GateVerdict& v) {
  if (v.refusal == Refusal::kInvalidContent && v.invalid) {
    logValidationFailure(r, v.invalid->reason, v.invalid->failureType, p.rows.category,
                         p.rows.requestingApp, p.rows.requestingUser);
  } else if (v.refusal == Refusal::kCapExceeded) {
    gate_.noteCapRefusal(p.candidate);
  }
}

void Intake::committed(const Json& queued, const std::string& from) {
  const std::string createdAt = formatTime(absl::Now());
  const std::string messageId = stringAny(queued.value("id", Json()));
  const std::string queueId = stringAny(queued.value("queue_id", Json()));
  const std::string to = stringAny(queued.value("to", Json()));
  const std::string source = stringAny(queued.value("source", Json()));
  mirror_.insertSmsLog("metadata", Json{{"message_id", messageId},
                                        {"queue_id", queueId},
                                        {"direction", "outbound"},
                                        {"phone_from", from},
                                        {"phone_to", to},
                                        {"status", "queued"},
                                        {"source", source},
                                        {"created_at", createdAt}});
  mirror_.insertSmsLog("content", Json{{"message_id", messageId},
                                       {"direction", "outbound"},
                                       {"body", queued.value("body", Json())},
                                       {"created_at", createdAt}});
  mirror_.insertSmsLog("activity", Json{{"activity", "outbound_queued"},
                                        {"message_id", messageId},
                                        {"queue_id", queueId},
                                        {"phone_e164", to},
                                        {"status", "queued"},
                                        {"source", source},
                                        {"created_at", createdAt}});
}

}  // namespace lw
