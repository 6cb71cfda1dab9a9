/*
 * Tests the Twilio client from its pure functions up to whole sends and the lookup that settles an
 * attempt with an unknown outcome. Tests of codes, answers, texts and list pages call the
 * functions directly. TwilioClientTest points a real client at a FakeTwilio over HTTP: replies are
 * scripted before a send and the received requests inspected after it. The lookup tests fill the
 * fake's message list, call listCandidates() and in part hand the result to matchAttempt(). Each
 * test gets a fresh fake, but within a test its counts and scripted replies carry on.
 */
#include "twilio/twilio_client.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/config.h"
#include "core/http_client.h"
#include "gtest/gtest.h"
#include "support/fake_twilio.h"
#include "support/loopback.h"
#include "support/recording_http_server.h"
#include "twilio/attempt_match.h"
#include "twilio/match_text.h"

namespace lw {
namespace {

using testing::FakeTwilio;

// One send's outcome with everything the tests look at: the answer of an
// accepted send, or Twilio's code and text of a refused one.
struct SendOutcome {
  std::string sid;
  int64_t segments = 0;
  std::string carrier;
  std::string code;
  std::string message;
};

// Flattens a result so that the same comparisons serve accepted and refused sends; fields that do
// not apply stay empty or 0. The status goes out through failure, which is overwritten on each
// call and OK after an accepted send.
SendOutcome outcomeOf(const StatusOr<TwilioSent>& sent, Status* failure) {
  *failure = sent.status();
  if (!sent.ok())
    return {.code = twilioErrorCode(sent.status()), .message = twilioErrorMessage(sent.status())};
  return {.sid = sent->sid, .segments = sent->segments, .carrier = sent->carrier};
}

// Twilio settings for the tests; no database involved.
Config twilioConfig() {
  // The API base URL is left as loadConfig() gives it; makeClient() puts the fake's in its place.
  Config cfg = loadConfig();
  cfg.twilioAccountSid = "ACtest";
  cfg.twilioAuthToken = "authtoken";
  cfg.twilioSenderNumber = "+15550000000";
  cfg.twilioMessagingSid = "";
  cfg.publicBaseUrl = "";
  cfg.requestTimeout = absl::Seconds(5);
  return cfg;
}

// A client with the HTTP client it sends through.
struct ClientUnderTest {
  // Members are initialised in the order of their declaration, so cfg must stay first and http
  // before client: each is built from those above it.
  explicit ClientUnderTest(Config c)
      : cfg(std::move(c)), http(cfg.requestTimeout), client(cfg, http) {}
  Config cfg;
  HttpClient http;
  TwilioClient client;
};

// The cap codes 30022, 30023 and 30027 are hard errors as well. Blanks around a code are ignored,
// but the rest must match whole: "2161" and "216100", one digit short of and one over 21610, are
// neither.
TEST(TwilioCodes, HardAndCapClassification) {
  struct Case {
    std::string code;
    bool hard, cap;
  } cases[] = {
      {"21610", true, false},    {" 21610 ", true, false}, {"30002", true, false},
      {"30022", true, true},     {"30023", true, true},    {"30027", true, true},
      {"\t30023\n", true, true}, {"30033", true, false},   {"30037", true, false},
      {"21408", true, false},    {"63013", true, false},   {"21617", true, false},
      {"", false, false},
      {"30003", false, false},   {"2161", false, false},   {"216100", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isHardTwilioError(c.code), c.hard) << "[" << c.code << "]";
    EXPECT_EQ(isTMobileCapError(c.code), c.cap) << "[" << c.code << "]";
  }
  // The ten distinct hard codes above are the whole table, so a new one changes this count.
  EXPECT_EQ(hardTwilioErrorCodes().size(), 10u);
  EXPECT_EQ(hardTwilioErrorCodes().at("30023"), "a2p_daily_cap_reached");
}

// A 2xx is a success whatever its body holds; wrong types and cut JSON only leave fields empty.
// Segments may be a number or a text: " 2 " and 2.9 both give 2, and "two" gives 0. Any other
// status here is a failure, and a sid in it is dropped. Without a message the text names the HTTP
// status, while a message of one blank counts as present.
TEST(TwilioAnswer, Reading) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool fails;
    std::string sid;
    int64_t segments;
    std::string carrier, code, message;
  } cases[] = {
      {"numeric segments", 201, R"({"sid":"SM1","num_segments":3,"carrier":"Verizon"})", false,
       "SM1", 3, "Verizon", "", ""},
      {"string segments", 201, R"({"sid":"SM2","num_segments":" 2 "})", false, "SM2", 2, "", "",
       ""},
      {"float segments truncate", 200, R"({"sid":"SM3","num_segments":2.9})", false, "SM3", 2, "",
       "", ""},
      {"unreadable segments", 201, R"({"sid":"SM4","num_segments":"two"})", false, "SM4", 0, "", "",
       ""},
      {"blank carrier falls to to_carrier", 201,
       R"({"sid":"SM5","carrier":"  ","to_carrier":" T-Mobile USA "})", false, "SM5", 0,
       "T-Mobile USA", "", ""},
      {"non-string sid", 201, R"({"sid":42})", false, "", 0, "", "", ""},
      {"cut short", 201, R"({"sid": "SMcut)", false, "", 0, "", "", ""},
      {"numeric code with message", 400,
       R"({"code":21610,"message":"Attempt to send to unsubscribed recipient"})", true, "", 0, "",
       "21610", "Attempt to send to unsubscribed recipient"},
      {"string code without message", 429, R"({"code":"30023"})", true, "", 0, "", "30023",
       "Twilio send failed: HTTP 429"},
      {"blank message counts", 400, R"({"code":30003,"message":" "})", true, "", 0, "", "30003",
       " "},
      {"html 502", 502, "<html><body>Bad Gateway</body></html>", true, "", 0, "", "",
       "Twilio send failed: HTTP 502"},
      {"error with sid ignores it", 500, R"({"sid":"SMx","num_segments":1})", true, "", 0, "", "",
       "Twilio send failed: HTTP 500"},
  };
  for (const Case& c : cases) {
    Status failure;
    SendOutcome r = outcomeOf(parseTwilioSendAnswer(c.status, c.body), &failure);
    EXPECT_EQ(!failure.ok(), c.fails) << c.name;
    // The status text and the accessor behind r.message must give the same message.
    if (c.fails) EXPECT_EQ(errorText(failure), c.message) << c.name;
    EXPECT_EQ(r.sid, c.sid) << c.name;
    EXPECT_EQ(r.segments, c.segments) << c.name;
    EXPECT_EQ(r.carrier, c.carrier) << c.name;
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
  }
}

