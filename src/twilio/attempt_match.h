// Which of the messages Twilio lists is a given send attempt's, when the
// answer to that send never came whole.
#ifndef LARK_WIRE_TWILIO_ATTEMPT_MATCH_H_
#define LARK_WIRE_TWILIO_ATTEMPT_MATCH_H_

#include <string_view>
#include <vector>

#include "twilio/twilio_client.h"

namespace lw {

enum class AttemptMatch {
  kNotFound,   // Twilio holds no message the attempt could have made: send again
  kFound,      // exactly one message is the attempt's
  kAmbiguous,  // messages that may be the attempt's and cannot be told apart
               // (several match, or some exist and none matches): never
               // send again on a guess
};

struct AttemptLookup {
  AttemptMatch match = AttemptMatch::kNotFound;
  TwilioListedMessage message;  // set with kFound
};

// Decides among `candidates` (TwilioClient::listCandidates for the
// attempt, less the messages whose SID another message of ours owns) which
// one the attempt posting `body` made. Bodies are compared after
// normalizeForMatch, as Twilio may have rewritten the one it stored.
//  - no candidates: kNotFound;
//  - exactly one candidate (one SID) whose body matches: kFound with it;
//  - several matching: kAmbiguous;
//  - candidates, but none matching: kAmbiguous, since a message from us
//    to that number in the window that we cannot place may still be the
//    attempt's.
AttemptLookup matchAttempt(const std::vector<TwilioListedMessage>& candidates,
                           std::string_view body);

}  // namespace lw

#endif  // LARK_WIRE_TWILIO_ATTEMPT_MATCH_H_
