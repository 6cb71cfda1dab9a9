/*
 * Folds one stored consent row into the JSON record the API shows, deciding on the way whether the
 * number may be sent to. eligibilityOf reads that decision back out of the record instead of
 * working it out again, so the API and the senders can't disagree.
 */
#include "consent/consent_record.h"

namespace lw {

Json nullableString(const NullableString& v) { return v ? Json(*v) : Json(); }
Json nullableTime(const NullableTime& v) { return v ? Json(formatTime(*v)) : Json(); }

Json consentResponse(const std::string& phone, const ConsentColumns& c) {
  // The lock wins over the status.
  bool canSend = false;
  // Starts from refusal, so a status other than "in", such as "out" or "none", stays blocked
  // without a branch of its own. A row with status "in" and the lock set is also refused, with the
  // manual opt-out reason.
  std::string reason = kBlockedNotOptedIn;
  std::string action = kActionEnableSms;
  if (c.manuallyOptedOut) {
    reason = kBlockedManualOptOut;
    action = kActionTextStart;
  } else if (c.status == "in") {
    canSend = true;
    reason.clear();
    action.clear();
  }
  return Json{
      {"phone_number", phone},
      {"phone_e164", phone},
      {"status", c.status},
      {"status_source", c.source},
      {"manually_opted_out", c.manuallyOptedOut},
      {"opt_out_source", nullableString(c.optOutSource)},
      {"opt_in_source", nullableString(c.optInSource)},
      {"last_status_change_at", formatTime(c.last)},
      {"last_inbound_message_sid", nullableString(c.lastSid)},
      {"last_keyword", nullableString(c.lastKeyword)},
      {"can_send_sms", canSend},
      {"blocked_reason", reason},
      {"required_user_action", action},
      {"created_at", formatTime(c.created)},
      {"updated_at", formatTime(c.updated)},
      {"opt_in_at", nullableTime(c.inAt)},
      {"opt_out_at", nullableTime(c.outAt)},
      {"user_ref", nullableString(c.userRef)},
      {"account_ref", nullableString(c.accountRef)},
      {"tenant_ref", nullableString(c.tenantRef)},
      {"consent_text_version", nullableString(c.version)},
      {"consent_text", nullableString(c.text)},
      {"audit_metadata", parseJsonOrString(nullableString(c.audit))},
  };
}

// The record must be an object with all five keys: indexing a const Json by a missing key is
// undefined behavior, not a null result.
ConsentEligibility eligibilityOf(const Json& record) {
  ConsentEligibility e;
  e.status = stringAny(record["status"]);
  e.manuallyOptedOut = boolAny(record["manually_opted_out"]);
  e.canSendSms = boolAny(record["can_send_sms"]);
  e.blockedReason = stringAny(record["blocked_reason"]);
  e.requiredUserAction = stringAny(record["required_user_action"]);
  return e;
}

}  // namespace lw
