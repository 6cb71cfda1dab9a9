// Strict reading of the settings: the getters of config.h note what they
// refuse into the load under way, and the settings that depend on each
// other are checked together once all are read.
#include "core/config_check.h"

#include <cstdlib>
#include <limits>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "core/config.h"
#include "core/text.h"

namespace lw {
namespace {

// The errors of the load under way on this thread; null outside one, so
// the getters stay quiet for callers that only want the values.
thread_local std::vector<std::string>* tlsErrors = nullptr;

std::string rawValue(std::string_view key) {
  const char* value = std::getenv(std::string(key).c_str());
  return value ? std::string(value) : std::string();
}

bool isUrl(std::string_view value) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (value.starts_with(scheme) && value.size() > scheme.size() && value[scheme.size()] != '/') {
      return true;
    }
  }
  return false;
}

void requireUrl(std::string_view key, std::string_view value) {
  if (!value.empty() && !isUrl(value)) {
    noteConfigError(key, "must be an http:// or https:// URL with a host");
  }
}

void checkRetrySchedule() {
  const std::string raw = rawValue("LARK_WIRE_RETRY_SCHEDULE");
  if (raw.empty()) return;
  for (absl::string_view piece : absl::StrSplit(raw, ',')) {
    absl::Duration d;
    if (!parseDuration(trimSpace(std::string_view(piece.data(), piece.size())), &d) ||
        d <= absl::ZeroDuration()) {
      noteConfigError("LARK_WIRE_RETRY_SCHEDULE",
                      "must be a comma-separated list of positive durations such as 1m,5m,1h");
      return;
    }
  }
}

// The settings read as text, and those that only make sense together.
void checkTogether(const Config& cfg) {
  int64_t port = 0;
  if (!absl::SimpleAtoi(cfg.port, &port) || port < 0 || port > 65535 ||
      cfg.port.find_first_not_of("0123456789") != std::string::npos) {
    noteConfigError("LARK_WIRE_PORT", wholeNumberForm(0, 65535));
  }
  if (cfg.scheme != "http" && cfg.scheme != "https") {
    noteConfigError("LARK_WIRE_SCHEME", "must be http or https");
  }
  requireUrl("LARK_WIRE_PUBLIC_BASE_URL", cfg.publicBaseUrl);
  requireUrl("LARK_WIRE_TWILIO_API_BASE_URL", cfg.twilioApiBaseUrl);
  requireUrl("LARK_WIRE_CLICKHOUSE_BASE_URL", cfg.clickHouseBaseUrl);
  checkRetrySchedule();
  if (cfg.twilioAccountSid.empty() != cfg.twilioAuthToken.empty()) {
    noteConfigError(cfg.twilioAccountSid.empty() ? "TWILIO_ACCOUNT_SID" : "TWILIO_AUTH_TOKEN",
                    "must be set together with the other of TWILIO_ACCOUNT_SID and "
                    "TWILIO_AUTH_TOKEN (both, or neither)");
  }
}

}  // namespace

std::string wholeNumberForm(int64_t min, int64_t max) {
  if (max == std::numeric_limits<int64_t>::max()) {
    return absl::StrCat("must be a whole number of at least ", min);
  }
  return absl::StrCat("must be a whole number from ", min, " to ", max);
}

void noteConfigError(std::string_view setting, std::string_view mustBe) {
  if (tlsErrors == nullptr) return;
  const std::string prefix = std::string(setting) + " ";
  for (const std::string& error : *tlsErrors) {
    if (error.starts_with(prefix)) return;  // one line per setting
  }
  tlsErrors->push_back(prefix + std::string(mustBe));
}

void requireInRange(std::string_view key, int64_t value, int64_t min, int64_t max) {
  if (value < min || value > max) noteConfigError(key, wholeNumberForm(min, max));
}

bool envSwitch(std::string_view key, bool def) {
  const std::string value = rawValue(key);
  if (trimSpace(value).empty()) return def;
  if (switchedOff(value)) return false;
  const std::string v = absl::AsciiStrToLower(std::string(trimSpace(value)));
  if (v == "on" || v == "true" || v == "yes" || v == "1") return true;
  noteConfigError(key, "must be on or off (true/false, yes/no and 1/0 work too)");
  return def;
}

ConfigLoad loadConfigChecked() {
  ConfigLoad load;
  tlsErrors = &load.errors;
  load.config = loadConfig();
  checkTogether(load.config);
  tlsErrors = nullptr;
  return load;
}

}  // namespace lw
