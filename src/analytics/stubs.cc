#include "core/app.h"

// Placeholders until the real code lands; the owner deletes each one as it
// is implemented, and this file when it is empty.
namespace lw {

void App::insertClickHouseSMSLog(const std::string&, Json) {}
Status App::ensureClickHouseSMSSchema() { return absl::OkStatus(); }
Status App::clickHouseExec(absl::Time, const std::string&, const std::string&) { return absl::OkStatus(); }
}  // namespace lw
