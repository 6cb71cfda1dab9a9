#include "core/app.h"

// Placeholders until the real code lands; the owner deletes each one as it
// is implemented, and this file when it is empty.
namespace lw {

StatusOr<Json> App::getConsent(const std::string&) { return Json::object(); }
StatusOr<ConsentEligibility> App::getConsentEligibility(const std::string&) { return ConsentEligibility{}; }
Status App::setConsent(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, const Json&) { return absl::UnimplementedError("not implemented"); }
Status App::setConsentWithOptions(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, const Json&, const ConsentUpdateOptions&) { return absl::UnimplementedError("not implemented"); }
bool App::hasPendingConsentFinalization(const std::string&, const std::string&, const std::string&) { return false; }
void App::finalizePendingConsentForQueue(const std::string&, const std::string&) {}
}  // namespace lw
