// Twilio's Messages API as the worker uses it: the classification of the
// error codes Twilio answers with, and the pieces of one send that do not
// need an App (form, endpoint, reading the answer).
#ifndef LARK_WIRE_TWILIO_SEND_CLIENT_H_
#define LARK_WIRE_TWILIO_SEND_CLIENT_H_

#include <map>
#include <string>
#include <string_view>

#include "core/domain_types.h"
#include "core/errors.h"

namespace lw {

// Codes that retrying cannot cure, with a short name for each.
const std::map<std::string, std::string, std::less<>>& hardTwilioErrorCodes();

// Both trim white space from `code` before looking at it.
bool isHardTwilioError(std::string_view code);
bool isTMobileCapError(std::string_view code);

// "{base}/2010-04-01/Accounts/{sid}/Messages.json", the SID escaped as one
// path segment.
std::string twilioMessagesUrl(std::string_view baseUrl, std::string_view accountSid);

// Reads Twilio's answer to a send. `body` may be cut short or not JSON at
// all; it then counts as an empty object. Sets *failure for a status
// outside 2xx.
TwilioSendResult parseTwilioSendAnswer(int status, std::string_view body, Status* failure);

}  // namespace lw

#endif  // LARK_WIRE_TWILIO_SEND_CLIENT_H_
