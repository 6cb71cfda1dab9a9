/*
 * Turns environment variables, and files named by *_FILE variables, into one Config. loadConfig
 * fills it setting by setting through small getters and leaves the secrets to loadSecrets. A
 * getter that refuses a value hands the reason to noteConfigError and returns the default, so
 * loading runs to its end and can gather errors about several settings. Order matters where one
 * setting is the default of another: the queue rate feeds the global rate, which feeds the number
 * of sends in flight.
 */
#include "core/config.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "core/config_check.h"
#include "core/limits.h"
#include "core/text.h"

namespace lw {
namespace {

// Unset and empty look the same to callers. The key is copied because std::getenv needs a
// terminating null, which a string_view does not promise.
std::string rawEnv(std::string_view key) {
  const char* value = std::getenv(std::string(key).c_str());
  return value ? std::string(value) : std::string();
}

// Takes an optional sign and digits only, so blanks or trailing text fail. On failure `out` keeps
// its old value.
bool parseStrictInt(std::string_view text, int64_t* out) {
  if (text.empty()) return false;
  bool negative = false;
  size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return false;
  // Accumulate toward the sign so INT64_MIN reads without overflow.
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    int digit = c - '0';
    if (negative) {
      // Tests before multiplying, since signed overflow is undefined. With value
      // -922337203685477580, the digit 8 gives exactly INT64_MIN and passes; for 9 the bound
      // becomes -922337203685477579 and the number is refused.
      if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return false;
      value = value * 10 - digit;
    } else {
      if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return false;
      value = value * 10 + digit;
    }
  }
  *out = value;
  return true;
}

// Nanoseconds per unit, for the units a duration may name.
bool unitNanos(std::string_view unit, double* nanos) {
  // An empty unit matches nothing here, which is why "90" or "1h30" is not a duration.
  if (unit == "ns") *nanos = 1;
  else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") *nanos = 1e3;
  else if (unit == "ms") *nanos = 1e6;
  else if (unit == "s") *nanos = 1e9;
  else if (unit == "m") *nanos = 60e9;
  else if (unit == "h") *nanos = 3600e9;
  else return false;
  return true;
}

}  // namespace

std::string getenv(std::string_view key, std::string_view def) {
  std::string value = rawEnv(key);
  return value.empty() ? std::string(def) : value;
}

// False does not mean "on": empty text and unknown words give false too, so envSwitch tests the
// "on" words itself.
bool switchedOff(std::string_view value) {
  const std::string v = absl::AsciiStrToLower(std::string(trimSpace(value)));
  return v == "off" || v == "false" || v == "no" || v == "0";
}

int64_t envInt(std::string_view key, int64_t def) {
  std::string value = rawEnv(key);
  int64_t parsed = 0;
  if (value.empty()) return def;
  if (!parseStrictInt(value, &parsed)) {
    noteConfigError(key, "must be a whole number");
    return def;
  }
  return parsed;
}

int64_t envIntIn(std::string_view key, int64_t def, int64_t min, int64_t max) {
  std::string value = rawEnv(key);
  int64_t parsed = 0;
  if (value.empty()) return def;
  if (!parseStrictInt(value, &parsed) || parsed < min || parsed > max) {
    noteConfigError(key, wholeNumberForm(min, max));
    return def;
  }
  return parsed;
}