TEST(TwilioAnswer, MessagesUrlEscapesTheAccountAsOneSegment) {
  EXPECT_EQ(twilioMessagesUrl("https://api.twilio.com", "AC123"),
            "https://api.twilio.com/2010-04-01/Accounts/AC123/Messages.json");
  // A raw slash would add a path level and a raw space is not valid in a URL, so they become %2F
  // and %20.
  EXPECT_EQ(twilioMessagesUrl("http://h", "AC/x y"),
            "http://h/2010-04-01/Accounts/AC%2Fx%20y/Messages.json");
}

// One fake serves all clients of a test, so its request list and counts run across them.
class TwilioClientTest : public ::testing::Test {
 protected:
  // Overwrites any API base URL in cfg. A client for another address has to be built as a
  // ClientUnderTest directly, as the refused connection below does.
  std::unique_ptr<ClientUnderTest> makeClient(Config cfg) {
    cfg.twilioApiBaseUrl = twilio.baseUrl();
    return std::make_unique<ClientUnderTest>(std::move(cfg));
  }
  SendOutcome send(ClientUnderTest& c, const std::string& from, const std::string& body,
                   Status* failure) {
    return outcomeOf(c.client.send("+14155550123", from, body), failure);
  }
  FakeTwilio twilio;
};

TEST_F(TwilioClientTest, FormFieldsOrderEscapingAndAuth) {
  auto client = makeClient(twilioConfig());
  // The carrier is scripted under to_carrier, so the fallback from carrier is also covered over
  // real HTTP.
  twilio.script(FakeTwilio::Reply::created("SMok", "2", "to_carrier", "T-Mobile USA, Inc."));
  Status failure;
  SendOutcome r = send(*client, "", "Hi there & café", &failure);
  ASSERT_TRUE(failure.ok()) << failure;
  EXPECT_EQ(r.sid, "SMok");
  EXPECT_EQ(r.segments, 2);
  EXPECT_EQ(r.carrier, "T-Mobile USA, Inc.");
  EXPECT_TRUE(r.code.empty());

  std::vector<FakeTwilio::Request> got = twilio.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].authorized);
  EXPECT_EQ(got[0].contentType, "application/x-www-form-urlencoded");
  // The fields go out in the order of their names. A space becomes +, the plus of a number %2B,
  // and the é its two UTF-8 bytes, %C3%A9.
  EXPECT_EQ(got[0].rawBody, "Body=Hi+there+%26+caf%C3%A9&From=%2B15550000000&To=%2B14155550123");
}

