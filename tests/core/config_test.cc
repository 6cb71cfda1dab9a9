#include "core/config.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace lw {
namespace {

// Sets one variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* key, const char* value) : key_(key) {
    if (const char* old = std::getenv(key)) old_ = old;
    had_ = std::getenv(key) != nullptr;
    setenv(key, value, 1);
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(key_, old_.c_str(), 1);
    } else {
      unsetenv(key_);
    }
  }

 private:
  const char* key_;
  std::string old_;
  bool had_ = false;
};

TEST(ConfigLimits, DefaultsAndOverrides) {
  struct Case {
    const char* value;  // nullptr: unset
    int64_t connections, queued, body, header;
    absl::Duration poolWait;
  };
  const Case cases[] = {
      {nullptr, 0, 1024, 1 << 20, 64 << 10, absl::Seconds(5)},
      {"7", 7, 7, 7, 7, absl::Seconds(7)},
      // Below one, or not a number: the default.
      {"0", 0, 1024, 1 << 20, 64 << 10, absl::Seconds(5)},
      {"-3", 0, 1024, 1 << 20, 64 << 10, absl::Seconds(5)},
      {"12x", 0, 1024, 1 << 20, 64 << 10, absl::Seconds(5)},
  };
  const char* keys[] = {"LARK_WIRE_MAX_CONNECTIONS", "LARK_WIRE_MAX_QUEUED_REQUESTS",
                        "LARK_WIRE_MAX_REQUEST_BODY_BYTES", "LARK_WIRE_MAX_REQUEST_HEADER_BYTES",
                        "LARK_WIRE_DB_POOL_WAIT_SECONDS"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    Config cfg;
    if (c.value) {
      ScopedEnv e0(keys[0], c.value), e1(keys[1], c.value), e2(keys[2], c.value),
          e3(keys[3], c.value), e4(keys[4], c.value);
      cfg = loadConfig();
    } else {
      cfg = loadConfig();
    }
    EXPECT_EQ(cfg.maxConnections, c.connections);
    EXPECT_EQ(cfg.maxQueuedRequests, c.queued);
    EXPECT_EQ(cfg.maxRequestBodyBytes, c.body);
    EXPECT_EQ(cfg.maxRequestHeaderBytes, c.header);
    EXPECT_EQ(cfg.dbPoolWait, c.poolWait);
  }
}

// The listener's guards against slow clients: each a setting, a value
// below one taking the default.
TEST(ConfigLimits, SlowClientGuards) {
  const char* keys[] = {"LARK_WIRE_HEADER_TIMEOUT_SECONDS", "LARK_WIRE_BODY_MIN_BYTES_PER_SECOND",
                        "LARK_WIRE_MAX_BUFFERED_REQUEST_BYTES",
                        "LARK_WIRE_MAX_CONNECTIONS_PER_ADDRESS"};
  Config defaults = loadConfig();
  EXPECT_EQ(defaults.headerTimeout, absl::Seconds(10));
  EXPECT_EQ(defaults.bodyMinBytesPerSecond, 1024);
  EXPECT_EQ(defaults.maxBufferedRequestBytes, 32 << 20);
  EXPECT_EQ(defaults.maxConnectionsPerAddress, 512);
  for (const char* value : {"7", "0"}) {
    SCOPED_TRACE(value);
    ScopedEnv e0(keys[0], value), e1(keys[1], value), e2(keys[2], value), e3(keys[3], value);
    Config cfg = loadConfig();
    const bool taken = std::string(value) == "7";
    EXPECT_EQ(cfg.headerTimeout, taken ? absl::Seconds(7) : defaults.headerTimeout);
    EXPECT_EQ(cfg.bodyMinBytesPerSecond, taken ? 7 : defaults.bodyMinBytesPerSecond);
    EXPECT_EQ(cfg.maxBufferedRequestBytes, taken ? 7 : defaults.maxBufferedRequestBytes);
    EXPECT_EQ(cfg.maxConnectionsPerAddress, taken ? 7 : defaults.maxConnectionsPerAddress);
  }
}

