/*
 * Compares the attempt's normalized body with each listed message, and settles on a single SID or
 * reports that it cannot tell.
 */
#include "twilio/attempt_match.h"

#include <string>

#include "twilio/match_text.h"

namespace lw {

AttemptLookup matchAttempt(const std::vector<TwilioListedMessage>& candidates,
                           std::string_view body) {
  if (candidates.empty()) return {.match = AttemptMatch::kNotFound};
  const std::string wanted = normalizeForMatch(body);
  const TwilioListedMessage* found = nullptr;
  for (const TwilioListedMessage& m : candidates) {
    if (normalizeForMatch(m.body) != wanted) continue;
    // The same message listed twice is still one.
    if (found != nullptr && found->sid != m.sid) return {.match = AttemptMatch::kAmbiguous};
    found = &m;
  }
  if (found == nullptr) return {.match = AttemptMatch::kAmbiguous};
  // found points into the caller's vector, so the result takes a copy that outlives it.
  return {.match = AttemptMatch::kFound, .message = *found};
}

}  // namespace lw
