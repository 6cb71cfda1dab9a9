#include "core/app.h"

// Placeholders until the real code lands; the owner deletes each one as it
// is implemented, and this file when it is empty.
namespace lw {

void App::handleTwilioStatus(const HttpRequest& r, HttpResponse& w) { handleNotImplemented(r, w); }
void App::handleTwilioInbound(const HttpRequest& r, HttpResponse& w) { handleNotImplemented(r, w); }
}  // namespace lw
