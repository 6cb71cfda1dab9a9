/*
 * An HTTP server for tests that records each request it reads and answers with what a replaceable
 * handler returns. One thread accepts connections and starts a thread for each, which reads
 * requests, passes them to handle() and writes the responses until the peer closes or the server
 * stops. mu_ guards the handler, the recorded requests and the lists of connections and threads,
 * which the test's thread shares with them. stop() ends the accepting thread first and the
 * connection threads after it.
 */
#include "support/recording_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"

namespace lw::testing {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  // The sizes must match first, as std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

bool sendAll(int fd, std::string_view data) {
  // send() may take only part of the data, so the rest is offered again until none is left.
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one request from `fd`, with `buffer` holding bytes already read.
bool readRequest(int fd, std::string& buffer, RecordedRequest* out) {
  char chunk[8192];
  size_t end;
  // One recv() may bring half a head or several requests, so bytes collect in `buffer` until the
  // blank line is there.
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  // A view into `buffer`: all that is needed from it has to be copied out before the erase below.
  std::string_view head(buffer.data(), end);
  size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  size_t sp1 = requestLine.find(' ');
  size_t sp2 = requestLine.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
  out->method = std::string(requestLine.substr(0, sp1));
  out->target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  // "/a?b=1" gives the path "/a" and the raw query "b=1"; without a "?" the path is the whole
  // target.
  size_t q = out->target.find('?');
  out->path = out->target.substr(0, q);
  out->rawQuery = q == std::string::npos ? "" : out->target.substr(q + 1);
  size_t contentLength = 0;
  std::string_view rest =
      lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    Header h{std::string(trimBlanks(line.substr(0, colon))),
             std::string(trimBlanks(line.substr(colon + 1)))};
    // Without this header the length stays 0 and the body is taken as empty.
    if (equalFold(h.first, "Content-Length")) contentLength = std::strtoull(h.second.c_str(), nullptr, 10);
    out->headers.push_back(std::move(h));
  }
  // Drops the head and the four bytes of the blank line, so that the body starts at position 0.
  buffer.erase(0, end + 4);
  while (buffer.size() < contentLength) {
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  out->body = buffer.substr(0, contentLength);
  // Bytes past the body belong to the next request on this connection and stay for the next call.
  buffer.erase(0, contentLength);
  return true;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  // The first header of that name wins; a missing one and an empty one both give "".
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

RecordingHttpServer::RecordingHttpServer(Handler handler) : handler_(std::move(handler)) {
  start(listenLoopback(&port_));
}

RecordingHttpServer::RecordingHttpServer(Handler handler, ReservedPort& reserved)
    : handler_(std::move(handler)) {
  port_ = reserved.port();
  // Listens on the socket that already holds the port, so the port is never free for another
  // process in between.
  int fd = reserved.takeSocket();
  if (fd >= 0 && ::listen(fd, 64) != 0) {
    ::close(fd);
    fd = -1;
  }
  start(fd);
}

void RecordingHttpServer::start(int listenFd) {
  listenFd_ = listenFd;
  if (listenFd_ < 0) {
    ADD_FAILURE() << "recording server cannot listen: " << std::strerror(errno);
    return;
  }
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

RecordingHttpServer::~RecordingHttpServer() { stop(); }

std::string RecordingHttpServer::url() const { return absl::StrCat("http://127.0.0.1:", port_); }

void RecordingHttpServer::setHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  // A request already past the copy in handle() is still answered by the old handler.
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> RecordingHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t RecordingHttpServer::requestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

void RecordingHttpServer::clearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

void RecordingHttpServer::stop() {
  // Only the first call does the work, so the destructor may follow an explicit stop().
  if (stopping_.exchange(true)) return;
  // Once this thread has ended, nothing polls the listening socket or adds connections, so the
  // socket can be closed and the lists are final.
  if (acceptThread_.joinable()) acceptThread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Wakes threads blocked in recv(); each one closes its own descriptor.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock, because each takes mu_ as it ends and
    // would otherwise deadlock with this call.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

void RecordingHttpServer::acceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stopping_ even when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    connections_.push_back(fd);
    threads_.emplace_back([this, fd] { serveConnection(fd); });
  }
}

ScriptedResponse RecordingHttpServer::handle(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
    // Copied so that it runs without the lock: a handler may call requests() or setHandler(), and
    // a slow one does not hold up other connections. The request is recorded first, so the handler
    // finds it in the list.
    handler = handler_;
  }
  return handler ? handler(request) : ScriptedResponse{};
}

void RecordingHttpServer::serveConnection(int fd) {
  std::string buffer;
  RecordedRequest request;
  while (!stopping_.load() && readRequest(fd, buffer, &request)) {
    ScriptedResponse response = handle(request);
    if (response.delay > absl::ZeroDuration()) absl::SleepFor(response.delay);
    std::string out = absl::StrCat("HTTP/1.1 ", response.status, " ", reasonPhrase(response.status),
                                   "\r\nContent-Length: ", response.body.size(), "\r\n");
    for (const auto& [k, v] : response.headers) absl::StrAppend(&out, k, ": ", v, "\r\n");
    absl::StrAppend(&out, "\r\n", response.body);
    if (!sendAll(fd, out)) break;
    // readRequest() appends headers, so the old ones must go before the next request.
    request = RecordedRequest{};
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Removal and close share one lock, so stop() cannot shut down a descriptor number that has been
  // closed and reused.
  connections_.erase(std::find(connections_.begin(), connections_.end(), fd));
  ::close(fd);
}

}  // namespace lw::testing
