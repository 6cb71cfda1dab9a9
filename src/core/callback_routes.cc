#include "core/callback_routes.h"

namespace lw {

std::optional<CallbackTarget> SettingsCallbackRoutes::route(const CallbackRouteKey& key) const {
  const std::string& secret = key.appSecret.empty() ? secret_ : key.appSecret;
  // Without a secret nothing could be signed: no event is made.
  if (secret.empty()) return std::nullopt;
  const std::string& url = !key.explicitUrl.empty()     ? key.explicitUrl
                           : !key.appDefaultUrl.empty() ? key.appDefaultUrl
                                                        : defaultUrl_;
  if (url.empty()) return std::nullopt;
  return CallbackTarget{url, secret};
}

}  // namespace lw
