#include "core/app.h"

// Placeholders until the real code lands; the owner deletes each one as it
// is implemented, and this file when it is empty.
namespace lw {

TwilioSendResult App::sendTwilioMessage(const std::string&, const std::string&, const std::string&, Status* failure) { *failure = absl::UnimplementedError("not implemented"); return {}; }
}  // namespace lw
