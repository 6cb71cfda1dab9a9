/*
 * Sends one HTTP request through libcurl and turns the outcome into a response or a status error.
 * send() settles the time limit, takes the calling thread's curl handle, sets its options and
 * blocks until the exchange ends, while the callbacks fill the response's body and headers. A
 * failure becomes an error text without the URL's query or user information, marked when request
 * bytes had gone out. requestMayHaveArrived reads that mark back, so a caller can tell whether
 * repeating the request might act twice.
 */
#include "core/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "absl/strings/ascii.h"
#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "core/text.h"

namespace lw {
namespace {

// Set on transport errors raised after request bytes went out.
constexpr char kRequestSentPayload[] = "lark-wire/request-sent";

// Failures that happen before a byte of the request can have left.
bool failsBeforeSending(CURLcode rc) {
  // Codes not listed give false, and send() then goes by the byte count alone.
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_FAILED_INIT:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_OUT_OF_MEMORY:
      return true;
    default:
      return false;
  }
}

// Runs before the first easy handle is made; threads that arrive during the setup wait for it to
// finish.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle per thread: curl keeps the connections it opened in the
// handle, so a thread talking to the same host again reuses them.
class ThreadHandle {
 public:
  // Runs when the thread ends and closes the connections kept in the handle.
  ~ThreadHandle() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }
  CURL* get() {
    if (handle_ == nullptr) {
      globalInit();
      handle_ = curl_easy_init();
    } else {
      // A reset drops the last request's options, among them its credentials and pointers to that
      // call's locals, but keeps open connections.
      curl_easy_reset(handle_);
    }
    return handle_;
  }

 private:
  CURL* handle_ = nullptr;
};

// State of one exchange for onBody. `stopped` lets send() tell a deliberate stop at the limit from
// a real write error.
struct BodySink {
  std::string* body;
  size_t max;  // 0: no limit
  bool stopAtMax = false;
  bool stopped = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t len = size * n;
  size_t keep = len;
  // With max 10, 8 bytes held and 5 arriving, room is 2 and keep is 2. The inner min stops the
  // unsigned subtraction from wrapping.
  if (sink->max) keep = std::min(len, sink->max - std::min(sink->max, sink->body->size()));
  sink->body->append(data, keep);
  if (keep < len && sink->stopAtMax) {
    sink->stopped = true;
    return 0;  // curl ends the exchange with a write error
  }
  // The full length is reported even when bytes were dropped, because curl treats a different
  // count as a failed write.
  return len;
}

std::string_view stripBlanks(std::string_view s) {
  while (!s.empty() && absl::ascii_isspace(s.front())) s.remove_prefix(1);
  while (!s.empty() && absl::ascii_isspace(s.back())) s.remove_suffix(1);
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return absl::ascii_tolower(x) == absl::ascii_tolower(y);
         });
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::vector<Header>*>(user);
  std::string_view line(data, size * n);
  // A status line starts a new header block (after 100 Continue, say); keep
  // only the last block.
  if (line.substr(0, 5) == "HTTP/") {
    headers->clear();
    return size * n;
  }
  // Splitting at the first colon leaves later colons in the value. The blank line that ends a
  // block has no colon and is skipped.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  headers->emplace_back(std::string(stripBlanks(line.substr(0, colon))),
                        std::string(stripBlanks(line.substr(colon + 1))));
  return size * n;
}

bool hasHeader(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return equalFold(h.first, name); });
}

}  // namespace

std::string redactUrl(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("?#", start);
  std::string_view kept = url.substr(0, end);
  size_t authorityEnd = std::min(kept.find('/', start), kept.size());
  size_t at = kept.rfind('@', authorityEnd);
  std::string out(kept.substr(0, start));
  out.append(at == std::string_view::npos || at < start ? kept.substr(start)
                                                        : kept.substr(at + 1));
  return out;
}

namespace {

// Gives the method as error texts show it: "POST" becomes "Post".
std::string methodName(const std::string& method) {
  if (method.empty()) return "Get";
  return absl::StrCat(method.substr(0, 1), absl::AsciiStrToLower(method.substr(1)));
}

}  // namespace

