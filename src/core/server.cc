#include "core/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <limits>
#include <list>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "core/log.h"
#include "core/request_body.h"
#include "core/text.h"

namespace lw {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Reads take what the socket holds, at least the first and at most the
// last; nothing is held for a connection while it waits for bytes.
constexpr size_t kMinRead = 512;
constexpr size_t kMaxRead = 64 << 10;
// Failed accepts wait before the next try, doubling from the first pause
// up to the last, so a lack of descriptors cannot spin the I/O thread.
constexpr auto kAcceptPauseFirst = std::chrono::milliseconds(5);
constexpr auto kAcceptPauseMax = std::chrono::seconds(1);
constexpr absl::Duration kFloodLogInterval = absl::Seconds(10);

// Answer to a connection that finds no place (every slot taken by a request
// with a handler, or its address at its limit); written before anything is
// read, then the connection closes.
constexpr std::string_view kFullAnswer =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Retry-After: 1\r\n"
    "Connection: close\r\n"
    "Content-Length: 24\r\n\r\n"
    "503 Service Unavailable\n";

Clock::duration toChrono(absl::Duration d) {
  return std::chrono::duration_cast<Clock::duration>(absl::ToChronoNanoseconds(d));
}

// The key connections are counted under for the per-address limit: an IPv4
// address (also when mapped into IPv6), or the /64 network of an IPv6 one,
// which one host usually holds whole.
std::string addressKey(const tcp::endpoint& endpoint) {
  asio::ip::address a = endpoint.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v4()) {
    auto bytes = a.to_v4().to_bytes();
    return std::string(bytes.begin(), bytes.end());
  }
  auto bytes = a.to_v6().to_bytes();
  return std::string(bytes.begin(), bytes.begin() + 8);
}

class Session;

