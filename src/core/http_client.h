// Outbound HTTP over libcurl, used for Twilio and ClickHouse.
#ifndef LARK_WIRE_CORE_HTTP_CLIENT_H_
#define LARK_WIRE_CORE_HTTP_CLIENT_H_

#include <string>
#include <vector>

#include "absl/time/time.h"
#include "core/errors.h"
#include "core/http.h"

namespace lw {

struct ClientRequest {
  std::string method = "POST";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  bool basicAuth = false;
  std::string user;      // basic auth user
  std::string password;  // basic auth password
  // Overall deadline of this exchange; a zero or negative value means none
  // unless `deadline` is set.
  absl::Duration timeout = absl::ZeroDuration();
  // An absolute deadline; when already past, the exchange fails at once.
  absl::Time deadline = absl::InfiniteFuture();
  // Keep at most this many body bytes (0: all); the rest is read and
  // dropped, so a peer's huge answer costs no memory.
  size_t maxBody = 0;
  // With maxBody: stop reading there and drop the connection instead of
  // reading the rest, for peers that may send without end. The answer's
  // status still counts.
  bool stopAfterMaxBody = false;
  // On a connection of its own, closed afterwards. A request sent on a
  // kept connection that then closes without a byte of answer is sent
  // again by curl on a new one; a request that must not be repeated (a
  // post that creates something) opts out of that this way.
  bool freshConnection = false;
};

struct ClientResponse {
  int status = 0;
  std::string body;
  std::vector<Header> headers;
};

// Whether a transport failure of HttpClient::send came after the request
// had gone out, wholly or partly: the peer may have acted on it (a time-out
// waiting for the answer, a connection reset mid-answer). False for
// failures that prove nothing was sent (no connection, a bad URL) and for
// every other error.
bool requestMayHaveArrived(const Status& failure);

// `url` fit for an error text or a log line: its scheme, host, port and
// path only. User information, the query and the fragment are dropped
// whole: a query carries credentials and values such as the phone number
// of a message lookup ("To=%2B1..."), and every error text that names a
// URL is built from this.
std::string redactUrl(std::string_view url);

// Safe for concurrent use: each call uses a connection kept per thread, so
// repeated exchanges with the same host reuse their connection.
class HttpClient {
 public:
  explicit HttpClient(absl::Duration timeout) : timeout_(timeout) {}

  // Transport failures (refused, time-out, TLS) are errors; any HTTP status
  // is a response.
  StatusOr<ClientResponse> send(const ClientRequest& request) const;

  absl::Duration timeout() const { return timeout_; }

 private:
  absl::Duration timeout_;  // default when the request names none
};

}  // namespace lw

#endif  // LARK_WIRE_CORE_HTTP_CLIENT_H_
