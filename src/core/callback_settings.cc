/*
 * Loads the callback settings from the environment, with the struct's initial values as fallbacks
 * for the durations and the concurrency. Loading returns no error: an unusable duration gives way
 * to its default, and a malformed signing secret is reported only by the separate
 * checkCallbackSigningSecret.
 */
#include "core/callback_settings.h"

#include <algorithm>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "core/config.h"
#include "core/text.h"

namespace lw {
namespace {

constexpr std::string_view kSecretPrefix = "whsec_";

absl::string_view av(std::string_view s) { return absl::string_view(s.data(), s.size()); }

absl::Duration durationEnv(std::string_view key, absl::Duration def) {
  absl::Duration d;
  const std::string raw = getenv(key, "");
  // The tests run left to right, so d is compared only after a successful parse. Zero and negative
  // values also yield the default.
  if (raw.empty() || !parseDuration(trimSpace(raw), &d) || d <= absl::ZeroDuration()) return def;
  return d;
}

}  // namespace

std::vector<AllowedCallbackHost> parseAllowedCallbackHosts(std::string_view raw) {
  std::vector<AllowedCallbackHost> hosts;
  for (absl::string_view piece : absl::StrSplit(absl::string_view(raw.data(), raw.size()), ',')) {
    std::string entry = absl::AsciiStrToLower(av(trimSpace(std::string_view(piece.data(), piece.size()))));
    if (entry.empty()) continue;
    AllowedCallbackHost host;
    if (absl::StartsWith(entry, "http://")) {
      host.plainHttp = true;
      entry = entry.substr(7);
    } else if (absl::StartsWith(entry, "https://")) {
      entry = entry.substr(8);
    }
    while (!entry.empty() && entry.back() == '/') entry.pop_back();
    if (entry.empty()) continue;
    host.host = entry;
    hosts.push_back(host);
  }
  return hosts;
}

Status checkCallbackSigningSecret(std::string_view secret) {
  if (secret.empty()) return absl::OkStatus();
  std::string key;
  // The prefix test must come first: substr throws when the text is shorter than the prefix. The
  // minimum of 16 counts decoded bytes, which take 24 base64 characters with padding.
  if (!absl::StartsWith(av(secret), av(kSecretPrefix)) ||
      !absl::Base64Unescape(av(secret.substr(kSecretPrefix.size())), &key) || key.size() < 16) {
    return absl::InvalidArgumentError(
        "LARK_WIRE_CALLBACK_SIGNING_SECRET must be \"whsec_\" followed by the base64 of at least "
        "16 random bytes (scripts/run makes one)");
  }
  return absl::OkStatus();
}

CallbackSettings loadCallbackSettings() {
  CallbackSettings s;
  s.defaultUrl = std::string(trimSpace(getenv("LARK_WIRE_DEFAULT_CALLBACK_URL", "")));
  s.allowedHosts = parseAllowedCallbackHosts(getenv("LARK_WIRE_CALLBACK_ALLOWED_HOSTS", ""));
  s.signingSecret = std::string(trimSpace(readSecretSetting("LARK_WIRE_CALLBACK_SIGNING_SECRET")));
  s.replyWindow = durationEnv("LARK_WIRE_CALLBACK_REPLY_WINDOW", s.replyWindow);
  s.retryFirst = durationEnv("LARK_WIRE_CALLBACK_RETRY_FIRST", s.retryFirst);
  s.retryMaxInterval = durationEnv("LARK_WIRE_CALLBACK_RETRY_MAX_INTERVAL", s.retryMaxInterval);
  s.retryFor = durationEnv("LARK_WIRE_CALLBACK_RETRY_FOR", s.retryFor);
  s.timeout = durationEnv("LARK_WIRE_CALLBACK_TIMEOUT", s.timeout);
  s.pollInterval = durationEnv("LARK_WIRE_CALLBACK_POLL_INTERVAL", s.pollInterval);
  const int64_t concurrency = envInt("LARK_WIRE_CALLBACK_CONCURRENCY", s.concurrency);
  // A setting of 0 becomes 1 and 1000 becomes 256.
  s.concurrency = std::clamp<int64_t>(concurrency, 1, 256);
  return s;
}

}  // namespace lw
