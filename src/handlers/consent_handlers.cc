/*
 * Serves the consent endpoints: reads go to consent_, while a status change goes through changes_,
 * which reports one of three outcomes that become the HTTP status. The routes with a number in the
 * path pass it through pathPhone first, so lookups and updates work on the normalised form. Bad
 * input is answered with 400 before either store is called, and errors from the stores go to
 * writeFailure.
 */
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

void writeError(HttpResponse& w, int status, const std::string& text) {
  writeJson(w, status, Json{{"error", text}});
}

// The number cut out of the path: unescaped (an invalid escape gives ""),
// then normalised.
StatusOr<std::string> pathPhone(const std::string& rest) {
  std::string raw;
  // Clearing drops anything the failed call may have left in raw, so a partly unescaped path is
  // never taken for a number.
  if (!pathUnescape(rest, &raw)) raw.clear();
  return normalizePhone(raw);
}

// The request's values that go into columns of limited size
// (sms_consent_numbers, and the queue row of a confirmation), each within
// its column.
Status checkConsentFields(const Json& body) {
  // Limits are in characters: a user_ref of 129 is refused, one of 128 passes. A limit here has to
  // follow its column when that changes.
  const struct {
    const char* name;
    size_t max;
  } fields[] = {{"source", 64},    {"user_ref", 128},  {"account_ref", 128},
                {"tenant_ref", 128}, {"consent_text_version", 64}};
  for (const auto& f : fields) {
    // A missing field reads as "" and so has no length to refuse. The first field over its limit
    // ends the check, and its error is the one reported. Call this only on a body whose fields
    // were read as strings, because value() throws when a field holds another type.
    if (Status s = checkMaxCharacters(f.name, body.value(f.name, std::string()), f.max);
        !s.ok()) {
      return s;
    }
  }
  return checkTextColumn("consent_text", body.value("consent_text", std::string()));
}

}  // namespace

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
  // The phone returned is the normalised one, which can differ from what the caller put in the
  // path.
  writeJson(w, 200, Json{{"items", *items}, {"phone", *phone}});
}

void ConsentHandlers::handleListConsent(const HttpRequest& r, HttpResponse& w) {
  int64_t limit = boundedLimit(r, 100, 1000);
  QueryPairs query;
  parseQuery(r.rawQuery, &query);
  // The filter is trimmed and lowercased, so " OUT " works as "out".
  std::string status = toLower(trimSpace(queryFirst(query, "status")));
  std::string search = firstNonEmpty({queryFirst(query, "search"), queryFirst(query, "phone")});

  // A search looks up a single number and returns here, so status and limit play no part in its
  // answer. The result is still an items array, with one record, so that a client can read it like
  // a list.
  if (!search.empty()) {
    StatusOr<std::string> phone = normalizePhone(search);
    if (!phone.ok()) return writeError(w, 400, errorText(phone.status()));
    StatusOr<Json> record = consent_.record(*phone);
    if (!record.ok()) return writeFailure(w, "consent", record.status());
    writeJson(w, 200, Json{{"items", Json::array({*record})}, {"searched_phone", *phone}});
    return;
  }

  // "all" and a missing status both become the empty string, which is what numbers() receives when
  // no status was chosen.
  if (status == "all") status.clear();
  if (!status.empty() && status != "in" && status != "out" && status != "none") {
    return writeError(w, 400, "status must be all, in, out, or none");
  }
  StatusOr<std::vector<std::string>> numbers = consent_.numbers(status, limit);
  if (!numbers.ok()) return writeFailure(w, "consent", numbers.status());

  // Starts as null and becomes an array at the first push_back. When no number matches, the answer
  // therefore carries "items": null, which clients have to accept.
  Json items = nullptr;
  for (const std::string& number : *numbers) {
    // One lookup per number, so the cost grows with the limit. A single failed lookup drops the
    // records gathered so far and answers with the failure alone, never with a partial list.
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
  // Refers into normalized, which has to stay alive and unchanged for the rest of the handler.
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
  // Compared exactly, without the trimming and lowercasing of the list filter: "In" is refused
  // here. "all" is a filter only and cannot be set.
  if (status != "in" && status != "out" && status != "none") {
    return writeError(w, 400, "status must be in, out, or none");
  }
  // Has to come after readJson, which is given the field types this check relies on, and before
  // update(), so that an overlong value is refused before any change is attempted.
  if (Status tooLong = checkConsentFields(body); !tooLong.ok()) {
    return writeError(w, 400, errorText(tooLong));
  }
  // Missing text fields are passed as "", except that a missing or empty source becomes "api".
  // Missing audit metadata is a null Json, and a confirmation is asked for unless the body says
  // false. The application's id and name come from the caller, not from the body, so a request
  // cannot record its change under another application.
  StatusOr<ConsentUpdateResult> result =
      changes_.update({.phone = phone,
                       .status = status,
                       .source = field("source").empty() ? "api" : field("source"),
                       .userRef = field("user_ref"),
                       .accountRef = field("account_ref"),
                       .tenantRef = field("tenant_ref"),
                       .textVersion = field("consent_text_version"),
                       .text = field("consent_text"),
                       .audit = body.value("audit_metadata", Json()),
                       .sendConfirmation = body.value("send_confirmation", true),
                       .appId = r.caller.appId,
                       .appName = r.caller.appName});
  if (!result.ok()) return writeFailure(w, "consent", result.status());
  switch (result->outcome) {
    case ConsentUpdateOutcome::kLocked:
      return writeJson(w, 403,
                       Json{{"error", kManualSmsOptOutText},
                            {"blocked_reason", kBlockedManualOptOut},
                            {"required_user_action", kActionTextStart},
                            {"consent", result->record}});
    // 202 rather than 200, because the change is still pending. pending_status is a fixed "out",
    // not the requested status, so it holds only while update() defers nothing but opt-outs.
    case ConsentUpdateOutcome::kDeferred:
      return writeJson(w, 202, Json{{"consent", result->record}, {"pending_status", "out"}});
    case ConsentUpdateOutcome::kWritten:
      return writeJson(w, 200, Json{{"consent", result->record}});
  }
}

}  // namespace lw
