#include "core/app.h"

// Placeholders until the real code lands; the owner deletes each one as it
// is implemented, and this file when it is empty.
namespace lw {

void App::logQueueAction(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, const Json&) {}
}  // namespace lw