// On unless the switch says off; an unknown word keeps it on.
TEST(ConfigWorker, OnByDefaultOffOnlyWhenSwitchedOff) {
  struct Case {
    const char* value;  // nullptr: unset
    bool enabled;
  };
  const Case cases[] = {
      {nullptr, true}, {"", true},     {"on", true},     {"true", true},  {"1", true},
      {"of", true},    {"off", false}, {" OFF ", false}, {"false", false}, {"No", false},
      {"0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    Config cfg;
    if (c.value) {
      ScopedEnv e("LARK_WIRE_WORKER", c.value);
      cfg = loadConfig();
    } else {
      cfg = loadConfig();
    }
    EXPECT_EQ(cfg.workerEnabled, c.enabled);
  }
}

TEST(ConfigSendsInFlight, DefaultFollowsTheRateAndTheCeilingHolds) {
  struct Case {
    const char* mps;
    const char* inFlight;  // "": unset
    int64_t want;
  };
  const Case cases[] = {
      // Unset: enough for the rate at a 500 ms round trip, 1 to 256.
      {"1", "", 1},    {"0", "", 1},       {"9", "", 5},        {"10", "", 5},
      {"100", "", 50}, {"127", "", 64},    {"500", "", 250},    {"511", "", 256},
      {"5000", "", 256},
      // Set: taken as it is up to 256, cut to 256 above; below 1 or not a
      // number, the default.
      {"10", "3", 3},  {"10", "64", 64},   {"10", "256", 256},  {"10", "257", 256},
      {"10", "1000", 256}, {"10", "0", 5}, {"10", "-2", 5},     {"10", "eight", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mps) + " / " + c.inFlight);
    ScopedEnv mps("LARK_WIRE_GLOBAL_MPS", c.mps);
    ScopedEnv inFlight("LARK_WIRE_MAX_SENDS_IN_FLIGHT", c.inFlight);
    EXPECT_EQ(loadConfig().maxSendsInFlight, c.want);
  }
}

TEST(ConfigDbMaxConnections, DefaultIsTwentyAndOnlyAPositiveNumberChangesIt) {
  const std::pair<const char*, int64_t> cases[] = {
      {"", 20}, {"64", 64}, {"1", 1}, {"0", 20}, {"-3", 20}, {"many", 20}};
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    ScopedEnv pool("LARK_WIRE_DB_MAX_CONNECTIONS", value);
    EXPECT_EQ(loadConfig().dbMaxConnections, want);
  }
}

// The token guards every number and message: blank and short ones stop the
// start, and the error never repeats the token.
TEST(ConfigInternalToken, RefusesBlankAndShortTokens) {
  const std::string hex64(64, 'a');
  struct Case {
    std::string token;
    std::string error;  // "" when the token passes
  };
  const Case cases[] = {
      {"", "LARK_WIRE_INTERNAL_API_TOKEN is required"},
      {" \t ", "LARK_WIRE_INTERNAL_API_TOKEN is required"},
      {std::string(31, 'k'), "LARK_WIRE_INTERNAL_API_TOKEN must be at least 32 characters"},
      // Characters, not bytes: 31 two-byte letters are still too few.
      {[] { std::string s; for (int i = 0; i < 31; ++i) s += "\xC3\xA9"; return s; }(),
       "LARK_WIRE_INTERNAL_API_TOKEN must be at least 32 characters"},
      {std::string(32, 'k'), ""},
      {hex64, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    Status s = checkInternalApiToken(c.token);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s;
      continue;
    }
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(errorText(s).starts_with(c.error)) << errorText(s);
    if (c.token.size() > 4) {
      EXPECT_EQ(errorText(s).find(c.token), std::string::npos);
    }
  }
}

// A header value arrives without blanks around it, so the token is kept
// without them too.
TEST(ConfigInternalToken, LoadedWithoutSurroundingBlanks) {
  const std::string token(40, 't');
  ScopedEnv env("LARK_WIRE_INTERNAL_API_TOKEN", ("  " + token + "\n").c_str());
  EXPECT_EQ(loadConfig().internalApiToken, token);
}

