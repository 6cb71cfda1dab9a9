// Who sent an internal API request, as the key check at the front found
// it: the administrator (LARK_WIRE_INTERNAL_API_TOKEN) or one
// application's key. A plain value the handlers read; the check itself is
// auth/key_check.h.
#ifndef LARK_WIRE_CORE_CALLER_H_
#define LARK_WIRE_CORE_CALLER_H_

#include <cstdint>
#include <string>

namespace lw {

// The scopes a key may hold, as bits of Caller::scopes.
enum class Scope : uint32_t {
  kSend = 1u << 0,     // send, validate, test; its own messages
  kRead = 1u << 1,     // listings and reports, every application's messages
  kOperate = 1u << 2,  // queue administration and consent changes
  kMetrics = 1u << 3,  // the Prometheus endpoint only
  kAdmin = 1u << 4,    // applications and keys
};

inline constexpr uint32_t kAllScopes = 0x1f;

struct Caller {
  // False for a request that has not been through the key check (the
  // handlers' own tests): it acts as the administrator did before keys.
  bool application = false;
  std::string appId;      // "" for the administrator
  std::string appName;    // "" for the administrator
  std::string keyPrefix;  // the key's public prefix; "" for the administrator
  uint32_t scopes = kAllScopes;
  // The application's limits as the key check last read them; 0 is none.
  double messagesPerSecond = 0;
  int64_t messagesPerDay = 0;

  bool has(Scope s) const { return (scopes & static_cast<uint32_t>(s)) != 0; }
  // Whether the caller may read every application's messages.
  bool readsAll() const { return !application || has(Scope::kRead); }
};

}  // namespace lw

#endif  // LARK_WIRE_CORE_CALLER_H_