// A messaging service SID beats the sender of the item, which beats the configured number; with a
// service SID no From is sent at all. StatusCallback appears only when a public base URL is set.
TEST_F(TwilioClientTest, SenderIdentityAndStatusCallback) {
  struct Case {
    const char* name;
    std::string messagingSid, senderNumber, publicBaseUrl, itemFrom;
    // Compared as the complete list of form fields, so a field too many fails the case as well.
    std::vector<std::string> wantKeys;
    std::string wantFrom;
  } cases[] = {
      {"service beats item sender",
       "MG1",
       "+15550000000",
       "",
       "+15551112222",
       {"Body", "MessagingServiceSid", "To"},
       ""},
      {"item sender",
       "",
       "+15550000000",
       "",
       "+15551112222",
       {"Body", "From", "To"},
       "+15551112222"},
      {"configured sender", "", "+15550000000", "", "", {"Body", "From", "To"}, "+15550000000"},
      {"callback with public URL",
       "",
       "+15550000000",
       "https://sms.example.com",
       "",
       {"Body", "From", "StatusCallback", "To"},
       "+15550000000"},
  };
  for (const Case& c : cases) {
    Config cfg = twilioConfig();
    cfg.twilioMessagingSid = c.messagingSid;
    cfg.twilioSenderNumber = c.senderNumber;
    cfg.publicBaseUrl = c.publicBaseUrl;
    auto client = makeClient(cfg);
    // The fake also counts the sends of earlier cases, so each case checks for a rise of one.
    size_t before = twilio.count();
    Status failure;
    send(*client, c.itemFrom, "Hello", &failure);
    ASSERT_TRUE(failure.ok()) << c.name << ": " << failure;
    ASSERT_EQ(twilio.count(), before + 1) << c.name;
    FakeTwilio::Request req = twilio.requests().back();
    EXPECT_EQ(req.keys(), c.wantKeys) << c.name;
    // For the service case this is empty, as get() gives an empty text for a field that was not
    // sent.
    EXPECT_EQ(req.get("From"), c.wantFrom) << c.name;
    if (!c.messagingSid.empty()) EXPECT_EQ(req.get("MessagingServiceSid"), c.messagingSid);
    if (!c.publicBaseUrl.empty()) {
      EXPECT_EQ(req.get("StatusCallback"), c.publicBaseUrl + "/webhooks/twilio/status");
    }
  }
}

// One missing half of the credentials is enough for a refusal. The reason stands in the status
// alone: there was no answer, so code and message stay empty.
TEST_F(TwilioClientTest, RefusesWithoutCredentialsOrSenderAndSendsNothing) {
  struct Case {
    std::string sid, token, messagingSid, sender, want;
  } cases[] = {
      {"ACtest", "", "MG1", "+15550000000", "Twilio credentials are not configured"},
      {"", "authtoken", "", "+15550000000", "Twilio credentials are not configured"},
      {"ACtest", "authtoken", "", "", "Twilio sender number or messaging service SID is required"},
  };
  for (const Case& c : cases) {
    Config cfg = twilioConfig();
    cfg.twilioAccountSid = c.sid;
    cfg.twilioAuthToken = c.token;
    cfg.twilioMessagingSid = c.messagingSid;
    cfg.twilioSenderNumber = c.sender;
    auto client = makeClient(cfg);
    Status failure;
    SendOutcome r = send(*client, "", "Hello", &failure);
    EXPECT_EQ(errorText(failure), c.want);
    EXPECT_TRUE(r.code.empty() && r.message.empty() && r.sid.empty());
  }
  EXPECT_EQ(twilio.count(), 0u);
}

