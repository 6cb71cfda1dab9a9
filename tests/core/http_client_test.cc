#include "core/http_client.h"

#include <string>

#include "gtest/gtest.h"
#include "support/loopback.h"

namespace lw {
namespace {

// Error texts name a URL through redactUrl: its query (credentials, a
// lookup's phone number) and user information never come along.
TEST(RedactURL, KeepsSchemeHostAndPathOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.twilio.com/2010-04-01/Accounts/AC1/Messages.json",
       "https://api.twilio.com/2010-04-01/Accounts/AC1/Messages.json"},
      {"https://api.twilio.com/2010-04-01/Accounts/AC1/Messages.json?To=%2B14155550123&PageSize=50",
       "https://api.twilio.com/2010-04-01/Accounts/AC1/Messages.json"},
      {"http://user:hunter2@ch:8123/?query=SELECT%201", "http://ch:8123/"},
      {"http://ch:8123/?user=lw&password=hunter2&query=INSERT", "http://ch:8123/"},
      {"http://h/?PassWord=a&api%5Fkey=b&access_token=c&x=1#frag", "http://h/"},
      {"http://h#frag@evil/x", "http://h"},
      {"http://h?to=+14155550123@x/", "http://h"},
      {"no scheme@host/path?sig=abc", "host/path"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactUrl(in), want) << in;
}

// A failed exchange, the way a message lookup fails when Twilio cannot be
// reached: the error text names the host and path, never the query.
TEST(HttpClientErrors, CarryNoQuery) {
  const std::string secretQuery = "To=%2B14155550123&PageSize=50&Token=hunter2";
  testing::ReservedPort refused;
  const std::string base = "http://127.0.0.1:" + std::to_string(refused.port());
  HttpClient client(absl::Seconds(2));
  for (const std::string method : {"GET", "POST"}) {
    ClientRequest request;
    request.method = method;
    request.url = base + "/2010-04-01/Accounts/AC1/Messages.json?" + secretQuery;
    request.basicAuth = true;
    request.user = "AC1";
    request.password = "authsecret";
    StatusOr<ClientResponse> response = client.send(request);
    ASSERT_FALSE(response.ok()) << method;
    const std::string text = errorText(response.status());
    EXPECT_NE(text.find(base + "/2010-04-01/Accounts/AC1/Messages.json"), std::string::npos)
        << text;
    for (const char* leak : {"?", "To=", "4155550123", "hunter2", "authsecret", "PageSize"}) {
      EXPECT_EQ(text.find(leak), std::string::npos) << method << ": " << leak << " in " << text;
    }
  }
}

}  // namespace
}  // namespace lw
