/*
 * Connects the fake Twilio server to the callback sender. The constructor hooks accepted() into
 * the fake, so a send it reports is logged and, if it names a StatusCallback, becomes a form
 * queued once per status. Signing and posting happen later, on the sender's own thread.
 */
#include "twilio_stand_in/stand_in.h"

#include <openssl/rand.h>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace lw::standin {

std::string randomSidPrefix() {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Time-based then: unique enough for a stand-in.
    return absl::StrCat("SM", absl::ToUnixNanos(absl::Now()), "x");
  }
  std::string sid = "SM";
  // Zero padding keeps two digits per byte: 0x0a adds "0a", not "a", so 12 bytes always give 24
  // digits.
  for (unsigned char b : bytes) sid += absl::StrFormat("%02x", b);
  return sid;
}

// Both members are built from options_, which is declared before them, because the parameter has
// already been moved from.
TwilioStandIn::TwilioStandIn(StandInOptions options)
    : options_(std::move(options)),
      callbacks_(options_.authToken, [this](std::string_view line) { log(line); }),
      fake_(options_.accountSid, options_.authToken) {
  fake_.setSidPrefix(randomSidPrefix());
  fake_.onAccepted([this](const testing::FakeTwilio::Request& send, const Json& answer) {
    accepted(send, answer);
  });
}

// Reached from the sender's thread as well as from accepted(), so the supplied function must
// tolerate concurrent calls.
void TwilioStandIn::log(std::string_view line) const {
  if (options_.log) options_.log(line);
}

void TwilioStandIn::accepted(const testing::FakeTwilio::Request& send, const Json& answer) {
  std::string sid = answer.value("sid", "");
  std::string callbackUrl = send.get("StatusCallback");
  log(absl::StrCat("accepted ", sid, " to ", send.get("To"), " (", send.get("Body").size(),
                   " bytes); nothing leaves this machine",
                   callbackUrl.empty() ? ", and no StatusCallback was given" : ""));
  if (callbackUrl.empty()) return;
  // The fields Twilio posts with a status callback.
  QueryPairs form = {{"AccountSid", options_.accountSid},
                     {"ApiVersion", "2010-04-01"},
                     {"From", send.has("From") ? send.get("From") : options_.serviceNumber},
                     {"MessageSid", sid},
                     {"MessageStatus", ""},
                     {"SmsSid", sid},
                     {"SmsStatus", ""},
                     {"To", send.get("To")}};
  if (send.has("MessagingServiceSid")) {
    form.emplace_back("MessagingServiceSid", send.get("MessagingServiceSid"));
  }
  // Both delays count from now rather than from each other: with the defaults, "delivered" comes
  // due about one second after "sent".
  for (const auto& [status, after] : {std::pair<const char*, absl::Duration>{"sent", options_.sentAfter},
                                      {"delivered", options_.deliveredAfter}}) {
    for (auto& [name, value] : form) {
      if (name == "MessageStatus" || name == "SmsStatus") value = status;
    }
    // The form is passed by value, so rewriting the status fields for the next round leaves the
    // queued copy alone.
    callbacks_.schedule(callbackUrl, form, after);
  }
}

}  // namespace lw::standin
