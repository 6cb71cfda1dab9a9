// TwilioClient: the exchange with Twilio's Messages API for one send, and
// the classification of the error codes Twilio answers with.
//
// Owns: its copy of the Twilio settings. Thread-safe: sends may overlap.
#ifndef LARK_WIRE_TWILIO_TWILIO_CLIENT_H_
#define LARK_WIRE_TWILIO_TWILIO_CLIENT_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"

#include "core/config.h"
#include "core/errors.h"
#include "core/http_client.h"

namespace lw {

// What Twilio answered to a send it accepted.
struct TwilioSent {
  std::string sid;
  int64_t segments = 0;  // 0 when the answer had none
  std::string carrier;   // "" when the answer had none
  // Whether the send named a status callback URL; without one Twilio never
  // reports what became of the message.
  bool statusCallbackRequested = true;
};

// One message of Twilio's Message list, as far as reconciling a send needs.
struct TwilioListedMessage {
  std::string sid;
  std::string to;
  std::string from;
  std::string body;
  std::string messagingServiceSid;
  std::string status;
  absl::Time dateCreated = absl::InfinitePast();  // whole seconds (RFC 2822)
  int64_t segments = 0;
};

// One page of the list: its messages as Twilio orders them (newest first)
// and the path of the next page, "" on the last.
struct TwilioMessagePage {
  std::vector<TwilioListedMessage> messages;
  std::string nextPageUri;
};

// Codes that retrying cannot cure, with a short name for each.
const std::map<std::string, std::string, std::less<>>& hardTwilioErrorCodes();

// Both trim white space from `code` before looking at it.
bool isHardTwilioError(std::string_view code);
bool isTMobileCapError(std::string_view code);

// The error code Twilio gave for a failed send, as it gave it; "" when
// Twilio gave none or the failure is not an answer of Twilio's.
std::string twilioErrorCode(const Status& failure);
// Twilio's own text for a failed send (its "message", else "Twilio send
// failed: HTTP <status>"); "" when the send never got an answer, such as a
// refused connection or a time-out.
std::string twilioErrorMessage(const Status& failure);

// Whether a failed send may still have reached Twilio: the request went out
// and the answer never came whole (a time-out waiting for it, a connection
// reset mid-answer). Such an attempt must be reconciled with Twilio's
// Message list before the message is posted again.
bool twilioOutcomeUnknown(const Status& failure);

// "{base}/2010-04-01/Accounts/{sid}/Messages.json", the SID escaped as one
// path segment.
std::string twilioMessagesUrl(std::string_view baseUrl, std::string_view accountSid);

// Reads Twilio's answer to a send. `body` may be cut short or not JSON at
// all; it then counts as an empty object. A status outside 2xx is an error
// carrying Twilio's code and text (see twilioErrorCode).
StatusOr<TwilioSent> parseTwilioSendAnswer(int status, std::string_view body);

// Reads one page of Twilio's Message list. An answer that is not a JSON
// object with a "messages" list is an error; entries without a "sid" or
// with an unreadable "date_created" are left out.
StatusOr<TwilioMessagePage> parseTwilioMessagePage(std::string_view body);

// How far Twilio's clock may lag the database's: a reconciliation looks
// this far before the attempt's claim time, so a message Twilio dates a
// little before the claim is still found.
inline constexpr absl::Duration kReconcileClockSkew = absl::Seconds(60);

// Whether a list's `next_page_uri` is a path on the API base, safe to join
// to it and send the account's credentials to: it starts with exactly one
// "/" and holds no "@", backslash, white space, control or non-ASCII byte,
// and no ".." segment. Anything else could name another host (the
// "//host" and "@host" forms) or another place on it.
bool isTwilioApiPath(std::string_view uri);

class TwilioClient {
 public:
  // Reads the Twilio settings of `cfg` and cfg.publicBaseUrl (the status
  // callback); `http` carries the exchange and its time-out.
  TwilioClient(const Config& cfg, const HttpClient& http);
  TwilioClient(const TwilioClient&) = delete;
  TwilioClient& operator=(const TwilioClient&) = delete;

  // Posts one message. `from` "" uses the configured sender; a messaging
  // service, when configured, wins over both. Refuses without sending when
  // credentials or a sender are missing. A `validitySeconds` above 0 is
  // passed as Twilio's ValidityPeriod: how long Twilio may keep the message
  // queued before it gives up on it.
  StatusOr<TwilioSent> send(const std::string& to, const std::string& from,
                            const std::string& body, int64_t validitySeconds = 0) const;

  // The messages Twilio holds that a send to `to` from our sender identity
  // begun at `since` (the attempt's claim time, on the database's clock)
  // may have created: same destination and sender identity (the messaging
  // service when one is configured, else `from`, else the configured
  // number), created no earlier than since - kReconcileClockSkew (to the
  // second). No upper bound: a claimed item may wait for its pacing slot
  // before its post. Bodies are not compared here (see matchAttempt).
  // Oldest first, each SID once. Reads the list filtered by `To`, newest
  // first, page by page until a page reaches past the window; a next page
  // is followed only when isTwilioApiPath holds for it. An error, and
  // nothing known, when Twilio cannot be asked, answers other than 2xx or
  // with an unreadable page, names a next page off the API base, or the
  // window needs more than kMaxListPages pages.
  StatusOr<std::vector<TwilioListedMessage>> listCandidates(const std::string& to,
                                                            const std::string& from,
                                                            absl::Time since) const;

  static constexpr int kMaxListPages = 20;

 private:
  // One GET of the list at `url`, with the account's credentials.
  StatusOr<TwilioMessagePage> readListPage(const std::string& url) const;

  const std::string accountSid_;  // in the URLs, whichever credential is used
  // Basic auth of the REST calls: the API key when one is set (key SID and
  // secret), else the account SID and auth token.
  const std::string restUser_;
  const std::string restPassword_;
  const std::string messagingSid_;
  const std::string senderNumber_;
  const std::string statusCallbackUrl_;  // "" without a public base URL
  const std::string apiBaseUrl_;
  const std::string messagesUrl_;
  const HttpClient& http_;
};

}  // namespace lw

#endif  // LARK_WIRE_TWILIO_TWILIO_CLIENT_H_
