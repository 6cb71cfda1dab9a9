#include "consent/consent_store.h"

#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "core/app.h"

namespace lw {

Json nullableString(const NullableString& v) { return v ? Json(*v) : Json(); }
Json nullableTime(const NullableTime& v) { return v ? Json(formatTime(*v)) : Json(); }

Json consentResponse(const std::string& phone, const ConsentColumns& c) {
  // The lock wins over the status.
  bool canSend = false;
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

StatusOr<Json> App::getConsent(const std::string& phone) {
  StatusOr<SqlResult> res = db().query(
      "SELECT status, status_source, last_status_change_at, created_at, updated_at, opt_in_at, "
      "opt_out_at, user_ref, account_ref, tenant_ref, consent_text_version, consent_text, "
      "CAST(audit_metadata AS CHAR) AS audit_metadata, "
      "COALESCE(manually_opted_out, FALSE) AS manually_opted_out, opt_out_source, "
      "opt_in_source, last_inbound_message_sid, last_keyword "
      "FROM sms_consent_numbers WHERE phone_e164 = ?",
      {phone});
  if (!res.ok()) return res.status();
  ConsentColumns c;
  if (res->rows.empty()) {
    const absl::Time now = absl::Now();
    c.status = "none";
    c.source = "default";
    c.last = c.created = c.updated = now;
    return consentResponse(phone, c);
  }
  const SqlRow& row = res->rows[0];
  c.status = row.str("status");
  c.source = row.str("status_source");
  c.last = row.time("last_status_change_at").value_or(absl::Time{});
  c.created = row.time("created_at").value_or(absl::Time{});
  c.updated = row.time("updated_at").value_or(absl::Time{});
  c.inAt = row.time("opt_in_at");
  c.outAt = row.time("opt_out_at");
  c.userRef = row.cell("user_ref");
  c.accountRef = row.cell("account_ref");
  c.tenantRef = row.cell("tenant_ref");
  c.version = row.cell("consent_text_version");
  c.text = row.cell("consent_text");
  c.audit = row.cell("audit_metadata");
  c.manuallyOptedOut = row.boolean("manually_opted_out");
  c.optOutSource = row.cell("opt_out_source");
  c.optInSource = row.cell("opt_in_source");
  c.lastSid = row.cell("last_inbound_message_sid");
  c.lastKeyword = row.cell("last_keyword");
  return consentResponse(phone, c);
}

StatusOr<ConsentEligibility> App::getConsentEligibility(const std::string& phone) {
  StatusOr<Json> record = getConsent(phone);
  if (!record.ok()) return record.status();
  ConsentEligibility e;
  e.status = stringAny((*record)["status"]);
  e.manuallyOptedOut = boolAny((*record)["manually_opted_out"]);
  e.canSendSms = boolAny((*record)["can_send_sms"]);
  e.blockedReason = stringAny((*record)["blocked_reason"]);
  e.requiredUserAction = stringAny((*record)["required_user_action"]);
  return e;
}

Status App::setConsent(const std::string& phone, const std::string& status,
                       const std::string& source, const std::string& userRef,
                       const std::string& accountRef, const std::string& tenantRef,
                       const std::string& version, const std::string& text, const Json& audit) {
  ConsentUpdateOptions opts;
  if (status == "in") {
    // Opting in through the plain write lifts the manual lock.
    opts.manualOptOutProvided = true;
    opts.manuallyOptedOut = false;
    opts.optInSource = source;
  }
  return setConsentWithOptions(phone, status, source, userRef, accountRef, tenantRef, version,
                               text, audit, opts);
}

namespace {

// Sticky columns keep their value unless the write brings a non-empty one.
constexpr char kUpsertConsent[] =
    "INSERT INTO sms_consent_numbers (phone_e164, status, status_source, "
    "last_status_change_at, opt_in_at, opt_out_at, user_ref, account_ref, tenant_ref, "
    "consent_text_version, consent_text, audit_metadata, manually_opted_out, opt_out_source, "
    "opt_in_source, last_inbound_message_sid, last_keyword, created_at, updated_at) "
    "VALUES (?, ?, ?, UTC_TIMESTAMP(6), %s, %s, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "UTC_TIMESTAMP(6), UTC_TIMESTAMP(6)) "
    "ON DUPLICATE KEY UPDATE "
    "status = VALUES(status), "
    "status_source = VALUES(status_source), "
    "last_status_change_at = UTC_TIMESTAMP(6), "
    "opt_in_at = IF(VALUES(status) = 'in', UTC_TIMESTAMP(6), opt_in_at), "
    "opt_out_at = IF(VALUES(status) = 'out', UTC_TIMESTAMP(6), opt_out_at), "
    "user_ref = VALUES(user_ref), "
    "account_ref = VALUES(account_ref), "
    "tenant_ref = VALUES(tenant_ref), "
    "consent_text_version = VALUES(consent_text_version), "
    "consent_text = VALUES(consent_text), "
    "audit_metadata = VALUES(audit_metadata), "
    "manually_opted_out = IF(? = 1, VALUES(manually_opted_out), manually_opted_out), "
    "opt_out_source = IF(COALESCE(VALUES(opt_out_source), '') = '', opt_out_source, "
    "VALUES(opt_out_source)), "
    "opt_in_source = IF(COALESCE(VALUES(opt_in_source), '') = '', opt_in_source, "
    "VALUES(opt_in_source)), "
    "last_inbound_message_sid = IF(COALESCE(VALUES(last_inbound_message_sid), '') = '', "
    "last_inbound_message_sid, VALUES(last_inbound_message_sid)), "
    "last_keyword = IF(COALESCE(VALUES(last_keyword), '') = '', last_keyword, "
    "VALUES(last_keyword)), "
    "updated_at = UTC_TIMESTAMP(6)";

}  // namespace

Status App::setConsentWithOptions(const std::string& phone, const std::string& status,
                                  const std::string& source, const std::string& userRef,
                                  const std::string& accountRef, const std::string& tenantRef,
                                  const std::string& version, const std::string& text,
                                  const Json& audit, const ConsentUpdateOptions& opts) {
  std::string auditText = encodeJson(audit);
  if (auditText.empty()) auditText = "{}";
  const std::string sql =
      absl::StrFormat(kUpsertConsent, status == "in" ? "UTC_TIMESTAMP(6)" : "NULL",
                      status == "out" ? "UTC_TIMESTAMP(6)" : "NULL");
  StatusOr<uint64_t> res = db().exec(
      sql, {phone, status, source, nullIfEmpty(userRef), nullIfEmpty(accountRef),
            nullIfEmpty(tenantRef), nullIfEmpty(version), nullIfEmpty(text), auditText,
            int64_t{opts.manuallyOptedOut ? 1 : 0}, nullIfEmpty(opts.optOutSource),
            nullIfEmpty(opts.optInSource), nullIfEmpty(opts.lastInboundSid),
            nullIfEmpty(opts.lastKeyword), int64_t{opts.manualOptOutProvided ? 1 : 0}});
  if (!res.ok()) return res.status();
  insertClickHouseSmsLog("activity", Json{{"activity", "consent_updated"},
                                          {"phone_e164", phone},
                                          {"status", status},
                                          {"source", source},
                                          {"metadata", auditText},
                                          {"created_at", formatTime(absl::Now())}});
  return absl::OkStatus();
}

}  // namespace lw
