#include "core/app.h"

// Placeholders until the real code lands; the owner deletes each one as it
// is implemented, and this file when it is empty.
namespace lw {

void App::handleGetConsent(const HttpRequest& r, HttpResponse& w, const std::string&) { handleNotImplemented(r, w); }
void App::handleListConsent(const HttpRequest& r, HttpResponse& w) { handleNotImplemented(r, w); }
void App::handleUpdateConsent(const HttpRequest& r, HttpResponse& w, const std::string&) { handleNotImplemented(r, w); }
}  // namespace lw