bool parseDuration(std::string_view text, absl::Duration* out) {
  // Zero is the one number allowed without a unit; the loop below would refuse it for lacking one.
  if (text == "0") {
    *out = absl::ZeroDuration();
    return true;
  }
  // One sign covers the whole text: "-1h30m" is minus 90 minutes. A sign further in, as in
  // "1h-30m", becomes part of the unit "h-" and is refused.
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  // Whole nanoseconds are summed in an integer; fractions in a double. An
  // overflow of the signed 64-bit nanosecond range makes the text invalid.
  long double total = 0;
  while (!text.empty()) {
    size_t i = 0;
    uint64_t whole = 0;
    bool wholeDigits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // The bound allows for the largest digit, 9, so the next line cannot wrap whatever digit
      // follows.
      if (whole > (std::numeric_limits<uint64_t>::max() - 9) / 10) return false;
      whole = whole * 10 + (text[i] - '0');
      wholeDigits = true;
      ++i;
    }
    long double fraction = 0;
    bool fracDigits = false;
    if (i < text.size() && text[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        fraction += (text[i] - '0') * scale;
        scale /= 10;
        fracDigits = true;
        ++i;
      }
    }
    // At least one digit is needed on either side of the point: "1.h" and ".5h" pass, "." and "h"
    // do not.
    if (!wholeDigits && !fracDigits) return false;
    size_t unitStart = i;
    while (i < text.size() && text[i] != '.' && (text[i] < '0' || text[i] > '9')) ++i;
    double nanos = 0;
    if (!unitNanos(text.substr(unitStart, i - unitStart), &nanos)) return false;
    total += (static_cast<long double>(whole) + fraction) * nanos;
    // Checked after each part, before the cast below, which is undefined for a value out of range.
    // 2562047h still fits; 2562048h does not.
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return false;
    text.remove_prefix(i);
  }
  // The cast drops what is left below a nanosecond, so "1.5ns" gives 1. The sign is applied last,
  // to a value that is never negative, so negating it cannot overflow.
  int64_t ns = static_cast<int64_t>(total);
  *out = absl::Nanoseconds(negative ? -ns : ns);
  return true;
}

// Pieces that do not parse or are not positive are dropped without a note: "5m,x,0,1h" gives 5m
// and 1h. Order and duplicates are kept, and the result is never empty.
std::vector<absl::Duration> parseRetrySchedule(std::string_view raw) {
  std::vector<absl::Duration> schedule;
  for (absl::string_view piece : absl::StrSplit(absl::string_view(raw.data(), raw.size()), ',')) {
    absl::Duration d;
    if (parseDuration(trimSpace(std::string_view(piece.data(), piece.size())), &d) && d > absl::ZeroDuration()) {
      schedule.push_back(d);
    }
  }
  if (schedule.empty()) {
    schedule = {absl::Minutes(1), absl::Minutes(5), absl::Minutes(15), absl::Hours(1)};
  }
  return schedule;
}

int64_t defaultSendsInFlight(int64_t globalMps) {
  if (globalMps <= 1) return 1;
  // Adding 1 before halving rounds up: 3 gives 2. 600 gives 300, which is cut to 256.
  return std::min((globalMps + 1) / 2, kMaxSendsInFlight);
}

Status checkInternalApiToken(std::string_view token) {
  // Blanks alone count as missing, however many there are. loadConfig does not call this check; it
  // stores the token as read.
  if (trimSpace(token).empty()) {
    return absl::InvalidArgumentError("LARK_WIRE_INTERNAL_API_TOKEN is required");
  }
  if (characterCount(token) < kMinInternalApiTokenChars) {
    return absl::InvalidArgumentError(
        absl::StrCat("LARK_WIRE_INTERNAL_API_TOKEN must be at least ", kMinInternalApiTokenChars,
                     " characters (scripts/run makes one of 64 hex characters; so does "
                     "`openssl rand -hex 32`)"));
  }
  return absl::OkStatus();
}

