/*
 * Serves the JSON endpoints that list applications, create them, and change their keys and limits,
 * plus one that tells callers who they are. The changing handlers follow one path: read the body
 * against a list of fields, turn the fields into typed values, answer 400 at the first error, and
 * only then call apps_ with the actor to record. Outcomes other than success go through
 * writeChange, which settles the status code. The handlers that issue a key write their own 201
 * answer, as it must carry the key.
 */
#include "handlers/application_handlers.h"

#include "auth/audit_actor.h"
#include "auth/scopes.h"
#include "core/json.h"
#include "handlers/failure.h"

namespace lw {
namespace {

constexpr char kNoApplication[] = "application not found";

void writeError(HttpResponse& w, int status, std::string_view text) {
  writeJson(w, status, Json{{"error", text}});
}

// The changing handlers all name their actor through this, so the header name and the "admin"
// argument are kept in one place.
std::string actorOf(const HttpRequest& r) {
  return auditActor(r.caller, r.header("X-Lark-Wire-Actor"), "admin");
}

// The scopes field: an array of names or one comma-separated text; absent
// gives `def`.
StatusOr<uint32_t> scopesField(const Json& body, uint32_t def) {
  // The default applies only when the field is absent; an empty text or an empty array is still
  // handed to the scope parser.
  auto it = body.find("scopes");
  if (it == body.end()) return def;
  if (it->is_string()) return parseScopeText(it->get<std::string>());
  if (!it->is_array()) return makeError(ErrorKind::kInvalidInput, "scopes must be a list of names");
  std::vector<std::string> names;
  for (const Json& n : *it) {
    // One element of the wrong type refuses the whole list, so a caller never gets a key with
    // fewer scopes than it asked for.
    if (!n.is_string()) return makeError(ErrorKind::kInvalidInput, "scopes must be a list of names");
    names.push_back(n.get<std::string>());
  }
  return parseScopes(names);
}

// A field that is absent leaves its limit as ApplicationLimits sets it up. Only the form of the
// values is checked here.
StatusOr<ApplicationLimits> limitsFields(const Json& body) {
  ApplicationLimits limits;
  if (auto it = body.find("messages_per_second"); it != body.end()) {
    if (!it->is_number()) return makeError(ErrorKind::kInvalidInput, "messages_per_second must be a number");
    limits.messagesPerSecond = it->get<double>();
  }
  // A value that is not a number is treated as 0.5, which is not whole, so it ends in the same
  // error as 2.5 would.
  if (auto it = body.find("messages_per_day"); it != body.end()) {
    // Numbers of a loosely read body arrive as doubles.
    const double v = it->is_number() ? it->get<double>() : 0.5;
    if (v != static_cast<double>(static_cast<int64_t>(v))) {
      return makeError(ErrorKind::kInvalidInput, "messages_per_day must be a whole number");
    }
    limits.messagesPerDay = static_cast<int64_t>(v);
  }
  return limits;
}

// Both names are present in the answer at all times, with null for a limit that is not set.
Json limitsJson(const ApplicationLimits& l) {
  return Json{{"messages_per_second", l.messagesPerSecond ? Json(*l.messagesPerSecond) : Json()},
              {"messages_per_day", l.messagesPerDay ? Json(*l.messagesPerDay) : Json()}};
}

// Describes a stored key by its prefix, without the key itself. The scopes are stored as text and
// parsed again here; text that does not parse is shown as the scopes of mask 0 rather than failing
// the whole listing.
Json keyJson(const KeyInfo& k) {
  return Json{{"prefix", k.prefix},
              {"scopes", scopeNames(parseScopeText(k.scopes).value_or(0))},
              {"created_at", formatTime(k.createdAt)},
              {"created_by", k.createdBy},
              {"revoked_at", k.revokedAt ? Json(formatTime(*k.revokedAt)) : Json()},
              {"revoked_by", k.revokedBy.empty() ? Json() : Json(k.revokedBy)}};
}

// Starts from the limits object and adds the other fields to it, so the limits sit at the top
// level. The signing secret is reported only as present or absent.
Json applicationJson(const ApplicationInfo& a) {
  Json keys = Json::array();
  for (const KeyInfo& k : a.keys) keys.push_back(keyJson(k));
  Json out = limitsJson(a.limits);
  out["id"] = a.id;
  out["name"] = a.name;
  out["default_callback_url"] = a.defaultCallbackUrl.empty() ? Json() : Json(a.defaultCallbackUrl);
  out["has_callback_signing_secret"] = a.hasCallbackSigningSecret;
  out["created_at"] = formatTime(a.createdAt);
  out["keys"] = keys;
  return out;
}

// The issued key, shown this once.
Json issuedKeyJson(const KeyIssue& issue, uint32_t scopes) {
  return Json{{"prefix", issue.keyPrefix}, {"key", issue.keySecret}, {"scopes", scopeNames(scopes)}};
}

// Turns the outcome of a change into the one response of the request, so a handler must write
// nothing else after calling it. `what` goes to writeFailure to name the operation.
void writeChange(HttpResponse& w, const StatusOr<KeyChange>& change, const char* what) {
  if (!change.ok()) {
    // Invalid input is the caller's mistake and gets 400 with its text; other failures go to
    // writeFailure.
    if (isKind(change.status(), ErrorKind::kInvalidInput)) {
      return writeError(w, 400, errorText(change.status()));
    }
    return writeFailure(w, what, change.status());
  }
  // Reached only with a value present. The handlers that issue keys never get here with kDone, so
  // the plain 200 answer serves revoking and setting limits.
  switch (*change) {
    case KeyChange::kDone: return writeJson(w, 200, Json{{"ok", true}});
    case KeyChange::kNoApplication: return writeError(w, 404, kNoApplication);
    case KeyChange::kNoKey: return writeError(w, 404, "no live key with that prefix");
    case KeyChange::kTooManyKeys:
      return writeError(w, 409, "the application has two live keys; revoke one first");
    case KeyChange::kNameTaken: return writeError(w, 409, "an application with that name exists");
  }
}

}  // namespace

// Answers from the caller record of the request alone, without asking apps_. For an administrator
// the application fields are null, not left out.
void ApplicationHandlers::handleWhoAmI(const HttpRequest& r, HttpResponse& w) {
  const Caller& c = r.caller;
  writeJson(w, 200,
            Json{{"administrator", !c.application},
                 {"application_id", c.application ? Json(c.appId) : Json()},
                 {"application", c.application ? Json(c.appName) : Json()},
                 {"key_prefix", c.application ? Json(c.keyPrefix) : Json()},
                 {"scopes", scopeNames(c.scopes)}});
}

void ApplicationHandlers::handleListApplications(const HttpRequest& r, HttpResponse& w) {
  StatusOr<std::vector<ApplicationInfo>> apps = apps_.list();
  // The test must come before the loop, since the list may be read only when the call succeeded.
  if (!apps.ok()) return writeFailure(w, "applications", apps.status());
  Json items = Json::array();
  for (const ApplicationInfo& a : *apps) items.push_back(applicationJson(a));
  writeJson(w, 200, Json{{"items", items}});
}

// Creates an application together with its first key. Everything in the body is checked before
// apps_.create runs, so a request refused for its form changes nothing.
void ApplicationHandlers::handleCreateApplication(const HttpRequest& r, HttpResponse& w) {
  StatusOr<Json> body = readJson(r, {{"name", JsonType::kString},
                                     {"scopes", JsonType::kAny},
                                     {"messages_per_second", JsonType::kAny},
                                     {"messages_per_day", JsonType::kAny},
                                     {"default_callback_url", JsonType::kString},
                                     {"callback_signing_secret", JsonType::kString}});
  if (!body.ok()) return writeError(w, 400, errorText(body.status()));
  // Without a scopes field the new key gets only the send scope; handleAddKey uses the same
  // default.
  StatusOr<uint32_t> scopes = scopesField(*body, static_cast<uint32_t>(Scope::kSend));
  if (!scopes.ok()) return writeError(w, 400, errorText(scopes.status()));
  StatusOr<ApplicationLimits> limits = limitsFields(*body);
  if (!limits.ok()) return writeError(w, 400, errorText(limits.status()));
  StatusOr<KeyIssue> issue =
      apps_.create({.name = body->value("name", std::string()),
                    .scopes = *scopes,
                    .limits = *limits,
                    .defaultCallbackUrl = body->value("default_callback_url", std::string()),
                    .callbackSigningSecret = body->value("callback_signing_secret", std::string())},
                   actorOf(r));
  // A failed status and a completed call that changed nothing, such as a name already taken, both
  // leave here. The status is tested first because a failed result has no change to read.
  if (!issue.ok() || issue->change != KeyChange::kDone) {
    return writeChange(w, issue.ok() ? StatusOr<KeyChange>(issue->change)
                                     : StatusOr<KeyChange>(issue.status()),
                       "create application");
  }
  // This answer holds the new key itself, which the listing does not show.
  writeJson(w, 201,
            Json{{"application",
                  Json{{"id", issue->applicationId}, {"name", body->value("name", std::string())}}},
                 {"key", issuedKeyJson(*issue, *scopes)}});
}

// Adds a further key to an existing application. An unknown appId comes back as 404 and an
// application that already has two live keys as 409, both through writeChange.
void ApplicationHandlers::handleAddKey(const HttpRequest& r, HttpResponse& w,
                                       const std::string& appId) {
  StatusOr<Json> body = readJson(r, {{"scopes", JsonType::kAny}});
  if (!body.ok()) return writeError(w, 400, errorText(body.status()));
  StatusOr<uint32_t> scopes = scopesField(*body, static_cast<uint32_t>(Scope::kSend));
  if (!scopes.ok()) return writeError(w, 400, errorText(scopes.status()));
  StatusOr<KeyIssue> issue = apps_.addKey(appId, *scopes, actorOf(r));
  if (!issue.ok() || issue->change != KeyChange::kDone) {
    return writeChange(w, issue.ok() ? StatusOr<KeyChange>(issue->change)
                                     : StatusOr<KeyChange>(issue.status()),
                       "add key");
  }
  writeJson(w, 201, Json{{"application_id", appId}, {"key", issuedKeyJson(*issue, *scopes)}});
}

void ApplicationHandlers::handleRevokeKey(const HttpRequest& r, HttpResponse& w,
                                          const std::string& appId) {
  StatusOr<Json> body = readJson(r, {{"prefix", JsonType::kString}});
  if (!body.ok()) return writeError(w, 400, errorText(body.status()));
  const std::string prefix = body->value("prefix", std::string());
  // A missing prefix and an empty one are refused alike, before apps_ is asked to revoke anything.
  if (prefix.empty()) return writeError(w, 400, "prefix is required");
  writeChange(w, apps_.revokeKey(appId, prefix, actorOf(r)), "revoke key");
}

// Passes on exactly what the body holds: a limit left out is handed over unset, not filled in from
// the application's current value. A caller changing one limit should keep this in mind.
void ApplicationHandlers::handleSetLimits(const HttpRequest& r, HttpResponse& w,
                                          const std::string& appId) {
  StatusOr<Json> body = readJson(
      r, {{"messages_per_second", JsonType::kAny}, {"messages_per_day", JsonType::kAny}});
  if (!body.ok()) return writeError(w, 400, errorText(body.status()));
  StatusOr<ApplicationLimits> limits = limitsFields(*body);
  if (!limits.ok()) return writeError(w, 400, errorText(limits.status()));
  writeChange(w, apps_.setLimits(appId, *limits, actorOf(r)), "set limits");
}

}  // namespace lw
