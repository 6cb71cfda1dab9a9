// Applications: the operators' changes of applications and keys. Each
// makes its keys (auth/api_key.h), hands the store only their hashes, and
// commits with its audit row. An application holds at most kMaxLiveKeys
// live keys, so a key is rotated by adding the second, moving the clients
// and revoking the first.
//
// Owns: nothing. Thread-safe.
#ifndef LARK_WIRE_AUTH_APPLICATIONS_H_
#define LARK_WIRE_AUTH_APPLICATIONS_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/callback_settings.h"
#include "core/errors.h"
#include "storage/applications_store.h"

namespace lw {

inline constexpr int kMaxLiveKeys = 2;
inline constexpr size_t kMaxApplicationNameChars = 64;

struct ApplicationRequest {
  std::string name;
  uint32_t scopes = 0;  // of its first key
  ApplicationLimits limits;
  std::string defaultCallbackUrl;
  std::string callbackSigningSecret;
};

// A change's outcome, and the key it made (shown once) when it made one.
struct KeyIssue {
  KeyChange change = KeyChange::kDone;
  std::string applicationId;
  std::string keySecret;
  std::string keyPrefix;
};

class Applications {
 public:
  // A default callback URL must name one of `allowedCallbackHosts`, as a
  // send's callback_url must.
  Applications(ApplicationsStore& store, std::vector<AllowedCallbackHost> allowedCallbackHosts)
      : store_(store), allowedCallbackHosts_(std::move(allowedCallbackHosts)) {}
  Applications(const Applications&) = delete;
  Applications& operator=(const Applications&) = delete;

  // kInvalidInput for a name, limit or URL that cannot be stored.
  StatusOr<KeyIssue> create(const ApplicationRequest& request, const std::string& actor);
  StatusOr<KeyIssue> addKey(const std::string& appId, uint32_t scopes, const std::string& actor);
  StatusOr<KeyChange> revokeKey(const std::string& appId, const std::string& prefix,
                                const std::string& actor);
  StatusOr<KeyChange> setLimits(const std::string& appId, const ApplicationLimits& limits,
                                const std::string& actor);
  StatusOr<std::vector<ApplicationInfo>> list() { return store_.list(); }
  // The default callback URL and signing secret of an application's
  // events; nullopt for no such application.
  StatusOr<std::optional<ApplicationCallback>> callback(const std::string& appId) {
    return store_.callback(appId);
  }

 private:
  ApplicationsStore& store_;
  const std::vector<AllowedCallbackHost> allowedCallbackHosts_;
};

// Checks limits a caller gave: a rate above 0 and at most 10,000, a daily
// count from 1 to 2^31-1.
Status checkLimits(const ApplicationLimits& limits);

}  // namespace lw

#endif  // LARK_WIRE_AUTH_APPLICATIONS_H_
