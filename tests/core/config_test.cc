#include "core/config.h"

#include <cstdlib>
#include <string>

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
      // Unset: enough for the rate at a 500 ms round trip, 1 to 64.
      {"1", "", 1},    {"0", "", 1},     {"9", "", 5},       {"10", "", 5},
      {"100", "", 50}, {"127", "", 64},  {"5000", "", 64},
      // Set: taken as it is up to 64, cut to 64 above; below 1 or not a
      // number, the default.
      {"10", "3", 3},  {"10", "64", 64}, {"10", "65", 64},   {"10", "1000", 64},
      {"10", "0", 5},  {"10", "-2", 5},  {"10", "eight", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mps) + " / " + c.inFlight);
    ScopedEnv mps("LARK_WIRE_GLOBAL_MPS", c.mps);
    ScopedEnv inFlight("LARK_WIRE_MAX_SENDS_IN_FLIGHT", c.inFlight);
    EXPECT_EQ(loadConfig().maxSendsInFlight, c.want);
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

}  // namespace
}  // namespace lw