// Sorts failures by what is known afterwards. Twilio's own answer or a refused connection settles
// the outcome; a time-out or a cut answer leaves it open whether the message was taken. Scripted
// replies are used up in order, one per send, so the steps cannot be reordered freely.
TEST_F(TwilioClientTest, TwilioErrorsAndTransportFailures) {
  auto client = makeClient(twilioConfig());
  twilio.script(FakeTwilio::Reply::error(400, 21610, "Attempt to send to unsubscribed recipient"));
  twilio.script(FakeTwilio::Reply::html502());
  Status failure;
  SendOutcome r = send(*client, "", "Hello", &failure);
  EXPECT_EQ(r.code, "21610");
  EXPECT_EQ(errorText(failure), "Attempt to send to unsubscribed recipient");
  r = send(*client, "", "Hello", &failure);
  EXPECT_EQ(r.code, "");
  EXPECT_EQ(errorText(failure), "Twilio send failed: HTTP 502");

  // Wrong credentials reach Twilio's 401.
  Config wrong = twilioConfig();
  // Nothing is scripted for this send, so code 20003 comes from the fake's own check of the
  // credentials.
  wrong.twilioAuthToken = "nope";
  auto wrongClient = makeClient(wrong);
  r = send(*wrongClient, "", "Hello", &failure);
  EXPECT_EQ(r.code, "20003");
  EXPECT_FALSE(twilio.requests().back().authorized);

  // An answer slower than the request time-out: the client's own error,
  // every value empty.
  Config slow = twilioConfig();
  // This bounds the wait of the step. As the reply is held back, the small value does not make the
  // result depend on the machine's speed.
  slow.requestTimeout = absl::Milliseconds(300);
  auto slowClient = makeClient(slow);
  // The reply is held until the client has given up.
  twilio.script(FakeTwilio::Reply::created("SMlate"));
  twilio.holdReplies();
  r = send(*slowClient, "", "Hello", &failure);
  twilio.releaseReplies();
  EXPECT_FALSE(failure.ok());
  EXPECT_TRUE(r.sid.empty() && r.code.empty() && r.message.empty());
  // Twilio may have taken the message although no answer came, so sending again without a lookup
  // could post it twice.
  EXPECT_TRUE(twilioOutcomeUnknown(failure)) << "the request went out";

  // An answer cut mid-body: the request went out as well.
  twilio.script(FakeTwilio::Reply::created("SMcut").cut());
  r = send(*client, "", "Hello", &failure);
  EXPECT_FALSE(failure.ok());
  EXPECT_TRUE(twilioOutcomeUnknown(failure));
  // Twilio's own answers and a refused connection are known outcomes.
  twilio.script(FakeTwilio::Reply::html502());
  r = send(*client, "", "Hello", &failure);
  EXPECT_FALSE(twilioOutcomeUnknown(failure));
  {
    // Nothing listens on this port, so the connection is refused before any of the request leaves.
    // That is why the outcome counts as known.
    testing::ReservedPort closed;
    Config refused = twilioConfig();
    refused.twilioApiBaseUrl = "http://127.0.0.1:" + std::to_string(closed.port());
    ClientUnderTest nowhere(refused);
    outcomeOf(nowhere.client.send("+14155550123", "", "Hello"), &failure);
    EXPECT_FALSE(failure.ok());
    EXPECT_FALSE(twilioOutcomeUnknown(failure));
  }

  // A 2xx with an unreadable body is still a success.
  twilio.script(FakeTwilio::Reply::unreadable2xx());
  r = send(*client, "", "Hello", &failure);
  // Reporting a failure here would invite a second send of a message that Twilio has accepted.
  EXPECT_TRUE(failure.ok());
  EXPECT_EQ(r.sid, "");
  EXPECT_EQ(r.segments, 0);
}

