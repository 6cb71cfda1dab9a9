// The rules an event's way depends on, case by case: which callback URLs
// a send may name, and how the waits between posts grow.
#include <string>

#include "callbacks/callback_dispatcher.h"
#include "core/callback_settings.h"
#include "core/callback_url.h"
#include "gtest/gtest.h"

namespace lw {
namespace {

// Each refused URL differs from an accepted one mainly in the part under test, so a failure points
// to one rule: scheme, exact host, user info, port, blank in the path or missing host.
TEST(CallbackUrlTest, OnlyAllowedHostsAndPlainHttpOnlyWhereListedSo) {
  // Four comma-separated pieces give three entries, because the blank one is dropped. Surrounding
  // spaces, upper case and a closing slash must not stop an entry from matching.
  const std::vector<AllowedCallbackHost> allowed =
      parseAllowedCallbackHosts(" hooks.example.com, http://127.0.0.1 ,, HTTPS://Apps.Example.org/ ");
  ASSERT_EQ(allowed.size(), 3u);
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://hooks.example.com/sms", true},
      {"https://HOOKS.example.com:8443/sms?x=1", true},
      {"https://apps.example.org", true},
      {"http://127.0.0.1:9000/e", true},
      {"https://127.0.0.1/e", true},
      {"http://hooks.example.com/sms", false},  // listed for https only
      {"https://hooks.example.com.evil.net/", false},
      {"https://evil.net/?h=hooks.example.com", false},
      {"https://user:pw@hooks.example.com/", false},
      {"https://hooks.example.com:x/", false},
      {"ftp://hooks.example.com/", false},
      {"hooks.example.com/sms", false},
      {"https://hooks.example.com/a b", false},
      {"https:///path", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkCallbackUrl(c.url, allowed).ok(), c.ok) << c.url;
  }
  // The host and scheme are allowed here, so only the length of 2126 characters can cause the
  // refusal.
  EXPECT_FALSE(checkCallbackUrl("https://hooks.example.com/" + std::string(2100, 'a'), allowed).ok());
}

TEST(CallbackSecretTest, OnlyWhsecSecretsOfSixteenBytesOrMore) {
  EXPECT_TRUE(checkCallbackSigningSecret("").ok());
  EXPECT_TRUE(checkCallbackSigningSecret("whtgq_NcHB6u8XHGxzLbsNAN6VMKWFd0VtUbSo0buwVUrmcs4=").ok());
  EXPECT_FALSE(checkCallbackSigningSecret("MfUZ3b2AHMcdRzxOZE7VYBHBy1BjJjNw3yxzEKbnnu4=").ok());
  EXPECT_FALSE(checkCallbackSigningSecret("whsec_c2hvcnQ=").ok());  // "short"
  EXPECT_FALSE(checkCallbackSigningSecret("whsec_not base64!").ok());
}

TEST(CallbackRetryDelayTest, GapsGrowWhateverTheJitterUpToTheLongestWait) {
  CallbackSettings s;
  s.retryFirst = absl::Seconds(10);
  s.retryMaxInterval = absl::Hours(1);
  absl::Duration longestBefore = absl::ZeroDuration();
  // The last argument is the jitter, from 0 up to just under 1. By attempt 8 the doubled wait is
  // 10 s * 128 = 1280 s, still under the hour, so the longest wait does not flatten the growth in
  // this loop.
  for (int64_t attempt = 1; attempt <= 8; ++attempt) {
    const absl::Duration shortest = callbackRetryDelay(s, attempt, 0.0);
    const absl::Duration longest = callbackRetryDelay(s, attempt, 0.999999);
    // Even the shortest wait must exceed the longest one of the attempt before, so the jitter
    // ranges of neighbouring attempts cannot overlap.
    EXPECT_GT(shortest, longestBefore) << attempt;
    EXPECT_LE(longest, s.retryFirst * (1 << (attempt - 1))) << attempt;
    longestBefore = longest;
  }
  // By attempt 40 doubling has gone far past the hour, so the maximum applies; jitter may then
  // shorten the wait to 45 minutes at the least.
  EXPECT_LE(callbackRetryDelay(s, 40, 0.99), s.retryMaxInterval);
  EXPECT_GE(callbackRetryDelay(s, 40, 0.0), s.retryMaxInterval * 0.75);
}

}  // namespace
}  // namespace lw
