// The request and response records that handlers see. The server (server.h)
// fills HttpRequest from the wire and writes HttpResponse back; handlers never
// touch sockets.
#ifndef LARK_WIRE_CORE_HTTP_H_
#define LARK_WIRE_CORE_HTTP_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/caller.h"

namespace lw {

using Header = std::pair<std::string, std::string>;

struct HttpRequest {
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // request target as sent, e.g. "/a%2Fb?x=1"
  std::string path;       // percent-decoded path, without the query
  std::string rawQuery;   // text after "?", not decoded
  std::string host;       // the Host header
  std::string remoteAddr;
  std::vector<Header> headers;  // in arrival order, names as sent
  std::string body;
  // Filled by the key check at the front for internal API requests.
  Caller caller;

  // First value of the header, matched without regard to case; "" if none.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// Splits a request target into the percent-decoded path and the raw query
// (the text after the first "?"), as the server does for every request.
// False when the path holds an escape that does not decode, or a control
// character once decoded; the server answers such a request 400 itself.
bool splitRequestTarget(std::string_view target, std::string* path, std::string* rawQuery);

struct HttpResponse {
  int status = 200;
  std::vector<Header> headers;
  std::string body;

  // Replaces any header of the same name (case-insensitive). The value is
  // stored through headerValueSafe, so it never holds CR or LF; a name that
  // is not an HTTP token is not set at all.
  void setHeader(std::string_view name, std::string_view value);
  std::string header(std::string_view name) const;
};

// Whether `host` is a Host header value a client may send: a DNS name or
// IPv4 address (letters, digits, "-" and dots, labels of 1 to 63
// characters, 253 at most) or an IPv6 address in brackets, then an
// optional ":" and port from 1 to 65535. Nothing else: no user
// information, path, blank or control character.
bool validHostPort(std::string_view host);

// Whether `name` may stand as a header name: one or more token characters.
bool validHeaderName(std::string_view name);
// `value` with CR, LF and NUL replaced by blanks, so no value we write can
// end its header line or start another.
std::string headerValueSafe(std::string_view value);

}  // namespace lw

#endif  // LARK_WIRE_CORE_HTTP_H_