// The list a send is reconciled with: the candidates are the messages to
// the same number from the same sender identity inside the window; bodies
// are left to matchAttempt.
TEST_F(TwilioClientTest, ListCandidatesKeepsOurMessagesToTheNumber) {
  auto client = makeClient(twilioConfig());
  const std::string to = "+14155550123";
  const absl::Time began = absl::Now();
  // Three of the four messages miss by one property: SMold lies five minutes before the window,
  // SMfrom has another sender and SMto another receiver. SMbody differs from the attempt only in
  // its text, so it stays a candidate.
  twilio.addCreated({.sid = "SMold", .to = to, .from = "+15550000000", .body = "Hello",
                     .dateCreated = began - absl::Minutes(5)});
  twilio.addCreated({.sid = "SMbody", .to = to, .from = "+15550000000", .body = "Hi",
                     .dateCreated = began});
  twilio.addCreated({.sid = "SMfrom", .to = to, .from = "+15551111111", .body = "Hello",
                     .dateCreated = began});
  twilio.addCreated({.sid = "SMto", .to = "+14155550999", .from = "+15550000000",
                     .body = "Hello", .dateCreated = began});
  // An empty sender means the configured number, the same fallback as in send().
  StatusOr<std::vector<TwilioListedMessage>> found = client->client.listCandidates(to, "", began);
  ASSERT_TRUE(found.ok()) << found.status();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].sid, "SMbody");
  EXPECT_EQ(matchAttempt(*found, "Hello").match, AttemptMatch::kAmbiguous)
      << "a message of ours in the window that is not the attempt's cannot be told apart";

  // The fake adds each message it accepts to its list, so the next lookup finds this one beside
  // SMbody, and its matching body then decides.
  twilio.script(FakeTwilio::Reply::created("SMmine", "2"));
  Status failure;
  send(*client, "", "Hello", &failure);
  ASSERT_TRUE(failure.ok());
  found = client->client.listCandidates(to, "", began);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].sid, "SMbody") << "oldest first";
  AttemptLookup lookup = matchAttempt(*found, "Hello");
  EXPECT_EQ(lookup.match, AttemptMatch::kFound);
  EXPECT_EQ(lookup.message.sid, "SMmine");
  EXPECT_EQ(lookup.message.segments, 2);
  // Two lookups of one page each.
  EXPECT_EQ(twilio.lookupCount(), 2u);
  EXPECT_EQ(twilio.count(), 1u) << "list reads are not sends";

  // Through a messaging service the service's SID is the sender.
  Config viaService = twilioConfig();
  viaService.twilioMessagingSid = "MGtest";
  auto serviceClient = makeClient(viaService);
  twilio.script(FakeTwilio::Reply::created("SMservice"));
  // With a service SID set, the sender passed here is ignored. The lookup then goes by the
  // service, so SMbody and SMmine, sent from the number, drop out.
  send(*serviceClient, "+15550000000", "Hello", &failure);
  found = serviceClient->client.listCandidates(to, "", began);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].sid, "SMservice");

  // Twilio cannot be asked: an error, nothing known.
  twilio.setListAvailable(false);
  // This must stay distinct from an empty list, which matchAttempt() reads as not found.
  EXPECT_FALSE(client->client.listCandidates(to, "", began).ok());
}

// Twilio's clock may lag the database's: the window opens
// kReconcileClockSkew before the claim and has no end.
TEST_F(TwilioClientTest, ListCandidatesAllowsForTwilioClockSkew) {
  auto client = makeClient(twilioConfig());
  const std::string to = "+14155550123";
  const absl::Time since = absl::Now();
  // The cases pin the allowance between 59 and 61 seconds: a message dated 59 s before since is
  // kept and one dated 61 s before is not. A change of kReconcileClockSkew beyond that range needs
  // new cases.
  const struct {
    const char* sid;
    absl::Duration createdAfterSince;
    bool candidate;
  } cases[] = {
      {"SMminus2s", absl::Seconds(-2), true},   {"SMminus59s", absl::Seconds(-59), true},
      {"SMminus61s", absl::Seconds(-61), false}, {"SMplus10min", absl::Minutes(10), true},
  };
  for (const auto& c : cases) {
    twilio.addCreated({.sid = c.sid, .to = to, .from = "+15550000000", .body = "Hello",
                       .dateCreated = since + c.createdAfterSince});
  }
  StatusOr<std::vector<TwilioListedMessage>> found = client->client.listCandidates(to, "", since);
  ASSERT_TRUE(found.ok()) << found.status();
  for (const auto& c : cases) {
    const bool listed = std::any_of(found->begin(), found->end(),
                                    [&](const TwilioListedMessage& m) { return m.sid == c.sid; });
    EXPECT_EQ(listed, c.candidate) << c.sid;
  }
}

