// ApplicationsStore: the rows of applications, their keys, their audit
// trail and their daily message counts (storage/application_tables.h).
// Each change commits with its audit row in one transaction.
//
// Owns: nothing in memory. Thread-safe.
#ifndef LARK_WIRE_STORAGE_APPLICATIONS_STORE_H_
#define LARK_WIRE_STORAGE_APPLICATIONS_STORE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "core/errors.h"
#include "storage/db.h"

namespace lw {

// Both optional: no value, no limit.
struct ApplicationLimits {
  std::optional<double> messagesPerSecond;
  std::optional<int64_t> messagesPerDay;
};

// A key as stored: never the key itself, only its hash.
struct StoredKey {
  std::string prefix;
  std::string applicationId;
  std::string applicationName;
  std::string hashHex;  // SHA-256 of the whole key, lower-case hex
  std::string scopes;   // "send,read", as written
  bool revoked = false;
  ApplicationLimits limits;
};

// What a listing shows of a key.
struct KeyInfo {
  std::string prefix;
  std::string scopes;
  absl::Time createdAt;
  std::string createdBy;
  std::optional<absl::Time> revokedAt;
  std::string revokedBy;
};

struct ApplicationInfo {
  std::string id;
  std::string name;
  ApplicationLimits limits;
  std::string defaultCallbackUrl;  // "" when none
  bool hasCallbackSigningSecret = false;
  absl::Time createdAt;
  std::vector<KeyInfo> keys;  // newest first, revoked ones included
};

// The callback settings of one application, for the event dispatcher.
struct ApplicationCallback {
  std::string defaultUrl;     // "" when none
  std::string signingSecret;  // "" when none
};

struct NewApplication {
  std::string id;
  std::string name;
  ApplicationLimits limits;
  std::string defaultCallbackUrl;
  std::string callbackSigningSecret;
};

struct NewKey {
  std::string prefix;
  std::string hashHex;
  std::string scopes;
};

// One application's T-Mobile segments of a day; id and name "" for
// messages sent with the administrator token.
struct AppSegments {
  std::string appId;
  std::string appName;
  int64_t segments = 0;
};

enum class KeyChange {
  kDone,
  kNoApplication,  // no application with that id
  kTooManyKeys,    // adding would make more live keys than allowed
  kNoKey,          // no live key with that prefix on that application
  kNameTaken,      // another application has that name
};

class ApplicationsStore {
 public:
  explicit ApplicationsStore(Pool& db) : db_(db) {}
  ApplicationsStore(const ApplicationsStore&) = delete;
  ApplicationsStore& operator=(const ApplicationsStore&) = delete;

  // The key stored under `prefix` with its application; nullopt when none.
  StatusOr<std::optional<StoredKey>> findKey(const std::string& prefix);

  // The application and its first key, audited as `actor`.
  StatusOr<KeyChange> create(const NewApplication& app, const NewKey& key,
                             const std::string& actor);
  // Adds a key while the application has fewer than `maxLive` live keys.
  StatusOr<KeyChange> addKey(const std::string& appId, const NewKey& key, int maxLive,
                             const std::string& actor);
  StatusOr<KeyChange> revokeKey(const std::string& appId, const std::string& prefix,
                                const std::string& actor);
  StatusOr<KeyChange> setLimits(const std::string& appId, const ApplicationLimits& limits,
                                const std::string& actor);

  // Every application with its keys, by name.
  StatusOr<std::vector<ApplicationInfo>> list();
  StatusOr<std::optional<ApplicationCallback>> callback(const std::string& appId);

  // Counts one more message of `appId` on Pacific day `day` inside the
  // caller's transaction (the row stays locked to its end) when fewer than
  // `limit` are counted; false, counting nothing, when the day is full.
  static StatusOr<bool> takeDailyMessageIn(Conn& c, const std::string& appId,
                                           const std::string& day, int64_t limit);
  // Segments sent to T-Mobile numbers on `day`, per application, most
  // first.
  static StatusOr<std::vector<AppSegments>> tmobileSegmentsByApp(Pool& db,
                                                                 const std::string& day);

 private:
  // Locks the application's row; false when there is none.
  static StatusOr<bool> lockApplication(Conn& c, const std::string& appId);
  static Status audit(Conn& c, const std::string& appId, const std::string& action,
                      const std::string& prefix, const std::string& actor,
                      const std::string& details);

  Pool& db_;
};

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_APPLICATIONS_STORE_H_
