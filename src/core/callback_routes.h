// Where one event goes and with which signing secret. Every event's
// destination is chosen here: the URL its message named, else its
// application's default, else the settings' default; its application's
// secret, else the settings' secret.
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
// ("" for none), the application that sent the message ("" for the
// administrator) and that application's own default URL and secret ("" for
// none).
struct CallbackRouteKey {
  std::string explicitUrl;
  std::string app;
  std::string appDefaultUrl;
  std::string appSecret;
};

class CallbackRoutes {
 public:
  virtual ~CallbackRoutes() = default;
  // nullopt: the event has nowhere to go (and is not written at all).
  virtual std::optional<CallbackTarget> route(const CallbackRouteKey& key) const = 0;
};

// The settings' secret and default URL, under each application's own.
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
