// Twilio credential rotation: webhook signatures made with the secondary
// auth token are accepted, and REST calls may authenticate with an API key
// while the URL keeps the account SID.
#include <string>

#include "core/http_client.h"
#include "gtest/gtest.h"
#include "support/fake_twilio.h"
#include "support/twilio_signer.h"
#include "twilio/signature.h"
#include "twilio/twilio_client.h"
#include "twilio/webhook_form.h"

namespace lw {
namespace {

// Used for both the signature and the posted body, so the token is the only thing that varies
// between checks.
const QueryPairs kParams = {{"MessageSid", "SM0001"}, {"MessageStatus", "delivered"}};

// Signs a status callback with signingToken, as the sender would, and answers whether the
// receiver's settings in cfg accept it.
bool acceptedWith(const Config& cfg, const std::string& signingToken) {
  HttpRequest r;
  r.method = "POST";
  r.target = r.path = "/webhooks/twilio/status";
  // With no public base URL in cfg, the checked URL is rebuilt from this host, so it must equal
  // the one signed below, port included.
  r.host = "hooks.internal:3230";
  r.headers = {{"Host", r.host},
               {"Content-Type", "application/x-www-form-urlencoded"},
               {"X-Twilio-Signature",
                testing::twilioSignature({.token = signingToken,
                                          .url = "http://hooks.internal:3230/webhooks/twilio/status",
                                          .params = kParams})}};
  r.body = testing::encodeForm(kParams);
  return verifyTwilioSignature(cfg, r, parseWebhookForm(r));
}

TEST(TwilioRotation, SignaturesOfEitherTokenAreAccepted) {
  Config cfg;
  cfg.twilioAuthToken = "new-primary-token";
  cfg.twilioAuthTokenSecondary = "old-secondary-token";
  EXPECT_TRUE(acceptedWith(cfg, "new-primary-token"));
  EXPECT_TRUE(acceptedWith(cfg, "old-secondary-token"));
  EXPECT_FALSE(acceptedWith(cfg, "some-other-token"));
  // Without a secondary token, the signature that was accepted above is refused.
  cfg.twilioAuthTokenSecondary = "";
  EXPECT_FALSE(acceptedWith(cfg, "old-secondary-token"));
}

TEST(TwilioRotation, RestCallsUseTheApiKeyWhenSet) {
  testing::FakeTwilio twilio("ACtest", "authtoken");
  twilio.acceptApiKey("SKkey0001", "key-secret");
  Config cfg = loadConfig();
  cfg.twilioAccountSid = "ACtest";
  // The fake expects another token, so a call with this one is refused and only the API key can
  // succeed.
  cfg.twilioAuthToken = "retired-auth-token";
  cfg.twilioSenderNumber = "+15550000000";
  cfg.twilioMessagingSid = "";
  cfg.publicBaseUrl = "";
  cfg.twilioApiBaseUrl = twilio.baseUrl();
  cfg.requestTimeout = absl::Seconds(5);
  HttpClient http(cfg.requestTimeout);
  {
    // This client is gone before cfg changes, so it cannot pick up the key whether it holds a copy
    // or a reference.
    TwilioClient withoutKey(cfg, http);
    EXPECT_FALSE(withoutKey.send("+14155550123", "", "hi").ok());
  }
  cfg.twilioApiKeySid = "SKkey0001";
  cfg.twilioApiKeySecret = "key-secret";
  TwilioClient withKey(cfg, http);
  EXPECT_TRUE(withKey.send("+14155550123", "", "hi").ok());
  // Two requests show that the first send was refused by the fake and not by the client before
  // sending. The ASSERT also keeps the indexes below in range.
  ASSERT_EQ(twilio.requests().size(), 2u);
  EXPECT_FALSE(twilio.requests()[0].authorized);
  EXPECT_TRUE(twilio.requests()[1].authorized);
  EXPECT_EQ(twilio.requests()[1].path, "/2010-04-01/Accounts/ACtest/Messages.json");
}

}  // namespace
}  // namespace lw
