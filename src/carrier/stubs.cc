#include "core/app.h"

// Placeholders until the real code lands; the owner deletes each one as it
// is implemented, and this file when it is empty.
namespace lw {

StatusOr<Json> App::tmobileUsage() { return Json::object(); }
StatusOr<bool> App::wouldExceedTMobileCap(int64_t) { return false; }
void App::recordTMobileUsageEvent(const QueueItem&, const std::string&, int64_t, const std::string&, const std::string&) {}
std::string App::lastKnownCarrier(const std::string&) { return ""; }
}  // namespace lw