// Where a session stands: waiting for a request, receiving one, or with
// its request in a handler or its answer on the way (never shed).
enum class Phase { kIdle, kArriving, kBusy };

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
  void admit(tcp::socket socket);
  void onAcceptError(error_code ec);
  void refuse(tcp::socket socket);
  void stopOnIoThread();

  // Sessions that may give way, each list oldest first: idle ones by when
  // they began to wait, arriving ones by when their request began. An idle
  // connection that has had a request answered waits in a list of its own.
  void place(Session* s, Phase phase);
  bool shedOldest(std::list<Session*>& from);
  bool shedOldestSilent();
  bool makeRoom();
  // Sheds the requests arriving longest while the bytes held are over the
  // cap.
  void holdBufferCap();

  HttpHandler handler;
  ServerOptions options;
  const size_t maxConnections;
  asio::io_context ioc{1};
  tcp::acceptor acceptor;
  asio::steady_timer acceptPause;
  Clock::duration nextPause{};
  ThrottledLog acceptLog{kFloodLogInterval};
  ThrottledLog perAddressLog{kFloodLogInterval};
  ThrottledLog shedLog{kFloodLogInterval};
  asio::thread_pool pool;
  // Requests handed to the pool and not yet answered; written on the I/O
  // thread and the handler threads.
  std::atomic<size_t> inHandlers{0};
  // Touched only on the I/O thread; the atomics are read by other threads.
  std::unordered_set<Session*> sessions;
  std::list<Session*> idle;      // no request answered yet
  std::list<Session*> keptIdle;  // kept alive after an answer
  std::list<Session*> arriving;
  std::atomic<size_t> idleCount{0};
  std::atomic<size_t> arrivingCount{0};
  std::unordered_map<std::string, size_t> perAddress;
  size_t buffered = 0;
  std::atomic<size_t> bufferedCount{0};  // buffered, for other threads
  bool stopping = false;
  // Sessions counted against maxConnections (shed ones drop out at once).
  std::atomic<size_t> open{0};
  std::atomic<int> boundPort{0};
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::string addressKey, HttpServer::Impl& server)
      : socket_(std::move(socket)),
        deadline_(socket_.get_executor()),
        addressKey_(std::move(addressKey)),
        server_(server) {}

  void start() {
    server_.sessions.insert(this);
    ++server_.open;
    ++server_.perAddress[addressKey_];
    error_code ec;
    socket_.non_blocking(true, ec);
    auto endpoint = socket_.remote_endpoint(ec);
    if (!ec) remoteAddr_ = absl::StrCat(endpoint.address().to_string(), ":", endpoint.port());
    awaitRequest();
  }

  ~Session() {
    server_.place(this, Phase::kBusy);
    server_.sessions.erase(this);
    release();
    uncount();
  }

  // Called when the server stops: a connection whose request is not with a
  // handler closes now, a busy one after its answer is written.
  void stop() {
    if (phase != Phase::kBusy) closeSocket();
  }

  // Gives its place to a newer connection or its bytes to other requests:
  // this connection closes and stops counting at once.
  void shed() {
    server_.place(this, Phase::kBusy);
    release();
    uncount();
    closeSocket();
  }

  bool counted() const { return counted_; }

  // Whether bytes this connection sent wait unread: a request has come,
  // though its session has not read it yet.
  bool bytesWaiting() {
    error_code ec;
    return socket_.available(ec) > 0 && !ec;
  }

  // The server's bookkeeping: the phase (none of the lists until the
  // session starts), the list it waits in and its place there, and whether
  // a request of this connection has come whole.
  Phase phase = Phase::kBusy;
  std::list<Session*>* list = nullptr;
  std::list<Session*>::iterator listPos;
  bool hadRequest = false;

 private:
  void uncount() {
    if (!counted_) return;
    counted_ = false;
    --server_.open;
    auto it = server_.perAddress.find(addressKey_);
    if (it != server_.perAddress.end() && --it->second == 0) server_.perAddress.erase(it);
  }

  void closeSocket() {
    error_code ec;
    deadline_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  // Closes the connection when `at` passes first. Each call replaces the
  // one before; a wait that ended just before the call finds the new
  // deadline still ahead and leaves the connection be.
  void setDeadline(Clock::time_point at) {
    deadline_.expires_at(at);
    deadline_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec && self->deadline_.expiry() <= Clock::now()) self->closeSocket();
    });
  }

  void clearDeadline() { setDeadline(Clock::time_point::max()); }

  // ---- Reading ------------------------------------------------------------

  // Waits for the first byte of the next request; until then the
  // connection is idle and holds no buffer.
  void awaitRequest() {
    if (server_.stopping) return closeSocket();
    parser_.reset();
    if (buffer_.size() > 0) return beginRequest();  // a pipelined request
    buffer_.shrink_to_fit();
    server_.place(this, Phase::kIdle);
    setDeadline(Clock::now() + toChrono(server_.options.idleTimeout));
    waitForBytes();
  }

  void beginRequest() {
    server_.place(this, Phase::kArriving);
    parser_.emplace();
    parser_->body_limit(server_.options.bodyLimit);
    parser_->header_limit(static_cast<uint32_t>(server_.options.headerLimit));
    headerDone_ = false;
    setDeadline(Clock::now() + toChrono(server_.options.headerTimeout));
    if (!feed()) return;
    afterFeed(0);
  }

  void waitForBytes() {
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](error_code ec) { self->onReadable(ec); });
  }

  void onReadable(error_code ec) {
    if (ec || !socket_.is_open()) return closeSocket();
    error_code availableError;
    size_t want = std::clamp(socket_.available(availableError), kMinRead, kMaxRead);
    size_t n = socket_.read_some(buffer_.prepare(want), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return waitForBytes();
    if (ec) return closeSocket();  // the peer closed or reset; nothing to answer
    buffer_.commit(n);
    if (phase == Phase::kIdle) return beginRequest();
    if (!feed()) return;
    afterFeed(n);
  }

  // Hands the buffered bytes to the parser. False when the request failed
  // (it is answered or closed).
  bool feed() {
    while (buffer_.size() > 0 && !parser_->is_done()) {
      error_code ec;
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) {
        onReadError(ec);
        return false;
      }
      if (!headerDone_ && parser_->is_header_done()) {
        headerDone_ = true;
        onHeader();
      }
      if (used == 0) break;
    }
    return true;
  }

  // After the parser took what came: the request goes to a handler when
  // whole; otherwise its bytes are counted and the deadline moves on.
  void afterFeed(size_t bytesRead) {
    if (parser_->is_done()) return onRequest();
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    charge();
    server_.holdBufferCap();
    if (!counted_) return;  // this request was the one to give way
    if (headerDone_) extendBodyDeadline(bytesRead);
    if (!awaitingContinue_) waitForBytes();
  }

  // A body has until its deadline, which starts headerTimeout after the
  // header and moves 1/rate seconds later for each byte, but never beyond
  // headerTimeout from now: a slow trickle falls behind, and a burst
  // cannot buy a long pause.
  void extendBodyDeadline(size_t bytes) {
    const auto now = Clock::now();
    const auto pause = toChrono(server_.options.headerTimeout);
    const double rate = static_cast<double>(std::max<size_t>(1, server_.options.bodyMinBytesPerSecond));
    bodyDeadline_ += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / rate));
    bodyDeadline_ = std::min(bodyDeadline_, now + pause);
    setDeadline(bodyDeadline_);
  }

  // Starts the body's deadline, and answers "Expect: 100-continue" before
  // the body comes.
  void onHeader() {
    bodyDeadline_ = Clock::now() + toChrono(server_.options.headerTimeout);
    auto& req = parser_->get();
    // A client that sends its body without waiting needs no go-ahead.
    if (parser_->is_done() || buffer_.size() > 0 ||
        !absl::EqualsIgnoreCase(std::string(req[http::field::expect]), "100-continue")) {
      return;
    }
    // Clients that wait for this would otherwise stall before the body.
    awaitingContinue_ = true;
    auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                   req.version());
    http::async_write(socket_, *cont, [self = shared_from_this(), cont](error_code ec, size_t) {
      self->awaitingContinue_ = false;
      if (ec) return self->closeSocket();
      if (self->counted_) self->waitForBytes();
    });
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

  // What this request holds: its unparsed bytes and its body so far.
  void charge() {
    size_t now = buffer_.capacity() + (parser_ ? parser_->get().body().capacity() : 0);
    server_.buffered += now;
    server_.buffered -= held_;
    server_.bufferedCount = server_.buffered;
    held_ = now;
  }

  void release() {
    server_.buffered -= held_;
    server_.bufferedCount = server_.buffered;
    held_ = 0;
  }

  // ---- Handling -----------------------------------------------------------

  void replyAndClose(int status, std::string_view text) {
    HttpResponse w;
    w.status = status;
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setHeader("X-Content-Type-Options", "nosniff");
    if (status == 503) w.setHeader("Retry-After", "1");
    w.body = std::to_string(status) + " " + std::string(text) + "\n";
    write(std::move(w), false, false, 11);
  }

  void onRequest() {
    hadRequest = true;
    auto req = parser_->release();
    parser_.reset();
    release();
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

    server_.place(this, Phase::kBusy);
    clearDeadline();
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
      auto executor = self->socket_.get_executor();
      asio::post(executor, [self = std::move(self), w = std::move(w), keepAlive, head,
                            version]() mutable {
        self->write(std::move(w), keepAlive, head, version);
      });
    });
  }

  void write(HttpResponse w, bool keepAlive, bool head, unsigned version) {
    server_.place(this, Phase::kBusy);
    release();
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
    setDeadline(Clock::now() + toChrono(server_.options.writeTimeout));
    http::async_write(socket_, *res, [self = shared_from_this(), res](error_code ec, size_t) {
      if (ec || !res->keep_alive()) return self->closeSocket();
      self->awaitRequest();
    });
  }

  tcp::socket socket_;
  asio::steady_timer deadline_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<GrowingStringBody>> parser_;
  const std::string addressKey_;
  HttpServer::Impl& server_;
  std::string remoteAddr_;
  Clock::time_point bodyDeadline_;
  size_t held_ = 0;
  bool headerDone_ = false;
  bool awaitingContinue_ = false;
  bool counted_ = true;
};

