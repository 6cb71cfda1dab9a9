// The HTTP/1.1 server: asynchronous I/O on one thread, so idle connections
// hold no thread, and handlers (which block on the database) on a bounded
// pool of their own.
#ifndef LARK_WIRE_CORE_SERVER_H_
#define LARK_WIRE_CORE_SERVER_H_

#include <functional>
#include <memory>
#include <string>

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
};

class HttpServer {
 public:
  HttpServer(HttpHandler handler, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; port "0" picks a free port.
  Status listen(const std::string& host, const std::string& port);
  int port() const;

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