// The case that posted a message twice: the attempt's send reached a Twilio
// whose clock is 2 s behind and which stored the body smart-encoded.
TEST_F(TwilioClientTest, AttemptFoundThoughTwilioDatesItEarlierAndRewroteItsBody) {
  auto client = makeClient(twilioConfig());
  const std::string to = "+14155550123";
  const std::string body = "It\u2019s \u201Cready\u201D \u2014 see you\u2026";
  twilio.setListClockOffset(absl::Seconds(-2));
  twilio.setSmartEncoding(true);
  // Taken before the send, as a claim is. The list dates the message about two seconds before this
  // moment, which is still inside the allowance for clock skew.
  const absl::Time claimed = absl::Now();
  // The fake records the message and then cuts its answer, so the client does not learn the SID.
  twilio.script(FakeTwilio::Reply::created("SMattempt").cut());
  Status failure;
  send(*client, "", body, &failure);
  ASSERT_TRUE(twilioOutcomeUnknown(failure)) << failure;
  // Makes sure that the stored text really differs from the sent one: curly quotes became
  // straight, the dash a hyphen and the ellipsis three dots. Without this the match below would
  // prove nothing about rewritten bodies.
  ASSERT_EQ(twilio.created().at(0).body, "It's \"ready\" - see you...");

  StatusOr<std::vector<TwilioListedMessage>> found =
      client->client.listCandidates(to, "", claimed);
  ASSERT_TRUE(found.ok()) << found.status();
  // The body is passed as it was sent; it equals the stored text only once both are normalised.
  AttemptLookup lookup = matchAttempt(*found, body);
  EXPECT_EQ(lookup.match, AttemptMatch::kFound);
  EXPECT_EQ(lookup.message.sid, "SMattempt");
}

// Pages are read newest first until one reaches past the window, each SID
// kept once; a window longer than kMaxListPages pages is an error.
TEST_F(TwilioClientTest, ListCandidatesPagesUntilPastTheWindow) {
  auto client = makeClient(twilioConfig());
  const std::string to = "+14155550123";
  const absl::Time since = absl::Now();
  // With 50 messages a page, newest first, page one holds SMin74 down to SMin25. Page two holds
  // the other 25 and 25 of the old ones added next, so reading stops there and the last 35 are not
  // fetched.
  for (int i = 0; i < 75; ++i) {
    twilio.addCreated({.sid = absl::StrCat("SMin", i), .to = to, .from = "+15550000000",
                       .body = "Hello", .dateCreated = since + absl::Seconds(i)});
  }
  for (int i = 0; i < 60; ++i) {
    twilio.addCreated({.sid = absl::StrCat("SMout", i), .to = to, .from = "+15550000000",
                       .body = "Hello", .dateCreated = since - absl::Minutes(10)});
  }
  StatusOr<std::vector<TwilioListedMessage>> found = client->client.listCandidates(to, "", since);
  ASSERT_TRUE(found.ok()) << found.status();
  ASSERT_EQ(found->size(), 75u);
  // The result runs oldest first, the reverse of the order in which the pages arrive.
  EXPECT_EQ(found->front().sid, "SMin0");
  EXPECT_EQ(found->back().sid, "SMin74");
  EXPECT_EQ(twilio.lookupCount(), 2u) << "the third page lies wholly before the window";

  const int pagesInWindow = TwilioClient::kMaxListPages * 50;
  // The bound is inclusive: with the 75 from above, the window now holds one message more than
  // kMaxListPages full pages, so the last page allowed still does not reach past it.
  for (int i = 75; i <= pagesInWindow; ++i) {
    twilio.addCreated({.sid = absl::StrCat("SMin", i), .to = to, .from = "+15550000000",
                       .body = "Hello", .dateCreated = since});
  }
  const size_t lookupsBefore = twilio.lookupCount();
  // A partial list would look complete and might lack the attempt, so the lookup fails instead.
  EXPECT_FALSE(client->client.listCandidates(to, "", since).ok());
  EXPECT_EQ(twilio.lookupCount() - lookupsBefore, size_t{TwilioClient::kMaxListPages});
}

