// The HTTP/1.1 server: asynchronous I/O on one thread, so idle connections
// hold no thread, and handlers (which block on the database) on a bounded
// pool of their own.
#ifndef LARK_WIRE_CORE_SERVER_H_
#define LARK_WIRE_CORE_SERVER_H_

#include <functional>
#include <memory>
#include <string>

#include "absl/time/time.h"
#include "core/errors.h"
#include "core/http.h"

namespace lw {

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

struct ServerOptions {
  int handlerThreads = 24;
  // Largest request body read; larger bodies are answered 413.
  size_t bodyLimit = 1 << 20;
  // Largest request line plus headers; larger are answered 431.
  size_t headerLimit = 64 << 10;
  // Open connections at most (0: defaultMaxConnections(0)). A connection
  // accepted at the limit closes the one that has waited longest without
  // sending a byte of its next request; when every connection is in the
  // middle of a request, the newcomer is answered 503 and closed.
  size_t maxConnections = 0;
  // Requests waiting for a free handler thread at most; a request beyond
  // that is answered 503 with Retry-After at once.
  size_t maxQueuedRequests = 1024;
  // How long a connection may wait for the first byte of a request, and how
  // long a request may then take to arrive whole.
  absl::Duration idleTimeout = absl::Seconds(120);
  absl::Duration requestTimeout = absl::Seconds(60);
};

// Connections the soft open-file limit leaves room for once `reserved`
// descriptors are set aside (database pool, outbound HTTP, files, the
// listener); at least 16.
size_t defaultMaxConnections(size_t reserved);

class HttpServer {
 public:
  HttpServer(HttpHandler handler, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; port "0" picks a free port.
  Status listen(const std::string& host, const std::string& port);
  int port() const;
  // Connections open now (shed ones excluded), and requests handed to the
  // handler threads and not yet answered; for tests and reports.
  size_t openConnections() const;
  size_t idleConnections() const;  // waiting for the first byte of a request
  size_t requestsInHandlers() const;

  // Serves until shutdown() has drained every connection. Returns an error
  // when accepting fails for good.
  Status run();

  // Stops accepting, lets requests under way finish and closes idle
  // connections; run() then returns. Safe from any thread and from signal
  // handling code running on the server's own thread.
  void shutdown();

 struct Impl;  // defined in server.cc

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lw

#endif  // LARK_WIRE_CORE_SERVER_H_
