// A tiny blocking HTTP/1.1 server on 127.0.0.1 for tests: it records every
// request and answers with whatever the handler returns. Connections are
// kept alive, one thread each. Not a general server: bodies need a
// Content-Length, and chunked requests are not understood.
#ifndef LARK_WIRE_TESTS_SUPPORT_RECORDING_HTTP_SERVER_H_
#define LARK_WIRE_TESTS_SUPPORT_RECORDING_HTTP_SERVER_H_

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "core/http.h"
#include "support/loopback.h"

namespace lw::testing {

struct RecordedRequest {
  std::string method;
  std::string target;    // as sent, e.g. "/?query=SELECT%201"
  std::string path;      // target before "?"
  std::string rawQuery;  // target after "?", not decoded
  std::vector<Header> headers;
  std::string body;

  // First value of the header, matched without regard to case; "" if none.
  std::string header(std::string_view name) const;
};

struct ScriptedResponse {
  int status = 200;
  std::string body;
  std::vector<Header> headers;
  absl::Duration delay = absl::ZeroDuration();  // wait before answering
};

class RecordingHttpServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  // Listens at once on a loopback port of its own. Without a handler every
  // request gets 200 with an empty body. A server that cannot listen fails
  // the current test and refuses every connection.
  explicit RecordingHttpServer(Handler handler = nullptr);
  // Listens on the port `reserved` held until now.
  RecordingHttpServer(Handler handler, ReservedPort& reserved);
  ~RecordingHttpServer();
  RecordingHttpServer(const RecordingHttpServer&) = delete;
  RecordingHttpServer& operator=(const RecordingHttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"

  void setHandler(Handler handler);
  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const;
  void clearRequests();

  // Closes the listener and every connection; later requests are refused.
  void stop();

 private:
  void start(int listenFd);
  void acceptLoop();
  void serveConnection(int fd);
  ScriptedResponse handle(const RecordedRequest& request);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;  // guards everything below
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

}  // namespace lw::testing

#endif  // LARK_WIRE_TESTS_SUPPORT_RECORDING_HTTP_SERVER_H_
