#include "core/app.h"

// Placeholders until the real code lands; the owner deletes each one as it
// is implemented, and this file when it is empty.
namespace lw {

StatusOr<Json> App::queueOutbound(const std::string&, const std::string&, const std::string&, const std::string&, bool, int64_t, const Json&) { return absl::UnimplementedError("not implemented"); }
void App::logValidationFailure(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, const Json&) {}
void App::handleQueueMessage(const HttpRequest& r, HttpResponse& w, const std::string&, bool) { handleNotImplemented(r, w); }
void App::handleValidateMessage(const HttpRequest& r, HttpResponse& w) { handleNotImplemented(r, w); }
void App::handleTestSMS(const HttpRequest& r, HttpResponse& w) { handleNotImplemented(r, w); }
}  // namespace lw
