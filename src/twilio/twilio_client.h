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

#include "core/config.h"
#include "core/errors.h"
#include "core/http_client.h"

namespace lw {

// What Twilio answered to a send it accepted.
struct TwilioSent {
  std::string sid;
  int64_t segments = 0;  // 0 when the answer had none
  std::string carrier;   // "" when the answer had none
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

// "{base}/2010-04-01/Accounts/{sid}/Messages.json", the SID escaped as one
// path segment.
std::string twilioMessagesUrl(std::string_view baseUrl, std::string_view accountSid);

// Reads Twilio's answer to a send. `body` may be cut short or not JSON at
// all; it then counts as an empty object. A status outside 2xx is an error
// carrying Twilio's code and text (see twilioErrorCode).
StatusOr<TwilioSent> parseTwilioSendAnswer(int status, std::string_view body);

class TwilioClient {
 public:
  // Reads the Twilio settings of `cfg` and cfg.publicBaseUrl (the status
  // callback); `http` carries the exchange and its time-out.
  TwilioClient(const Config& cfg, const HttpClient& http);
  TwilioClient(const TwilioClient&) = delete;
  TwilioClient& operator=(const TwilioClient&) = delete;

  // Posts one message. `from` "" uses the configured sender; a messaging
  // service, when configured, wins over both. Refuses without sending when
  // credentials or a sender are missing.
  StatusOr<TwilioSent> send(const std::string& to, const std::string& from,
                            const std::string& body) const;

 private:
  const std::string accountSid_;
  const std::string authToken_;
  const std::string messagingSid_;
  const std::string senderNumber_;
  const std::string statusCallbackUrl_;  // "" without a public base URL
  const std::string messagesUrl_;
  const HttpClient& http_;
};

}  // namespace lw

#endif  // LARK_WIRE_TWILIO_TWILIO_CLIENT_H_
