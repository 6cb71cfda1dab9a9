#include "core/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <list>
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

// Bytes read while a connection waits for its next request; the buffer
// grows when the request needs more.
constexpr size_t kFirstRead = 1024;
// Failed accepts wait before the next try, doubling from the first pause
// up to the last, so a lack of descriptors cannot spin the I/O thread.
constexpr auto kAcceptPauseFirst = std::chrono::milliseconds(5);
constexpr auto kAcceptPauseMax = std::chrono::seconds(1);
constexpr absl::Duration kAcceptLogInterval = absl::Seconds(10);

// Answer to a connection that finds every slot taken by a request under way;
// written before anything is read, then the connection closes.
constexpr std::string_view kFullAnswer =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Retry-After: 1\r\n"
    "Connection: close\r\n"
    "Content-Length: 24\r\n\r\n"
    "503 Service Unavailable\n";

std::chrono::steady_clock::duration toChrono(absl::Duration d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(absl::ToChronoNanoseconds(d));
}

class Session;

}  // namespace

struct HttpServer::Impl {
  Impl(HttpHandler h, ServerOptions o)
      : handler(std::move(h)),
        options(o),
        maxConnections(o.maxConnections ? o.maxConnections : defaultMaxConnections(0)),
        acceptor(ioc),
        acceptPause(ioc),
        pool(o.handlerThreads) {}

  void accept();
  void onAcceptError(error_code ec);
  void refuse(tcp::socket socket);
  void stopOnIoThread();

  // A session waits for the first byte of a request from markIdle until
  // markBusy; the one waiting longest is shed first.
  void markIdle(Session* s);
  void markBusy(Session* s);
  bool shedOldestIdle();

  HttpHandler handler;
  ServerOptions options;
  const size_t maxConnections;
  asio::io_context ioc{1};
  tcp::acceptor acceptor;
  asio::steady_timer acceptPause;
  std::chrono::steady_clock::duration nextPause{};
  ThrottledLog acceptLog{kAcceptLogInterval};
  asio::thread_pool pool;
  // Requests handed to the pool and not yet answered; written on the I/O
  // thread and the handler threads.
  std::atomic<size_t> inHandlers{0};
  // Touched only on the I/O thread.
  std::unordered_set<Session*> sessions;
  std::list<Session*> idle;  // oldest first
  std::atomic<size_t> idleCount{0};  // idle.size(), for other threads
  bool stopping = false;
  // Sessions counted against maxConnections (shed ones drop out at once).
  std::atomic<size_t> open{0};
  std::atomic<int> boundPort{0};
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer::Impl& server)
      : stream_(std::move(socket)), server_(server) {}

  void start() {
    server_.sessions.insert(this);
    ++server_.open;
    error_code ec;
    auto endpoint = stream_.socket().remote_endpoint(ec);
    if (!ec) remoteAddr_ = absl::StrCat(endpoint.address().to_string(), ":", endpoint.port());
    awaitRequest();
  }

  ~Session() {
    server_.markBusy(this);
    server_.sessions.erase(this);
    if (counted_) --server_.open;
  }

  // Called when the server stops: an idle connection closes now, a busy one
  // after its answer is written.
  void stop() {
    if (!busy_) closeSocket();
  }

  // Makes room for a newer connection: this one closes and stops counting.
  void shed() {
    if (counted_) --server_.open;
    counted_ = false;
    closeSocket();
  }

  // Where this session stands in the server's idle list, if it is there.
  std::optional<std::list<Session*>::iterator> idlePos;

 private:
  void closeSocket() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  // Waits for the first byte of the next request; only then does the
  // request time-out start. Until then the connection counts as idle.
  void awaitRequest() {
    if (server_.stopping) return closeSocket();
    if (buffer_.size() > 0) return readHeader();  // a pipelined request
    buffer_.shrink_to_fit();  // an idle connection holds no large buffer
    server_.markIdle(this);
    stream_.expires_after(toChrono(server_.options.idleTimeout));
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              self->server_.markBusy(self.get());
                              if (ec) return self->closeSocket();
                              self->buffer_.commit(n);
                              self->readHeader();
                            });
  }

  void readHeader() {
    if (server_.stopping) return closeSocket();
    parser_.emplace();
    parser_->body_limit(server_.options.bodyLimit);
    parser_->header_limit(static_cast<uint32_t>(server_.options.headerLimit));
    stream_.expires_after(toChrono(server_.options.requestTimeout));
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, size_t) {
                              self->onHeader(ec);
                            });
  }

  void onHeader(error_code ec) {
    if (ec) return onReadError(ec);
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
    if (status == 503) w.setHeader("Retry-After", "1");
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
    // Every handler thread busy and the queue behind them full: a quick
    // refusal serves the client better than a wait of unknown length.
    size_t limit = static_cast<size_t>(server_.options.handlerThreads) +
                   server_.options.maxQueuedRequests;
    if (server_.inHandlers.load() >= limit) return replyAndClose(503, "Service Unavailable");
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
    ++server_.inHandlers;
    auto guard = asio::make_work_guard(server_.ioc);
    asio::post(server_.pool, [self = shared_from_this(), r = std::move(r), keepAlive, head,
                              version, guard = std::move(guard)]() mutable {
      HttpResponse w;
      try {
        self->server_.handler(r, w);
      } catch (const std::exception& e) {
        logf("http: handler failed: %s", logSafe(e.what()));
        w = HttpResponse{};
        w.status = 500;
        w.setHeader("X-Content-Type-Options", "nosniff");
      }
      --self->server_.inHandlers;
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
    stream_.expires_after(toChrono(server_.options.requestTimeout));
    http::async_write(stream_, *res, [self = shared_from_this(), res](error_code ec, size_t) {
      self->busy_ = false;
      if (ec || !res->keep_alive()) return self->closeSocket();
      self->awaitRequest();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpServer::Impl& server_;
  std::string remoteAddr_;
  bool busy_ = false;
  bool counted_ = true;
};

}  // namespace

size_t defaultMaxConnections(size_t reserved) {
  rlimit limit{};
  size_t files = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    files = static_cast<size_t>(limit.rlim_cur);
  }
  return std::max<size_t>(16, files > reserved ? files - reserved : 0);
}

void HttpServer::Impl::markIdle(Session* s) {
  if (s->idlePos) return;
  s->idlePos = idle.insert(idle.end(), s);
  idleCount = idle.size();
}

void HttpServer::Impl::markBusy(Session* s) {
  if (!s->idlePos) return;
  idle.erase(*s->idlePos);
  s->idlePos.reset();
  idleCount = idle.size();
}

bool HttpServer::Impl::shedOldestIdle() {
  if (idle.empty()) return false;
  Session* oldest = idle.front();
  markBusy(oldest);
  oldest->shed();
  return true;
}

void HttpServer::Impl::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (stopping || ec == asio::error::operation_aborted) return;
    if (ec) return onAcceptError(ec);
    nextPause = {};
    socket.set_option(tcp::no_delay(true), ec);
    if (open.load() >= maxConnections && !shedOldestIdle()) {
      refuse(std::move(socket));
    } else {
      std::make_shared<Session>(std::move(socket), *this)->start();
    }
    accept();
  });
}

