// The HTTP/1.1 server: asynchronous I/O on one thread, so idle connections
// hold no thread, and handlers (which block on the database) on a bounded
// pool of their own.
#ifndef LARK_WIRE_CORE_SERVER_H_
#define LARK_WIRE_CORE_SERVER_H_

#include <cstddef>
#include <cstdint>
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
  // accepted at the limit takes the place of, in this order: the one that
  // has waited longest without sending a byte since it was opened, the
  // request that has been arriving longest, a new connection whose request
  // waits unread, or the connection kept alive after an answer that has
  // been idle longest. Only when every connection's request is with a
  // handler is the newcomer answered 503 and closed.
  size_t maxConnections = 0;
  // Requests waiting for a free handler thread at most; a request beyond
  // that is answered 503 with Retry-After at once.
  size_t maxQueuedRequests = 1024;
  // Open connections from one address at most (an IPv6 address counts by
  // its /64 network); one beyond is answered 503 and closed. 0: no limit.
  size_t maxConnectionsPerAddress = 0;
  // Bytes held by requests still arriving (their unparsed bytes and the
  // body so far), all connections together. Over it, the requests that have
  // been arriving longest are dropped until it holds again. 0: no cap.
  size_t maxBufferedBytes = 32 << 20;
  // How long a connection may wait for the first byte of a request.
  absl::Duration idleTimeout = absl::Seconds(120);
  // How long the request line and headers may take once their first byte
  // has come; also the longest a body may pause.
  absl::Duration headerTimeout = absl::Seconds(10);
  // The slowest a body may arrive: each byte buys 1/rate seconds of time,
  // and no burst buys more than headerTimeout ahead.
  size_t bodyMinBytesPerSecond = 1024;
  // How long writing an answer may take.
  absl::Duration writeTimeout = absl::Seconds(60);
};

// What an open connection may cost besides its request's bytes (its
// session, parser and the kernel's socket buffers), for the default limit.
inline constexpr size_t kConnectionMemoryBytes = 64 << 10;

// The memory this process may use: the smaller of the machine's and its
// control group's limit; 0 when neither can be read.
uint64_t availableMemoryBytes();

// Connections that a quarter of `memoryBytes` holds at
// kConnectionMemoryBytes each; no bound (SIZE_MAX) when memoryBytes is 0.
size_t connectionsForMemory(uint64_t memoryBytes);

// Connections the soft open-file limit leaves room for once `reserved`
// descriptors are set aside (database pool, outbound HTTP, files, the
// listener), and no more than the available memory holds; at least 16.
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
  size_t idleConnections() const;      // waiting for the first byte of a request
  size_t arrivingRequests() const;     // whose request is still arriving
  size_t bufferedBytes() const;        // held by requests still arriving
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
