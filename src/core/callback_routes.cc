#include "core/callback_routes.h"

namespace lw {

std::optional<CallbackTarget> SettingsCallbackRoutes::route(const CallbackRouteKey& key) const {
  // Without a secret nothing could be signed: no event is made.
  if (secret_.empty()) return std::nullopt;
  const std::string& url = key.explicitUrl.empty() ? defaultUrl_ : key.explicitUrl;
  if (url.empty()) return std::nullopt;
  return CallbackTarget{url, secret_};
}

}  // namespace lw