// A next page that is not a path on the API base ends the lookup before
// any request carries the credentials to it.
TEST_F(TwilioClientTest, HostileNextPageIsNeverFollowed) {
  // A real server on a second port, so a link that was followed would show up in its count.
  testing::RecordingHttpServer elsewhere;
  const std::string hostPort = absl::StrCat("127.0.0.1:", elsewhere.port());
  auto client = makeClient(twilioConfig());
  const std::string to = "+14155550123";
  const absl::Time since = absl::Now();
  twilio.addCreated({.sid = "SM1", .to = to, .from = "+15550000000", .body = "Hello",
                     .dateCreated = since});
  // Joined straight to the base, "@host/x" would turn the base into user information and send the
  // request to host. The others are absolute or scheme-relative URLs, backslashes that some
  // parsers take for slashes, blanks and control characters that could split the request, ".."
  // steps, and a path without its leading slash.
  const std::string hostile[] = {
      "@evil.example/x",
      absl::StrCat("@", hostPort, "/2010-04-01/Accounts/ACtest/Messages.json"),
      absl::StrCat("//", hostPort, "/x"),
      absl::StrCat("http://", hostPort, "/x"),
      absl::StrCat("/\\\\", hostPort, "/x"),
      absl::StrCat("\\\\", hostPort, "/x"),
      absl::StrCat("/@", hostPort, "/x"),
      "/x\r\nHost: evil.example",
      "/x\ty",
      " /x",
      "/2010-04-01/../../x",
      "/2010-04-01/Accounts/ACtest/Messages.json?Page=1\x7f",
      "evil.example/x",
  };
  // Every request the fake sees: list reads and all others.
  auto seenByTwilio = [&] { return twilio.lookupCount() + twilio.count(); };
  for (const std::string& uri : hostile) {
    EXPECT_FALSE(isTwilioApiPath(uri)) << uri;
    twilio.scriptNextPageUri(uri);
    const size_t before = seenByTwilio();
    // SM1 from the first page is not returned on its own, since the list may be incomplete.
    EXPECT_FALSE(client->client.listCandidates(to, "", since).ok()) << uri;
    // The one request is the read of the first page, which carried the link.
    EXPECT_EQ(seenByTwilio(), before + 1) << uri;
    EXPECT_EQ(elsewhere.requestCount(), 0u) << uri;
  }

  // A path on the base is followed.
  twilio.scriptNextPageUri("/2010-04-01/Accounts/ACtest/Messages.json?To=%2B14155550123&Page=1");
  const size_t lookupsBefore = twilio.lookupCount();
  EXPECT_TRUE(client->client.listCandidates(to, "", since).ok());
  // One read for the first page and one for the page it links to.
  EXPECT_EQ(twilio.lookupCount(), lookupsBefore + 2);
  EXPECT_TRUE(isTwilioApiPath("/"));
  // The dots in "PA..x" belong to a query value and are allowed, unlike the ".." path steps
  // refused above.
  EXPECT_TRUE(isTwilioApiPath("/2010-04-01/Accounts/AC1/Messages.json?PageToken=PA..x&Page=2"));
}

// Quotes, dashes and the ellipsis become their ASCII forms, the low single quote a comma. Runs of
// blanks, the no-break, ideographic and zero-width ones included, shrink to one space and vanish
// at the ends. ½ becomes "1/2" and full-width letters plain ones, while accents and emoji stay.
// Replacement must go by whole UTF-8 sequences: byte A0 is part of a blank after C2 but not at the
// end of U+0920.
TEST(MatchText, NormalizesWhatSmartEncodingRewrites) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"\u201CHi\u201D \u2013 it\u2019s \u2026 done", "\"Hi\" - it's ... done"},
      {"\u2018a\u2019 \u201Ab\u201B \u201Ec\u201F 5\u2032 6\u2033", "'a' ,b' \"c\" 5' 6\""},
      {"a\u2012b\u2014c\u2015d\u2212e", "a-b-c-d-e"},
      {"a\u00A0\u00A0b\t\n c\u2009d\u3000e\u200Bf", "a b c d e f"},
      {"  \u00A0 lead and trail \r\n", "lead and trail"},
      {"\u00BD \uFF21\uFF22\uFF01", "1/2 AB!"},
      {"caf\u00E9 \U0001F600 \u0920", "caf\u00E9 \U0001F600 \u0920"},  // 0920 ends in byte A0
      {"a\xFF\xA0z", "a\xFF\xA0z"},                                   // invalid bytes kept
      {"\xE2\x80", "\xE2\x80"},  // a dash cut short is not a dash
      {"\u00A0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeForMatch(c.in), c.want) << c.in;
}