StatusOr<std::string> secretSetting(std::string_view name) {
  const std::string setting(name);
  const std::string fileVar = setting + "_FILE";
  const std::string direct = rawEnv(name);
  const std::string path = rawEnv(fileVar);
  // With neither variable set this returns an empty string, not an error; whether the setting is
  // required is for the caller to decide.
  if (path.empty()) return direct;
  if (!direct.empty()) {
    return absl::InvalidArgumentError(
        absl::StrCat(setting, " and ", fileVar, " are both set; set only one"));
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  // An empty file is no error: inserting nothing marks `contents` as failed, not `in`, and the
  // value is empty.
  if (in) contents << in.rdbuf();
  if (!in || in.bad()) {
    return absl::InvalidArgumentError(absl::StrCat(fileVar, " names a file that cannot be read"));
  }
  std::string value = contents.str();
  // The newline goes first so that a "\r\n" ending is removed whole. Just one line end is taken
  // off; other blanks stay in the secret.
  if (value.ends_with("\n")) value.pop_back();
  if (value.ends_with("\r")) value.pop_back();
  return value;
}

std::string readSecretSetting(std::string_view name) {
  StatusOr<std::string> value = secretSetting(name);
  if (value.ok()) return *std::move(value);
  // secretSetting's errors begin with the variable they are about.
  const std::string text = errorText(value.status());
  // noteConfigError joins its two arguments with a space, so the text is split at the first one.
  // "X and X_FILE are both set; ..." is noted under X with the rest as its message.
  const size_t space = text.find(' ');
  noteConfigError(text.substr(0, space), text.substr(space + 1));
  return std::string();
}

namespace {

void loadSecrets(Config& cfg) {
  std::string dsn = readSecretSetting("LARK_WIRE_MARIADB_DSN");
  // A DSN that could not be read gives the default too; the noted error is what tells that from an
  // unset one.
  cfg.databaseDsn = dsn.empty() ? kDefaultDatabaseDsn : dsn;
  // A header value reaches us without blanks around it, so a token kept
  // with them could never match.
  cfg.internalApiToken = std::string(trimSpace(readSecretSetting("LARK_WIRE_INTERNAL_API_TOKEN")));
  cfg.twilioAuthToken = readSecretSetting("TWILIO_AUTH_TOKEN");
  cfg.twilioAuthTokenSecondary = readSecretSetting("TWILIO_AUTH_TOKEN_SECONDARY");
  // Read straight from the environment, so this one has no _FILE form, unlike its secret on the
  // next line.
  cfg.twilioApiKeySid = rawEnv("TWILIO_API_KEY_SID");
  cfg.twilioApiKeySecret = readSecretSetting("TWILIO_API_KEY_SECRET");
  cfg.clickHouseBaseUrl = readSecretSetting("LARK_WIRE_CLICKHOUSE_BASE_URL");
  cfg.keyCacheTtl = absl::Milliseconds(envIntIn("LARK_WIRE_KEY_CACHE_MILLISECONDS", 2000, 0, 4000));
  cfg.authFailuresPerMinute = envIntIn("LARK_WIRE_AUTH_FAILURES_PER_MINUTE", 30, 1,
                                       std::numeric_limits<int64_t>::max());
}

}  // namespace

// Called outside loadConfigChecked it returns the same values, but refused settings then leave no
// note.
Config loadConfig() {
  Config cfg;
  cfg.host = getenv("LARK_WIRE_HOST", "127.0.0.1");
  cfg.port = getenv("LARK_WIRE_PORT", "3230");
  cfg.scheme = getenv("LARK_WIRE_SCHEME", "http");
  cfg.publicBaseUrl = rawEnv("LARK_WIRE_PUBLIC_BASE_URL");
  while (!cfg.publicBaseUrl.empty() && cfg.publicBaseUrl.back() == '/') {
    cfg.publicBaseUrl.pop_back();
  }
  cfg.twilioAccountSid = rawEnv("TWILIO_ACCOUNT_SID");
  cfg.twilioMessagingSid = rawEnv("TWILIO_MESSAGING_SERVICE_SID");
  cfg.twilioSenderNumber = rawEnv("TWILIO_SENDER_NUMBER");
  constexpr int64_t kNoMost = std::numeric_limits<int64_t>::max();
  cfg.queueRatePerSecond = envIntIn("LARK_WIRE_QUEUE_RATE_LIMIT_PER_SECOND", 1, 1, kNoMost);
  // Needs queueRatePerSecond already read: with a queue rate of 5 and this unset, globalMps is 5
  // and byRate below is 3.
  cfg.globalMps = envIntIn("LARK_WIRE_GLOBAL_MPS", cfg.queueRatePerSecond, 1, kNoMost);
  cfg.globalSegmentMps = envIntIn("LARK_WIRE_GLOBAL_SEGMENT_MPS", 3, 1, kNoMost);
  {
    const int64_t byRate = defaultSendsInFlight(cfg.globalMps);
    // envInt, not envIntIn, because a value that is too large is cut to the maximum instead of
    // replaced: 1000 gives 256, while 0 gives byRate.
    const int64_t wanted = envInt("LARK_WIRE_MAX_SENDS_IN_FLIGHT", byRate);
    cfg.maxSendsInFlight = wanted >= 1 ? std::min(wanted, kMaxSendsInFlight) : byRate;
    // Checks the value as given, not the cut one, so both 1000 and 0 are noted although a usable
    // number was stored.
    requireInRange("LARK_WIRE_MAX_SENDS_IN_FLIGHT", wanted, 1, kMaxSendsInFlight);
  }
  cfg.tmobileDailyCap = envInt("LARK_WIRE_TMOBILE_DAILY_SEGMENT_CAP", 2000);
  cfg.maxRetries = envIntIn("LARK_WIRE_MAX_RETRIES", 5, 1, 100);
  std::string schedule = rawEnv("LARK_WIRE_RETRY_SCHEDULE");
  // Bad pieces vanish here; checkRetrySchedule reads the variable again to note them.
  cfg.retrySchedule = parseRetrySchedule(schedule.empty() ? "1m,5m,15m,1h" : schedule);
  cfg.requestTimeout = absl::Seconds(envIntIn("LARK_WIRE_REQUEST_TIMEOUT_SECONDS", 15, 1, 3600));
  cfg.clickHouseDatabase = getenv("LARK_WIRE_CLICKHOUSE_DATABASE", "default");
  cfg.trustedProxyHeaders = envSwitch("LARK_WIRE_TRUSTED_PROXY_HEADERS", false);
  // A limit below 1 is no limit anyone means; it takes the default.
  auto positive = [](std::string_view key, int64_t def) {
    return envIntIn(key, def, 1, std::numeric_limits<int64_t>::max());
  };
  // The default 0 lies below the minimum of 1 on purpose: envIntIn does not check its default, so
  // 0 means "derive it", while a 0 set by hand is noted as an error.
  cfg.maxConnections = positive("LARK_WIRE_MAX_CONNECTIONS", 0);
  cfg.maxQueuedRequests = positive("LARK_WIRE_MAX_QUEUED_REQUESTS", 1024);
  cfg.maxRequestBodyBytes = positive("LARK_WIRE_MAX_REQUEST_BODY_BYTES", 1 << 20);
  cfg.maxRequestHeaderBytes = positive("LARK_WIRE_MAX_REQUEST_HEADER_BYTES", 64 << 10);
  cfg.headerTimeout = absl::Seconds(envIntIn("LARK_WIRE_HEADER_TIMEOUT_SECONDS", 10, 1, 3600));
  cfg.bodyMinBytesPerSecond = positive("LARK_WIRE_BODY_MIN_BYTES_PER_SECOND", 1024);
  cfg.maxBufferedRequestBytes = positive("LARK_WIRE_MAX_BUFFERED_REQUEST_BYTES", 32 << 20);
  cfg.maxConnectionsPerAddress = positive("LARK_WIRE_MAX_CONNECTIONS_PER_ADDRESS", 512);
  cfg.dbPoolWait = absl::Seconds(envIntIn("LARK_WIRE_DB_POOL_WAIT_SECONDS", 5, 1, 3600));
  cfg.dbMaxConnections = envIntIn("LARK_WIRE_DB_MAX_CONNECTIONS", 20, 1, 1000);
  cfg.dbSingleWriter = absl::EqualsIgnoreCase(rawEnv("LARK_WIRE_DB_SINGLE_WRITER"), "true");
  cfg.twilioApiBaseUrl = getenv("LARK_WIRE_TWILIO_API_BASE_URL", kDefaultTwilioApiBaseUrl);
  while (!cfg.twilioApiBaseUrl.empty() && cfg.twilioApiBaseUrl.back() == '/') {
    cfg.twilioApiBaseUrl.pop_back();
  }
  cfg.workerEnabled = envSwitch("LARK_WIRE_WORKER", true);
  // Operations: log format and retention.
  const std::string logFormat = getenv("LARK_WIRE_LOG_FORMAT", "text");
  cfg.logJson = logFormat == "json";
  // The comparison is case-sensitive: "JSON" is noted and the plain text format stays in use.
  if (logFormat != "text" && !cfg.logJson) noteConfigError("LARK_WIRE_LOG_FORMAT", "must be text or json");
  cfg.retentionDays = envIntIn("LARK_WIRE_RETENTION_DAYS", 0, 0, 3650);
  cfg.batchMaxMessages = envIntIn("LARK_WIRE_BATCH_MAX_MESSAGES", 1000, 1, 100000);
  cfg.callbacks = loadCallbackSettings();
  loadSecrets(cfg);
  return cfg;
}

}  // namespace lw