// The first number in `path` (a cgroup limit file, or /proc/meminfo's
// "MemTotal:" line in kB when `field` is given), in bytes; 0 when missing
// or "max".
uint64_t readMemoryLimit(const char* path, std::string_view field = {}, uint64_t unit = 1) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view text = line;
    if (!field.empty()) {
      if (!text.starts_with(field)) continue;
      text.remove_prefix(field.size());
    }
    text = trimSpace(text);
    text = text.substr(0, text.find(' '));
    uint64_t value = 0;
    if (!absl::SimpleAtoi(absl::string_view(text.data(), text.size()), &value)) return 0;
    return value > std::numeric_limits<uint64_t>::max() / unit ? 0 : value * unit;
  }
  return 0;
}

}  // namespace

uint64_t availableMemoryBytes() {
  uint64_t least = 0;
  for (uint64_t limit : {readMemoryLimit("/proc/meminfo", "MemTotal:", 1024),
                         readMemoryLimit("/sys/fs/cgroup/memory.max"),
                         readMemoryLimit("/sys/fs/cgroup/memory/memory.limit_in_bytes")}) {
    if (limit > 0 && (least == 0 || limit < least)) least = limit;
  }
  return least;
}

size_t connectionsForMemory(uint64_t memoryBytes) {
  if (memoryBytes == 0) return std::numeric_limits<size_t>::max();
  uint64_t n = memoryBytes / 4 / kConnectionMemoryBytes;
  return n > std::numeric_limits<size_t>::max() ? std::numeric_limits<size_t>::max()
                                                : static_cast<size_t>(n);
}

