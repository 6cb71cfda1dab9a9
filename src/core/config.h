// Settings, read once from the environment at start.
#ifndef LARK_WIRE_CORE_CONFIG_H_
#define LARK_WIRE_CORE_CONFIG_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "core/callback_settings.h"
#include "core/errors.h"

namespace lw {

inline constexpr char kDefaultDatabaseDsn[] =
    "lark_wire@tcp(127.0.0.1:3306)/lark_wire?parseTime=true&charset=utf8mb4&"
    "collation=utf8mb4_unicode_ci";
inline constexpr char kDefaultTwilioApiBaseUrl[] = "https://api.twilio.com";

struct Config {
  std::string host;
  std::string port;
  std::string scheme;
  std::string publicBaseUrl;
  std::string databaseDsn;
  std::string internalApiToken;
  std::string twilioAccountSid;
  std::string twilioAuthToken;
  std::string twilioMessagingSid;
  std::string twilioSenderNumber;
  int64_t queueRatePerSecond = 1;
  int64_t globalMps = 1;
  int64_t globalSegmentMps = 3;
  // Sends the worker keeps in flight at once, 1 to kMaxSendsInFlight.
  int64_t maxSendsInFlight = 1;
  int64_t tmobileDailyCap = 2000;
  int64_t maxRetries = 5;
  std::vector<absl::Duration> retrySchedule;
  absl::Duration requestTimeout = absl::Seconds(15);
  std::string clickHouseBaseUrl;
  std::string clickHouseDatabase;
  bool trustedProxyHeaders = false;
  // Limits of the HTTP front and the database pool. maxConnections 0 means
  // a limit derived from the open-file limit at start.
  int64_t maxConnections = 0;
  int64_t maxQueuedRequests = 1024;
  int64_t maxRequestBodyBytes = 1 << 20;
  int64_t maxRequestHeaderBytes = 64 << 10;
  // How long a request line and headers may take to arrive once their
  // first byte has; also the longest a body may pause.
  absl::Duration headerTimeout = absl::Seconds(10);
  // The slowest a body may arrive, in bytes a second on average.
  int64_t bodyMinBytesPerSecond = 1024;
  // Bytes held by requests still arriving (their headers and bodies), all
  // connections together.
  int64_t maxBufferedRequestBytes = 32 << 20;
  // Open connections from one address at most (an IPv6 address counts by
  // its /64 network).
  int64_t maxConnectionsPerAddress = 512;
  absl::Duration dbPoolWait = absl::Seconds(5);
  // Origin of Twilio's REST API; tests point it at a local fake.
  std::string twilioApiBaseUrl;
  // Database connections the service's pool opens at most
  // (LARK_WIRE_DB_MAX_CONNECTIONS); the worker lease has one of its own.
  int64_t dbMaxConnections = 20;
  // The operator's word that every instance writes through one database
  // node (LARK_WIRE_DB_SINGLE_WRITER); on Galera without it the start warns.
  bool dbSingleWriter = false;
  // Whether this instance competes for the worker lease and runs the
  // worker while it holds it; off makes an instance that serves the API
  // only (LARK_WIRE_WORKER=off).
  bool workerEnabled = true;
  // Batch intake: the most messages one POST /messages/batch may carry.
  int64_t batchMaxMessages = 1000;

  // Operations (see config_check.cc for their accepted forms).
  // One JSON object per log line instead of the plain text line.
  bool logJson = false;
  // Finished rows older than this many days are deleted; 0 keeps them.
  int64_t retentionDays = 0;

  // Events sent back to calling applications (core/callback_settings.h).
  CallbackSettings callbacks;