// Every setting that does not parse, is out of range or contradicts
// another stops the start: loadConfigChecked names it and the form it
// accepts, and never repeats the value.
TEST(ConfigChecked, NamesEachRefusedSettingAndItsForm) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string error;  // "" when the load is clean
  };
  const Case cases[] = {
      {{}, ""},
      {{{"LARK_WIRE_PORT", "0"}, {"LARK_WIRE_WORKER", "off"}, {"LARK_WIRE_LOG_FORMAT", "json"},
        {"LARK_WIRE_RETENTION_DAYS", "30"}, {"LARK_WIRE_MAX_SENDS_IN_FLIGHT", "256"},
        {"LARK_WIRE_TRUSTED_PROXY_HEADERS", "TRUE"}, {"LARK_WIRE_DB_MAX_CONNECTIONS", "64"}},
       ""},
      {{{"LARK_WIRE_PORT", "3230x"}}, "LARK_WIRE_PORT must be a whole number from 0 to 65535"},
      {{{"LARK_WIRE_PORT", "65536"}}, "LARK_WIRE_PORT must be a whole number from 0 to 65535"},
      {{{"LARK_WIRE_MAX_SENDS_IN_FLIGHT", "257"}},
       "LARK_WIRE_MAX_SENDS_IN_FLIGHT must be a whole number from 1 to 256"},
      {{{"LARK_WIRE_DB_MAX_CONNECTIONS", "0"}},
       "LARK_WIRE_DB_MAX_CONNECTIONS must be a whole number from 1 to 1000"},
      {{{"LARK_WIRE_MAX_SENDS_IN_FLIGHT", "eight"}},
       "LARK_WIRE_MAX_SENDS_IN_FLIGHT must be a whole number"},
      {{{"LARK_WIRE_MAX_QUEUED_REQUESTS", "0"}},
       "LARK_WIRE_MAX_QUEUED_REQUESTS must be a whole number of at least 1"},
      {{{"LARK_WIRE_GLOBAL_MPS", "1.5"}}, "LARK_WIRE_GLOBAL_MPS must be a whole number of at least 1"},
      {{{"LARK_WIRE_TMOBILE_DAILY_SEGMENT_CAP", "2k"}},
       "LARK_WIRE_TMOBILE_DAILY_SEGMENT_CAP must be a whole number"},
      {{{"LARK_WIRE_REQUEST_TIMEOUT_SECONDS", "0"}},
       "LARK_WIRE_REQUEST_TIMEOUT_SECONDS must be a whole number from 1 to 3600"},
      {{{"LARK_WIRE_RETENTION_DAYS", "-1"}},
       "LARK_WIRE_RETENTION_DAYS must be a whole number from 0 to 3650"},
      {{{"LARK_WIRE_WORKER", "maybe"}}, "LARK_WIRE_WORKER must be on or off"},
      {{{"LARK_WIRE_TRUSTED_PROXY_HEADERS", "yes please"}},
       "LARK_WIRE_TRUSTED_PROXY_HEADERS must be on or off"},
      {{{"LARK_WIRE_LOG_FORMAT", "xml"}}, "LARK_WIRE_LOG_FORMAT must be text or json"},
      {{{"LARK_WIRE_SCHEME", "ftp"}}, "LARK_WIRE_SCHEME must be http or https"},
      {{{"LARK_WIRE_RETRY_SCHEDULE", "1m,soon"}},
       "LARK_WIRE_RETRY_SCHEDULE must be a comma-separated list of positive durations"},
      {{{"LARK_WIRE_PUBLIC_BASE_URL", "lark.example.com"}},
       "LARK_WIRE_PUBLIC_BASE_URL must be an http:// or https:// URL"},
      {{{"LARK_WIRE_CLICKHOUSE_BASE_URL", "http:///x"}},
       "LARK_WIRE_CLICKHOUSE_BASE_URL must be an http:// or https:// URL"},
      // Only one of the two credentials: the missing one is named.
      {{{"TWILIO_ACCOUNT_SID", "ACx"}}, "TWILIO_AUTH_TOKEN must be set together with"},
      {{{"TWILIO_AUTH_TOKEN", "s3cret-token"}}, "TWILIO_ACCOUNT_SID must be set together with"},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    std::string trace;
    for (const auto& [key, value] : c.env) {
      env.push_back(std::make_unique<ScopedEnv>(key, value));
      trace += std::string(key) + "=" + value + " ";
    }
    SCOPED_TRACE(trace);
    ConfigLoad load = loadConfigChecked();
    if (c.error.empty()) {
      EXPECT_TRUE(load.errors.empty()) << load.errors.front();
      continue;
    }
    ASSERT_EQ(load.errors.size(), 1u);
    EXPECT_TRUE(load.errors[0].starts_with(c.error)) << load.errors[0];
    // (Values of a few characters, such as "0", may be in the form.)
    for (const auto& [key, value] : c.env) {
      if (std::string_view(value).size() < 4) continue;
      EXPECT_EQ(load.errors[0].find(value), std::string::npos) << load.errors[0];
    }
  }
}

// All refused settings are named at once, each once, and loading without
// the check keeps the old fallbacks for callers that only want values.
TEST(ConfigChecked, EveryRefusalAtOnceAndOnlyInACheckedLoad) {
  ScopedEnv port("LARK_WIRE_PORT", "http"), days("LARK_WIRE_RETENTION_DAYS", "forever"),
      queued("LARK_WIRE_MAX_QUEUED_REQUESTS", "-5");
  ConfigLoad load = loadConfigChecked();
  ASSERT_EQ(load.errors.size(), 3u);
  EXPECT_TRUE(load.errors[0].starts_with("LARK_WIRE_MAX_QUEUED_REQUESTS ")) << load.errors[0];
  EXPECT_TRUE(load.errors[1].starts_with("LARK_WIRE_RETENTION_DAYS ")) << load.errors[1];
  EXPECT_TRUE(load.errors[2].starts_with("LARK_WIRE_PORT ")) << load.errors[2];
  EXPECT_EQ(load.config.maxQueuedRequests, 1024);
  EXPECT_EQ(load.config.retentionDays, 0);
  // The same getters outside a checked load note nothing anywhere.
  EXPECT_EQ(loadConfig().maxQueuedRequests, 1024);
  EXPECT_TRUE(loadConfigChecked().errors.size() == 3u);
}

}  // namespace
}  // namespace lw