size_t defaultMaxConnections(size_t reserved) {
  rlimit limit{};
  size_t files = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    files = static_cast<size_t>(limit.rlim_cur);
  }
  size_t byFiles = files > reserved ? files - reserved : 0;
  return std::max<size_t>(16, std::min(byFiles, connectionsForMemory(availableMemoryBytes())));
}

void HttpServer::Impl::place(Session* s, Phase phase) {
  if (s->phase == phase) return;
  if (s->list != nullptr) s->list->erase(s->listPos);
  s->phase = phase;
  s->list = phase == Phase::kArriving ? &arriving
            : phase == Phase::kIdle   ? (s->hadRequest ? &keptIdle : &idle)
                                      : nullptr;
  if (s->list != nullptr) s->listPos = s->list->insert(s->list->end(), s);
  idleCount = idle.size() + keptIdle.size();
  arrivingCount = arriving.size();
}

bool HttpServer::Impl::shedOldest(std::list<Session*>& from) {
  if (from.empty()) return false;
  from.front()->shed();
  return true;
}

// The oldest connection that has sent nothing since it was opened. One
// whose first bytes wait unread is a request that has just come, not an
// idle connection (in a burst of accepts the I/O thread may not have read
// it yet): it is passed over. A few are looked at, at most.
bool HttpServer::Impl::shedOldestSilent() {
  constexpr int kLookedAtMost = 32;
  int looked = 0;
  for (auto it = idle.begin(); it != idle.end() && looked < kLookedAtMost; ++it, ++looked) {
    if ((*it)->bytesWaiting()) continue;
    (*it)->shed();
    return true;
  }
  return false;
}

// First a connection that has not sent a byte since it was opened: its
// client has lost nothing. Then the request that has been arriving
// longest: a real client sends its request in moments, so the oldest is
// the likeliest to be one that never means to finish. Then a new
// connection whose request waits unread. Last a connection kept alive after
// an answer, the longest idle first: its client is one that finishes its
// requests, and would find its connection gone when it sends the next.
bool HttpServer::Impl::makeRoom() {
  if (shedOldestSilent()) return true;
  if (shedOldest(arriving)) {
    shedLog.log("http: a request still arriving was dropped to make room for a new connection "
                "(LARK_WIRE_MAX_CONNECTIONS)");
    return true;
  }
  return shedOldest(idle) || shedOldest(keptIdle);
}

void HttpServer::Impl::holdBufferCap() {
  if (options.maxBufferedBytes == 0) return;
  bool shed = false;
  while (buffered > options.maxBufferedBytes && shedOldest(arriving)) shed = true;
  if (shed) {
    shedLog.log("http: requests still arriving were dropped to keep the bytes they hold under "
                "LARK_WIRE_MAX_BUFFERED_REQUEST_BYTES");
  }
}

void HttpServer::Impl::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (stopping || ec == asio::error::operation_aborted) return;
    if (ec) return onAcceptError(ec);
    nextPause = {};
    admit(std::move(socket));
    accept();
  });
}

void HttpServer::Impl::admit(tcp::socket socket) {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return;  // gone already
  std::string key = addressKey(remote);
  if (options.maxConnectionsPerAddress > 0) {
    auto it = perAddress.find(key);
    if (it != perAddress.end() && it->second >= options.maxConnectionsPerAddress) {
      perAddressLog.log(
          "http: connections from one address over LARK_WIRE_MAX_CONNECTIONS_PER_ADDRESS "
          "answered 503");
      return refuse(std::move(socket));
    }
  }
  if (open.load() >= maxConnections && !makeRoom()) return refuse(std::move(socket));
  std::make_shared<Session>(std::move(socket), std::move(key), *this)->start();
}

void HttpServer::Impl::onAcceptError(error_code ec) {
  // Out of descriptors (or a like failure of the moment): a connection
  // that may give way gives its descriptor to whoever waits in the
  // backlog; with none to give, the next try waits a little, so the loop
  // neither spins nor floods the log.
  acceptLog.log(absl::StrCat("http: accept: ", ec.message()));
  // The shed connection's descriptor is free at once: the next accept
  // takes it, so a backlog drains at full speed while connections are
  // there to give way.
  if (makeRoom()) return accept();
  nextPause = nextPause == Clock::duration{}
                  ? Clock::duration(kAcceptPauseFirst)
                  : std::min<Clock::duration>(nextPause * 2, kAcceptPauseMax);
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

size_t HttpServer::arrivingRequests() const { return impl_->arrivingCount.load(); }

size_t HttpServer::bufferedBytes() const { return impl_->bufferedCount.load(); }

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