void HttpServer::Impl::onAcceptError(error_code ec) {
  // Out of descriptors (or a like failure of the moment): an idle
  // connection gives its descriptor to whoever waits in the backlog; with
  // none to give, the next try waits a little, so the loop neither spins
  // nor floods the log.
  acceptLog.log(absl::StrCat("http: accept: ", ec.message()));
  // The shed connection's descriptor is free at once: the next accept
  // takes it, so a backlog drains at full speed while idle connections
  // are there to give way.
  if (shedOldestIdle()) return accept();
  nextPause = nextPause == std::chrono::steady_clock::duration{}
                  ? std::chrono::steady_clock::duration(kAcceptPauseFirst)
                  : std::min<std::chrono::steady_clock::duration>(nextPause * 2, kAcceptPauseMax);
  acceptPause.expires_after(nextPause);
  acceptPause.async_wait([this](error_code ec) {
    if (ec || stopping) return;
    accept();
  });
}

void HttpServer::Impl::refuse(tcp::socket socket) {
  auto s = std::make_shared<tcp::socket>(std::move(socket));
  asio::async_write(*s, asio::buffer(kFullAnswer.data(), kFullAnswer.size()),
                    [s](error_code, size_t) {
                      error_code ignored;
                      s->shutdown(tcp::socket::shutdown_both, ignored);
                      s->close(ignored);
                    });
}

void HttpServer::Impl::stopOnIoThread() {
  if (stopping) return;
  stopping = true;
  error_code ec;
  acceptor.close(ec);
  acceptPause.cancel();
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

size_t HttpServer::openConnections() const { return impl_->open.load(); }

size_t HttpServer::idleConnections() const { return impl_->idleCount.load(); }

size_t HttpServer::requestsInHandlers() const { return impl_->inHandlers.load(); }

Status HttpServer::run() {
  impl_->accept();
  impl_->ioc.run();
  return absl::OkStatus();
}

void HttpServer::shutdown() {
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->stopOnIoThread(); });
}

}  // namespace lw
