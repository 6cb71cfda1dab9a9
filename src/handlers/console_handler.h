// Serves the operator console's files under "/console/". The page talks to
// the internal API itself, with the token the operator signs in with; these
// files are public and hold no secret.
#ifndef LARK_WIRE_HANDLERS_CONSOLE_HANDLER_H_
#define LARK_WIRE_HANDLERS_CONSOLE_HANDLER_H_

#include <string_view>

#include "core/http.h"

namespace lw {

inline constexpr std::string_view kConsolePrefix = "/console/";

// The policy every console answer carries: nothing but the service's own
// scripts, styles and API, no inline code, never inside a frame.
inline constexpr std::string_view kConsoleContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// `r.path` starts with kConsolePrefix. GET and HEAD only; "/console/" is
// the page itself. Answers 304 when If-None-Match names the file's ETag.
void serveConsole(const HttpRequest& r, HttpResponse& w);

}  // namespace lw

#endif  // LARK_WIRE_HANDLERS_CONSOLE_HANDLER_H_