  // ---- Application keys and credential rotation ----------------------------
  // How long a key read from the database is trusted before it is read
  // again: the most a revocation waits to reach this instance.
  absl::Duration keyCacheTtl = absl::Seconds(2);
  // Failed authentications one address may make in a minute before its
  // attempts are answered 429 until the minute ends.
  int64_t authFailuresPerMinute = 30;
  // The previous (or next) auth token during a rotation: webhook signatures
  // made with it are accepted too.
  std::string twilioAuthTokenSecondary;
  // An API key for the REST calls, used instead of the auth token when both
  // are set.
  std::string twilioApiKeySid;
  std::string twilioApiKeySecret;
};

// Whether the REST calls authenticate with the API key (TWILIO_API_KEY_SID
// and TWILIO_API_KEY_SECRET both set) rather than the auth token.
inline bool usesApiKey(const Config& cfg) {
  return !cfg.twilioApiKeySid.empty() && !cfg.twilioApiKeySecret.empty();
}
// Whether the REST calls have a credential at all.
inline bool hasTwilioRestCredentials(const Config& cfg) {
  return !cfg.twilioAccountSid.empty() && (usesApiKey(cfg) || !cfg.twilioAuthToken.empty());
}

// The most sends the worker keeps in flight; a larger setting is cut to it.
// Each is a thread blocked on its post, cheap at this count; 256 keep 500
// messages a second going at a 500 ms round trip with Twilio.
inline constexpr int64_t kMaxSendsInFlight = 256;

// Enough sends in flight to keep `globalMps` at a 500 ms round trip with
// Twilio: ceil(globalMps / 2), within 1 and kMaxSendsInFlight.
int64_t defaultSendsInFlight(int64_t globalMps);

Config loadConfig();

// What loading the settings found: the configuration, and one line per
// setting whose value does not parse, is out of range or contradicts
// another, each naming the setting and the form it accepts (never the
// value, which may be a secret). The service does not start with any.
struct ConfigLoad {
  Config config;
  std::vector<std::string> errors;
};

// loadConfig() with every setting checked: the getters below note what
// they refuse into the load under way, and the settings that depend on
// each other are checked together afterwards.
ConfigLoad loadConfigChecked();

// Notes an error into the load under way (nothing outside one), for a
// check the getters cannot make: "<setting> <what it must be>".
void noteConfigError(std::string_view setting, std::string_view mustBe);

// The shortest internal API token the service starts with: the token opens
// every number and message, so it must be too long to guess.
inline constexpr size_t kMinInternalApiTokenChars = 32;

// OK when `token` may guard the internal API; otherwise an error whose text
// says what is wrong with LARK_WIRE_INTERNAL_API_TOKEN (never the token).
Status checkInternalApiToken(std::string_view token);

// A secret setting: the variable NAME, or the contents of the file named by
// NAME_FILE (one trailing newline removed), for systemd credentials and
// mounted secrets. Both set, or a file that cannot be read, is an error
// naming the setting (never its value).
StatusOr<std::string> secretSetting(std::string_view name);

// secretSetting for a load: its error is noted into the load under way
// (loadConfigChecked) and the setting reads as empty.
std::string readSecretSetting(std::string_view name);

// The variable's value, or `def` when it is unset or empty.
std::string getenv(std::string_view key, std::string_view def);
// Whether a switch's value turns it off: "off", "false", "no" or "0" in
// any case, spaces around ignored.
bool switchedOff(std::string_view value);
// The variable read as a strict base-10 integer, or `def` (a value that
// does not parse is noted as an error).
int64_t envInt(std::string_view key, int64_t def);
// The same within [min, max]; a value outside is noted and gives `def`.
int64_t envIntIn(std::string_view key, int64_t def, int64_t min, int64_t max);
// Notes an error unless min <= value <= max, naming the range.
void requireInRange(std::string_view key, int64_t value, int64_t min, int64_t max);
// A switch: "on", "true", "yes", "1" or "off", "false", "no", "0" in any
// case; unset gives `def`, any other word is noted and gives `def`.
bool envSwitch(std::string_view key, bool def);
// Parses one duration of the form 90s, 1h30m, 1.5h, -2m or "0".
bool parseDuration(std::string_view text, absl::Duration* out);
std::vector<absl::Duration> parseRetrySchedule(std::string_view raw);

}  // namespace lw

#endif  // LARK_WIRE_CORE_CONFIG_H_
