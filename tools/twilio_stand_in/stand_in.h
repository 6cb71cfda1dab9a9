// A stand-in for Twilio's Messages API on 127.0.0.1, for running the service
// on one machine: the tests' fake Twilio answers every authorized send with
// 201 and a fresh SID, and, as Twilio does, posts signed "sent" and then
// "delivered" status callbacks to the send's StatusCallback URL. No message
// leaves the machine.
#ifndef LARK_WIRE_TOOLS_TWILIO_STAND_IN_STAND_IN_H_
#define LARK_WIRE_TOOLS_TWILIO_STAND_IN_STAND_IN_H_

#include <functional>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "core/json.h"
#include "support/fake_twilio.h"
#include "twilio_stand_in/status_callbacks.h"

namespace lw::standin {

struct StandInOptions {
  std::string accountSid = "ACstandin";
  std::string authToken = "standin";
  // After the send's answer: the "sent" callback, then the "delivered" one.
  absl::Duration sentAfter = absl::Seconds(1);
  absl::Duration deliveredAfter = absl::Seconds(2);
  // The sender reported for sends through a messaging service.
  std::string serviceNumber = "+15005550006";
  // One line per send and per callback; nothing when empty.
  std::function<void(std::string_view line)> log;
};

class TwilioStandIn {
 public:
  explicit TwilioStandIn(StandInOptions options);

  // "http://127.0.0.1:<port>", the origin to send to.
  std::string baseUrl() const { return fake_.baseUrl(); }
  size_t sends() const { return fake_.count(); }

 private:
  void accepted(const testing::FakeTwilio::Request& send, const Json& answer);
  void log(std::string_view line) const;

  const StandInOptions options_;
  // Declared first, destroyed last: the fake's connections, which schedule
  // callbacks, end before the sender does.
  StatusCallbackSender callbacks_;
  testing::FakeTwilio fake_;
};

// "SM" and 24 random hexadecimal digits: SIDs that do not repeat across runs,
// so callbacks never name a message of an earlier run.
std::string randomSidPrefix();

}  // namespace lw::standin

#endif  // LARK_WIRE_TOOLS_TWILIO_STAND_IN_STAND_IN_H_