namespace {

// curl's words for a failure. Its messages name hosts and ports, not
// queries; should one ever quote the URL, its query is cut out here too.
std::string curlDetail(const char* errbuf, CURLcode rc, std::string_view url) {
  std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  size_t q = url.find('?');
  // An empty query would match at every position, and the loop below would not end.
  if (q == std::string_view::npos || q + 1 == url.size()) return detail;
  std::string_view query = url.substr(q + 1);
  for (size_t at = detail.find(query); at != std::string::npos; at = detail.find(query, at)) {
    detail.replace(at, query.size(), "...");
  }
  return detail;
}

}  // namespace

bool requestMayHaveArrived(const Status& failure) {
  return failure.GetPayload(kRequestSentPayload).has_value();
}

StatusOr<ClientResponse> HttpClient::send(const ClientRequest& request) const {
  absl::Duration timeout = request.timeout > absl::ZeroDuration() ? request.timeout : timeout_;
  if (request.deadline != absl::InfiniteFuture()) {
    absl::Duration left = request.deadline - absl::Now();
    if (left <= absl::ZeroDuration()) {
      return absl::DeadlineExceededError(absl::StrCat(methodName(request.method), " \"",
                                                      redactUrl(request.url),
                                                      "\": context deadline exceeded"));
    }
    // A timeout of zero or less means no limit, so the deadline alone decides. Otherwise the
    // shorter wins: 30 s with a deadline 10 s away gives 10 s.
    if (timeout <= absl::ZeroDuration() || left < timeout) timeout = left;
  }

  thread_local ThreadHandle handle;
  CURL* curl = handle.get();
  if (curl == nullptr) return absl::InternalError("curl_easy_init failed");

  ClientResponse response;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for its time-outs, which is unsafe with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  BodySink sink{&response.body, request.maxBody, request.stopAfterMaxBody};
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  if (timeout > absl::ZeroDuration()) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, absl::ToInt64Milliseconds(timeout))));
  }

  if (request.freshConnection) {
    // The first option refuses a kept connection; the second keeps this one from being left for
    // later requests.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  }

  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Without this curl would wait for a body that a HEAD answer does not have.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    // An explicit size lets the body hold NUL bytes. curl does not copy the data, so request.body
    // must stay unchanged until the exchange ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    // Other methods are sent like a POST, body included, with just the method word replaced.
    if (request.method != "POST") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }

  if (request.basicAuth) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERNAME, request.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, request.password.c_str());
  }

  // curl would add a form Content-Type and "Expect: 100-continue" on its
  // own; the caller's headers are the only ones it should send.
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, absl::StrCat(name, ": ", value).c_str());
  }
  if (!hasHeader(request.headers, "Content-Type")) {
    // A name with nothing after the colon tells curl to leave out its own header.
    headers = curl_slist_append(headers, "Content-Type:");
  }
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  CURLcode rc = curl_easy_perform(curl);
  // curl reads the list during the exchange, so it can be freed only now.
  curl_slist_free_all(headers);
  // A stop at the body limit counts as success; the status line arrived before the body did.
  if (rc == CURLE_WRITE_ERROR && sink.stopped) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    std::string detail = curlDetail(errbuf, rc, request.url);
    std::string text =
        absl::StrCat(methodName(request.method), " \"", redactUrl(request.url), "\": ", detail);
    Status failure = rc == CURLE_OPERATION_TIMEDOUT ? absl::DeadlineExceededError(text)
                                                    : absl::UnavailableError(text);
    // curl counts the request's bytes once they are written; a time-out
    // during the connect leaves the count at 0.
    long requestBytes = 0;
    curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &requestBytes);
    if (requestBytes > 0 && !failsBeforeSending(rc)) {
      failure.SetPayload(kRequestSentPayload, absl::Cord("1"));
    }
    return failure;
  }
  // curl writes through a pointer to long, so an int here would be overrun where long is wider.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace lw
