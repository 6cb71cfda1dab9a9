#include "core/http_client.h"

#include <string>

#include "gtest/gtest.h"

namespace lw {
namespace {

TEST(RedactURL, DropsUserInformationAndSecretParameters) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.twilio.com/2010-04-01/Accounts/AC1/Messages.json",
       "https://api.twilio.com/2010-04-01/Accounts/AC1/Messages.json"},
      {"http://user:hunter2@ch:8123/?query=SELECT%201", "http://ch:8123/?query=SELECT%201"},
      {"http://ch:8123/?user=lw&password=hunter2&query=INSERT",
       "http://ch:8123/?user=lw&password=redacted&query=INSERT"},
      {"http://h/?PassWord=a&api%5Fkey=b&access_token=c&x=1#frag",
       "http://h/?PassWord=redacted&api%5Fkey=redacted&access_token=redacted&x=1#frag"},
      {"http://h/?password&=x&&", "http://h/?password&=x&&"},
      {"no scheme@host/path?sig=abc", "host/path?sig=redacted"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactUrl(in), want) << in;
}

}  // namespace
}  // namespace lw
