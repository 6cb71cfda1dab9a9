#include "core/server.h"

#include <atomic>
#include <optional>
#include <thread>
#include <unordered_set>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/log.h"
#include "core/text.h"

namespace lw {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// A request has this long to arrive whole once its first byte came, and a
// kept-alive connection may stay idle this long.
constexpr auto kRequestReadTimeout = std::chrono::seconds(60);
constexpr auto kIdleTimeout = std::chrono::seconds(120);

class Session;

}  // namespace

struct HttpServer::Impl {
  Impl(HttpHandler h, ServerOptions o)
      : handler(std::move(h)), options(o), acceptor(ioc), pool(o.handlerThreads) {}

  void accept();
  void stopOnIoThread();

  HttpHandler handler;
  ServerOptions options;
  asio::io_context ioc{1};
  tcp::acceptor acceptor;
  asio::thread_pool pool;
  // Touched only on the I/O thread.
  std::unordered_set<Session*> sessions;
  bool stopping = false;
  std::atomic<int> boundPort{0};
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer::Impl& server)
      : stream_(std::move(socket)), server_(server) {}

  void start() {
    server_.sessions.insert(this);
    error_code ec;
    auto endpoint = stream_.socket().remote_endpoint(ec);
    if (!ec) remoteAddr_ = absl::StrCat(endpoint.address().to_string(), ":", endpoint.port());
    readHeader();
  }

  ~Session() { server_.sessions.erase(this); }

  // Called when the server stops: an idle connection closes now, a busy one
  // after its answer is written.
  void stop() {
    if (!busy_) closeSocket();
  }

 private:
  void closeSocket() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  void readHeader() {
    if (server_.stopping) return closeSocket();
    parser_.emplace();
    parser_->body_limit(server_.options.bodyLimit);
    parser_->header_limit(static_cast<uint32_t>(server_.options.headerLimit));
    stream_.expires_after(buffer_.size() ? kRequestReadTimeout : kIdleTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, size_t) {
                              self->onHeader(ec);
                            });
  }

  void onHeader(error_code ec) {
    if (ec) return onReadError(ec);
    stream_.expires_after(kRequestReadTimeout);
    auto& req = parser_->get();
    if (absl::EqualsIgnoreCase(std::string(req[http::field::expect]), "100-continue")) {
      // Clients that wait for this would otherwise stall before the body.
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, req.version());
      http::async_write(stream_, *cont, [self = shared_from_this(), cont](error_code ec, size_t) {
        if (ec) return self->closeSocket();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, size_t) { self->onBody(ec); });
  }

  void onReadError(error_code ec) {
    if (ec == http::error::body_limit) return replyAndClose(413, "Request Entity Too Large");
    if (ec == http::error::header_limit) return replyAndClose(431, "Request Header Fields Too Large");
    if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return replyAndClose(400, "Bad Request");
    }
    closeSocket();
  }

  void replyAndClose(int status, std::string_view text) {
    HttpResponse w;
    w.status = status;
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setHeader("X-Content-Type-Options", "nosniff");
    w.body = std::to_string(status) + " " + std::string(text) + "\n";
    write(std::move(w), false, false, 11);
  }

  void onBody(error_code ec) {
    if (ec) return onReadError(ec);
    auto req = parser_->release();
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    if (!splitRequestTarget(r.target, &r.path, &r.rawQuery)) {
      return replyAndClose(400, "Bad Request");
    }
    r.host = std::string(req[http::field::host]);
    r.remoteAddr = remoteAddr_;
    for (const auto& field : req) {
      r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    r.body = std::move(req.body());
    bool keepAlive = req.keep_alive();
    bool head = req.method() == http::verb::head;
    unsigned version = req.version();

    busy_ = true;
    stream_.expires_never();
    auto guard = asio::make_work_guard(server_.ioc);
    asio::post(server_.pool, [self = shared_from_this(), r = std::move(r), keepAlive, head,
                              version, guard = std::move(guard)]() mutable {
      HttpResponse w;
      try {
        self->server_.handler(r, w);
      } catch (const std::exception& e) {
        logf("http: handler failed: %s", e.what());
        w = HttpResponse{};
        w.status = 500;
        w.setHeader("X-Content-Type-Options", "nosniff");
      }
      // The reference moves back to the I/O thread, so the session is never
      // destroyed (and unregistered) on a handler thread.
      auto executor = self->stream_.get_executor();
      asio::post(executor, [self = std::move(self), w = std::move(w), keepAlive, head,
                            version]() mutable {
        self->write(std::move(w), keepAlive, head, version);
      });
    });
  }

  void write(HttpResponse w, bool keepAlive, bool head, unsigned version) {
    busy_ = true;
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version);
    res->result(static_cast<unsigned>(w.status));
    // Handlers may fill `headers` directly; this is the last point before
    // the wire, so the rule of setHeader holds here for every header.
    for (auto& [name, value] : w.headers) {
      if (validHeaderName(name)) res->insert(name, headerValueSafe(value));
    }
    res->body() = std::move(w.body);
    res->keep_alive(keepAlive && !server_.stopping);
    res->prepare_payload();
    if (head) res->body().clear();  // the length stays what a GET would send
    stream_.expires_after(kRequestReadTimeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](error_code ec, size_t) {
      self->busy_ = false;
      if (ec || !res->keep_alive()) return self->closeSocket();
      self->readHeader();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpServer::Impl& server_;
  std::string remoteAddr_;
  bool busy_ = false;
};

}  // namespace

void HttpServer::Impl::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      std::make_shared<Session>(std::move(socket), *this)->start();
    } else if (ec == asio::error::operation_aborted) {
      return;
    } else {
      // Running out of descriptors and the like pass; keep accepting.
      logf("http: accept: %s", ec.message());
    }
    accept();
  });
}

void HttpServer::Impl::stopOnIoThread() {
  if (stopping) return;
  stopping = true;
  error_code ec;
  acceptor.close(ec);
  // Copy: stopping a session may destroy it and change the set.
  std::vector<Session*> current(sessions.begin(), sessions.end());
  for (Session* s : current) {
    if (sessions.count(s)) s->stop();
  }
}

HttpServer::HttpServer(HttpHandler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

HttpServer::~HttpServer() {
  impl_->pool.join();
}

Status HttpServer::listen(const std::string& host, const std::string& port) {
  error_code ec;
  tcp::resolver resolver(impl_->ioc);
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return absl::UnavailableError(absl::StrCat("listen tcp ", host, ":", port, ": ", ec.message()));
  }
  tcp::endpoint endpoint = results.begin()->endpoint();
  auto fail = [&](std::string_view what) {
    return absl::UnavailableError(
        absl::StrCat("listen tcp ", host, ":", port, ": ", std::string(what), ": ", ec.message()));
  };
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  impl_->acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  impl_->boundPort = impl_->acceptor.local_endpoint(ec).port();
  return absl::OkStatus();
}

int HttpServer::port() const { return impl_->boundPort; }

Status HttpServer::run() {
  impl_->accept();
  impl_->ioc.run();
  return absl::OkStatus();
}

void HttpServer::shutdown() {
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->stopOnIoThread(); });
}

}  // namespace lw
