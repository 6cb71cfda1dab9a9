// The operators' endpoints for applications and keys (create, list, add a
// key, revoke a key, set limits; the admin scope) and "who am I" for any
// valid key, which the console shows.
//
// Owns: nothing. Thread-safe.
#ifndef LARK_WIRE_HANDLERS_APPLICATION_HANDLERS_H_
#define LARK_WIRE_HANDLERS_APPLICATION_HANDLERS_H_

#include <string>

#include "auth/applications.h"
#include "core/http.h"

namespace lw {

class ApplicationHandlers {
 public:
  explicit ApplicationHandlers(Applications& apps) : apps_(apps) {}

  void handleWhoAmI(const HttpRequest& r, HttpResponse& w);
  void handleListApplications(const HttpRequest& r, HttpResponse& w);
  // 201 with the application and its first key, shown this once.
  void handleCreateApplication(const HttpRequest& r, HttpResponse& w);
  // 201 with the new key; 409 when the application has two live keys.
  void handleAddKey(const HttpRequest& r, HttpResponse& w, const std::string& appId);
  void handleRevokeKey(const HttpRequest& r, HttpResponse& w, const std::string& appId);
  void handleSetLimits(const HttpRequest& r, HttpResponse& w, const std::string& appId);

 private:
  Applications& apps_;
};

}  // namespace lw

#endif  // LARK_WIRE_HANDLERS_APPLICATION_HANDLERS_H_
