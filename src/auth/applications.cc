/*
 * Checks what an operator asks for, makes the key, and passes the store its prefix and hash
 * together with the actor. All checks of the request come before a key is generated or the store
 * is called, so refused input changes nothing. Results have two levels: a status for invalid input
 * or a failed call, and inside a good status a KeyChange that says whether the store made the
 * change. The key's secret goes back to the caller only with KeyChange::kDone.
 */
#include "auth/applications.h"

#include "auth/api_key.h"
#include "auth/scopes.h"
#include "absl/strings/str_cat.h"
#include "core/callback_url.h"
#include "core/json.h"
#include "core/limits.h"
#include "core/text.h"

namespace lw {
namespace {

constexpr size_t kMaxUrlChars = 2048;
constexpr size_t kMaxSecretChars = 255;

}  // namespace

Status checkLimits(const ApplicationLimits& limits) {
  // Written as a negated range so that NaN, for which every comparison is false, is refused too.
  // An unset limit passes both tests.
  if (limits.messagesPerSecond &&
      !(*limits.messagesPerSecond > 0 && *limits.messagesPerSecond <= 10000)) {
    return makeError(ErrorKind::kInvalidInput,
                     "messages_per_second must be above 0 and at most 10000");
  }
  if (limits.messagesPerDay && (*limits.messagesPerDay < 1 || *limits.messagesPerDay > 2147483647)) {
    return makeError(ErrorKind::kInvalidInput, "messages_per_day must be from 1 to 2147483647");
  }
  return absl::OkStatus();
}

StatusOr<KeyIssue> Applications::create(const ApplicationRequest& r, const std::string& actor) {
  // Tested on the trimmed name because that is what gets stored; a name of spaces alone would
  // otherwise be saved as empty.
  if (trimSpace(r.name).empty()) return makeError(ErrorKind::kInvalidInput, "name is required");
  if (Status s = checkMaxCharacters("name", r.name, kMaxApplicationNameChars); !s.ok()) return s;
  if (hasControlChar(r.name)) {
    return makeError(ErrorKind::kInvalidInput, "name must not hold control characters");
  }
  if (Status s = checkLimits(r.limits); !s.ok()) return s;
  if (Status s = checkMaxCharacters("default_callback_url", r.defaultCallbackUrl, kMaxUrlChars);
      !s.ok()) {
    return s;
  }
  // The same hosts a send's callback_url may name, so an application's
  // default cannot point events at an internal address either.
  if (!r.defaultCallbackUrl.empty()) {
    if (Status s = checkCallbackUrl(r.defaultCallbackUrl, allowedCallbackHosts_); !s.ok()) {
      return makeError(ErrorKind::kInvalidInput, absl::StrCat("default_", errorText(s)));
    }
  }
  if (Status s = checkMaxCharacters("callback_signing_secret", r.callbackSigningSecret,
                                    kMaxSecretChars);
      !s.ok()) {
    return s;
  }
  // A secret the signer cannot use would fail every delivery of the
  // application's events.
  if (!checkCallbackSigningSecret(r.callbackSigningSecret).ok()) {
    return makeError(ErrorKind::kInvalidInput,
                     "callback_signing_secret must be \"whsec_\" followed by the base64 of at "
                     "least 16 random bytes");
  }
  // With no bits set, scopeText would store an empty text, which parseScopeText refuses when the
  // key is later read.
  if (r.scopes == 0) return makeError(ErrorKind::kInvalidInput, "a key needs at least one scope");
  StatusOr<GeneratedKey> key = generateApiKey();
  if (!key.ok()) return key.status();
  // The id is made here rather than taken from the store's answer, so the stored row and the
  // returned issue carry the same one.
  KeyIssue issue{.applicationId = newId(), .keySecret = key->secret, .keyPrefix = key->prefix};
  StatusOr<KeyChange> made =
      store_.create({.id = issue.applicationId,
                     .name = std::string(trimSpace(r.name)),
                     .limits = r.limits,
                     .defaultCallbackUrl = r.defaultCallbackUrl,
                     .callbackSigningSecret = r.callbackSigningSecret},
                    {.prefix = key->prefix, .hashHex = key->hashHex, .scopes = scopeText(r.scopes)},
                    actor);
  if (!made.ok()) return made.status();
  issue.change = *made;
  // A key the store did not accept can never authenticate, so its secret must not be shown. The id
  // and prefix stay filled in, and callers have to look at `change` before using them.
  if (*made != KeyChange::kDone) issue.keySecret.clear();
  return issue;
}

StatusOr<KeyIssue> Applications::addKey(const std::string& appId, uint32_t scopes,
                                        const std::string& actor) {
  if (scopes == 0) return makeError(ErrorKind::kInvalidInput, "a key needs at least one scope");
  StatusOr<GeneratedKey> key = generateApiKey();
  if (!key.ok()) return key.status();
  // The limit on live keys travels with the call, since nothing here counts them; exceeding it is
  // for the store to report through its KeyChange.
  StatusOr<KeyChange> added = store_.addKey(
      appId, {.prefix = key->prefix, .hashHex = key->hashHex, .scopes = scopeText(scopes)},
      kMaxLiveKeys, actor);
  if (!added.ok()) return added.status();
  KeyIssue issue{.change = *added, .applicationId = appId};
  // Unlike create, this starts with an empty secret and prefix and fills both only on success.
  if (*added == KeyChange::kDone) {
    issue.keySecret = key->secret;
    issue.keyPrefix = key->prefix;
  }
  return issue;
}

StatusOr<KeyChange> Applications::revokeKey(const std::string& appId, const std::string& prefix,
                                            const std::string& actor) {
  return store_.revokeKey(appId, prefix, actor);
}

StatusOr<KeyChange> Applications::setLimits(const std::string& appId,
                                            const ApplicationLimits& limits,
                                            const std::string& actor) {
  // The same bounds as in create, so a later change cannot bring in a limit that creation would
  // refuse.
  if (Status s = checkLimits(limits); !s.ok()) return s;
  return store_.setLimits(appId, limits, actor);
}

}  // namespace lw