// Exactly one distinct SID with a matching body is the attempt, even if it is listed twice. No
// candidates at all means not found. Two matching SIDs, or candidates of which none matches, are
// ambiguous. Bodies are compared after normalising, so "Meet at 5 - don't be late " matches
// despite its hyphen, straight quote and final blank.
TEST(MatchAttempt, DecidesWhichCandidateIsTheAttempts) {
  auto message = [](std::string sid, std::string body) {
    return TwilioListedMessage{.sid = std::move(sid), .body = std::move(body)};
  };
  const std::string body = "Meet at 5 \u2014 don\u2019t be late";
  const struct {
    const char* name;
    std::vector<TwilioListedMessage> candidates;
    AttemptMatch want;
    std::string wantSid;
  } cases[] = {
      {"no candidates", {}, AttemptMatch::kNotFound, ""},
      {"same body", {message("SM1", body)}, AttemptMatch::kFound, "SM1"},
      {"smart-encoded body",
       {message("SM1", testing::smartEncoded(body))},
       AttemptMatch::kFound,
       "SM1"},
      {"one matches, one does not",
       {message("SM1", "Other"), message("SM2", "Meet at 5 - don't be late ")},
       AttemptMatch::kFound,
       "SM2"},
      {"one message listed twice",
       {message("SM1", body), message("SM1", body)},
       AttemptMatch::kFound,
       "SM1"},
      {"two match", {message("SM1", body), message("SM2", body)}, AttemptMatch::kAmbiguous, ""},
      {"only a non-matching candidate",
       {message("SM1", "Meet at 6")},
       AttemptMatch::kAmbiguous,
       ""},
  };
  for (const auto& c : cases) {
    AttemptLookup got = matchAttempt(c.candidates, body);
    EXPECT_EQ(got.match, c.want) << c.name;
    // Unless the attempt was found, the lookup carries no SID that a caller could take for the
    // answer.
    EXPECT_EQ(got.message.sid, c.wantSid) << c.name;
  }
}

// The segment count comes as a text here and is read as a number; a null messaging service SID
// reads as empty.
TEST(TwilioMessageList, Reading) {
  StatusOr<TwilioMessagePage> page = parseTwilioMessagePage(R"({"messages":[
      {"sid":"SM1","to":"+1","from":"+2","body":"b","status":"sent","num_segments":"3",
       "messaging_service_sid":null,"date_created":"Tue, 15 Dec 2026 14:00:07 +0000"},
      {"sid":"SM2","date_created":"yesterday"},
      {"date_created":"Tue, 15 Dec 2026 14:00:07 +0000"}],
      "next_page_uri":"/2010-04-01/Accounts/AC/Messages.json?Page=1"})");
  ASSERT_TRUE(page.ok());
  // An entry without a readable date cannot be placed in the window, and one without a SID cannot
  // be identified. They are dropped, and the page stays valid.
  ASSERT_EQ(page->messages.size(), 1u) << "unreadable dates and missing SIDs are left out";
  EXPECT_EQ(page->messages[0].sid, "SM1");
  EXPECT_EQ(page->messages[0].segments, 3);
  EXPECT_EQ(page->messages[0].messagingServiceSid, "");
  EXPECT_EQ(page->messages[0].dateCreated, absl::FromCivil(absl::CivilSecond(2026, 12, 15, 14, 0, 7),
                                                           absl::UTCTimeZone()));
  EXPECT_EQ(page->nextPageUri, "/2010-04-01/Accounts/AC/Messages.json?Page=1");
  // Text that is not JSON, or messages that are not an array, must be an error: an empty page
  // would read as no message sent.
  EXPECT_FALSE(parseTwilioMessagePage("<html>").ok());
  EXPECT_FALSE(parseTwilioMessagePage(R"({"messages":{}})").ok());
}

}  // namespace
}  // namespace lw
