// Where one event goes and with which signing secret. Every event's
// destination is chosen here, so a source other than the settings (each
// calling application's own default URL and secret) plugs in as another
// CallbackRoutes.
#ifndef LARK_WIRE_CORE_CALLBACK_ROUTES_H_
#define LARK_WIRE_CORE_CALLBACK_ROUTES_H_

#include <optional>
#include <string>

#include "core/callback_settings.h"

namespace lw {

struct CallbackTarget {
  std::string url;
  std::string secret;  // "whsec_..."
};

// What an event knows about its destination: the URL its message named
// ("" for none) and the application that sent the message.
struct CallbackRouteKey {
  std::string explicitUrl;
  std::string app;
};

class CallbackRoutes {
 public:
  virtual ~CallbackRoutes() = default;
  // nullopt: the event has nowhere to go (and is not written at all).
  virtual std::optional<CallbackTarget> route(const CallbackRouteKey& key) const = 0;
};

// The settings' one secret and default URL, for every application.
//
// Owns: a copy of the settings. Thread-safe (immutable).
class SettingsCallbackRoutes : public CallbackRoutes {
 public:
  explicit SettingsCallbackRoutes(const CallbackSettings& settings)
      : defaultUrl_(settings.defaultUrl), secret_(settings.signingSecret) {}
  std::optional<CallbackTarget> route(const CallbackRouteKey& key) const override;

 private:
  std::string defaultUrl_;
  std::string secret_;
};

}  // namespace lw

#endif  // LARK_WIRE_CORE_CALLBACK_ROUTES_H_
