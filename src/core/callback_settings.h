// Settings of the events sent back to calling applications (message
// statuses and replies), read once at start with the rest of the
// configuration.
#ifndef LARK_WIRE_CORE_CALLBACK_SETTINGS_H_
#define LARK_WIRE_CORE_CALLBACK_SETTINGS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "core/errors.h"

namespace lw {

// One entry of LARK_WIRE_CALLBACK_ALLOWED_HOSTS: a host name (or address)
// that callback URLs may name, over https, and over plain http too when
// the entry was written as "http://host".
struct AllowedCallbackHost {
  std::string host;  // lower case, without port
  bool plainHttp = false;
};

struct CallbackSettings {
  // Where events go when the message named no callback_url; "" for none.
  std::string defaultUrl;
  std::vector<AllowedCallbackHost> allowedHosts;
  // "whsec_" and the base64 of the key; "" switches events off.
  std::string signingSecret;
  // A reply goes to the callback of the latest message sent to its number
  // within this window.
  absl::Duration replyWindow = absl::Hours(24 * 30);
  // Back-off: the first wait, doubled after each failure up to the longest
  // wait, with jitter; retried until `retryFor` has passed since the event
  // was made, then the event is dead.
  absl::Duration retryFirst = absl::Seconds(10);
  absl::Duration retryMaxInterval = absl::Hours(1);
  absl::Duration retryFor = absl::Hours(24);
  absl::Duration timeout = absl::Seconds(10);
  // Posts in flight at once on one instance. A receiver answering in 50 ms
  // keeps about 13 busy at 200 events a second once signing and the marks
  // are counted; 32 leaves room for its slow moments, where 16 let the
  // queue grow past a second.
  int64_t concurrency = 32;
  // How often an idle dispatcher looks for due events.
  absl::Duration pollInterval = absl::Milliseconds(200);

  bool enabled() const { return !signingSecret.empty(); }
};

CallbackSettings loadCallbackSettings();

// Reads "host, http://host, ..." (blanks and empty entries ignored).
std::vector<AllowedCallbackHost> parseAllowedCallbackHosts(std::string_view raw);

// OK when `secret` is empty or "whsec_" followed by base64 of at least 16
// bytes; the error never quotes the secret.
Status checkCallbackSigningSecret(std::string_view secret);

}  // namespace lw

#endif  // LARK_WIRE_CORE_CALLBACK_SETTINGS_H_
