/*
 * Gives fifteen App handlers one shared answer: each passes its request and response straight to
 * handleNotImplemented, which alone decides what the client receives. The handlers keep no state
 * and call nothing else, so their order does not matter.
 */
#include "core/app.h"

// Placeholders until the real code lands; the owner deletes each one as it
// is implemented, and this file when it is empty.
namespace lw {

void App::handleListQueue(const HttpRequest& r, HttpResponse& w) { handleNotImplemented(r, w); }
// The string is unnamed because it is not used, but its type has to stay to match the declaration
// in App. An unknown item is therefore treated just like an existing one.
void App::handleGetQueueItem(const HttpRequest& r, HttpResponse& w, const std::string&) { handleNotImplemented(r, w); }
void App::handleDeleteQueueItem(const HttpRequest& r, HttpResponse& w, const std::string&) { handleNotImplemented(r, w); }
// No queue item is looked up or moved here.
void App::handleRetryQueueItem(const HttpRequest& r, HttpResponse& w, const std::string&) { handleNotImplemented(r, w); }
void App::handleMarkPendingRetry(const HttpRequest& r, HttpResponse& w, const std::string&) { handleNotImplemented(r, w); }
void App::handleRetryStuck(const HttpRequest& r, HttpResponse& w) { handleNotImplemented(r, w); }
void App::handleClearQueue(const HttpRequest& r, HttpResponse& w) { handleNotImplemented(r, w); }
void App::handleListMessages(const HttpRequest& r, HttpResponse& w, const std::string&) { handleNotImplemented(r, w); }
void App::handleConversation(const HttpRequest& r, HttpResponse& w) { handleNotImplemented(r, w); }
void App::handleGetMessage(const HttpRequest& r, HttpResponse& w, const std::string&) { handleNotImplemented(r, w); }
// The flag is ignored, so both of its values lead to the same answer.
void App::handleListDeliveries(const HttpRequest& r, HttpResponse& w, bool) { handleNotImplemented(r, w); }
void App::handleRecentErrors(const HttpRequest& r, HttpResponse& w) { handleNotImplemented(r, w); }
void App::handleIntegrationStatus(const HttpRequest& r, HttpResponse& w) { handleNotImplemented(r, w); }
void App::handleLimits(const HttpRequest& r, HttpResponse& w) { handleNotImplemented(r, w); }
void App::handleTMobileUsage(const HttpRequest& r, HttpResponse& w) { handleNotImplemented(r, w); }
}  // namespace lw
