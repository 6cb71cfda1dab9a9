/*
 * Relays TCP connections with one accepting thread and one pump thread per connection. A pump
 * reads each side into a queue of chunks stamped with a due time and writes them to the other side
 * when due, which is how pause and latency work without losing bytes or their order. mu_ guards
 * the connection list, the threads, the trigger and the counters, while the pumps poll the atomic
 * flags at least about every 20 ms. Dropping only marks and shuts down the sockets; the pump that
 * owns them closes them.
 */
#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "gtest/gtest.h"
#include "support/loopback.h"

namespace lw::testing {
namespace {

// `host` must be a numeric IPv4 address: inet_pton looks up no names, so "localhost" gives -1. The
// caller owns the descriptor returned.
int connectTo(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// peer into an error; SIGPIPE would end the test process.
bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

TcpRelay::TcpRelay(std::string host, int port) : host_(std::move(host)), targetPort_(port) {
  listenFd_ = listenLoopback(&port_);
  if (listenFd_ < 0) {
    ADD_FAILURE() << "relay cannot listen: " << std::strerror(errno);
    return;
  }
  // Started in the body, when every member exists: mu_ and the lists the thread uses are declared
  // after acceptor_.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpRelay::~TcpRelay() {
  stopping_ = true;
  // The acceptor goes first, so no pump can be added after dropAll() and the swap below.
  if (acceptor_.joinable()) acceptor_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  dropAll();
  std::list<std::thread> pumps;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Joined outside the lock, because a leaving pump needs mu_ to take itself off open_; joining
    // under it would deadlock.
    pumps.swap(pumps_);
  }
  for (std::thread& t : pumps) t.join();
}

void TcpRelay::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int client = ::accept(listenFd_, nullptr, nullptr);
    if (client < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The kernel has already completed the connection, so the client sees a successful connect
      // followed by a close.
      if (down_) {
        ++refused_;
        ::close(client);
        changed_.notify_all();
        continue;
      }
    }
    int server = connectTo(host_, targetPort_);
    if (server < 0) {
      ::close(client);
      continue;
    }
    Pipe pipe{client, server};
    std::lock_guard<std::mutex> lock(mu_);
    open_.push_back(pipe);
    // The pump gets a copy of the pipe, but both copies share the `dropped` flag, so dropAll()
    // reaches it through open_.
    pumps_.emplace_back([this, pipe] { pump(pipe); });
  }
}

bool TcpRelay::fires(const std::string& chunk, bool* forwardFirst) {
  std::lock_guard<std::mutex> lock(mu_);
  // An empty trigger means none is armed; find("") would match every chunk. The text must lie
  // within a single chunk.
  if (trigger_.empty() || chunk.find(trigger_) == std::string::npos) return false;
  // Fires once: the first connection to send the text disarms it for all the others.
  trigger_.clear();
  *forwardFirst = triggerForwards_;
  return true;
}

void TcpRelay::pump(Pipe pipe) {
  Direction up{.from = pipe.client, .to = pipe.server, .fromClient = true};
  Direction down{.from = pipe.server, .to = pipe.client};
  while (!stopping_ && !*pipe.dropped) {
    if (!deliver(up, pipe) || !deliver(down, pipe)) break;
    // A side that closed closes the pipe once what it sent is through.
    if ((up.ended && up.held.empty()) || (down.ended && down.held.empty())) break;
    pollfd fds[2];
    Direction* from[2];
    nfds_t watched = 0;
    for (Direction* d : {&up, &down}) {
      // A closed side is always ready, so polling it while its last chunks are held would make
      // this loop spin.
      if (d->ended) continue;
      fds[watched] = {d->from, POLLIN, 0};
      from[watched++] = d;
    }
    if (::poll(fds, watched, waitMs(up, down)) < 0 && errno != EINTR) break;
    const auto latency = std::chrono::milliseconds(latencyMs_.load());
    for (nfds_t i = 0; i < watched; ++i) {
      if (fds[i].revents != 0 && !readInto(*from[i], latency)) from[i]->ended = true;
    }
  }
  // Removal and closing share one lock with dropAll(), which therefore never shuts down a
  // descriptor number that has been closed and reused.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(open_.begin(), open_.end(),
                         [&](const Pipe& p) { return p.client == pipe.client; });
  if (it != open_.end()) open_.erase(it);
  ::close(pipe.client);
  ::close(pipe.server);
}

int TcpRelay::waitMs(const Direction& up, const Direction& down) const {
  const Clock::time_point now = Clock::now();
  Clock::time_point wake = now + std::chrono::milliseconds(20);
  // While paused, an overdue chunk must not count: it would make the wait 0 and keep the pump
  // spinning.
  if (!paused_) {
    for (const Direction* d : {&up, &down}) {
      if (!d->held.empty()) wake = std::min(wake, d->held.front().due);
    }
  }
  // Rounded up, so 1.2 ms left waits 2 ms and does not wake just short of the due time. The floor
  // of 0 matters because poll takes a negative time-out as endless.
  return static_cast<int>(
      std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wake - now).count()));
}

bool TcpRelay::readInto(Direction& d, Clock::duration latency) {
  char buf[16384];
  ssize_t n = ::recv(d.from, buf, sizeof buf, 0);
  if (n <= 0) return false;
  d.held.push_back({std::string(buf, static_cast<size_t>(n)), Clock::now() + latency});
  return true;
}

bool TcpRelay::deliver(Direction& d, const Pipe& pipe) {
  // Only the front chunk is tested, so order holds even if the latency was lowered in between.
  // With 30 ms, a chunk read at 100 ms goes out from 130 ms on.
  while (!d.held.empty() && !paused_ && Clock::now() >= d.held.front().due) {
    Held chunk = std::move(d.held.front());
    d.held.pop_front();
    bool forwardFirst = false;
    // The trigger is tested on delivery, not on arrival, so earlier chunks have already gone to
    // the server and a pause delays the firing too.
    if (d.fromClient && fires(chunk.bytes, &forwardFirst)) {
      fire(pipe, chunk.bytes, forwardFirst);
      return false;
    }
    if (!writeAll(d.to, chunk.bytes.data(), chunk.bytes.size())) return false;
  }
  return true;
}

void TcpRelay::fire(const Pipe& pipe, const std::string& chunk, bool forwardFirst) {
  if (forwardFirst) {
    // The server gets the bytes and an orderly end after them; its answer
    // is read and dropped, so no reset can overtake them.
    (void)writeAll(pipe.server, chunk.data(), chunk.size());
    ::shutdown(pipe.client, SHUT_RDWR);
    ::shutdown(pipe.server, SHUT_WR);
    char buf[16384];
    // Ends when the server closes its side; the limit keeps one that stays open from holding the
    // pump forever.
    auto until = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < until) {
      pollfd p{pipe.server, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      if (::recv(pipe.server, buf, sizeof buf, 0) <= 0) break;
    }
  }
  dropAll();
  // Fired only once the drop is done: a connection made after this is not
  // caught by it.
  std::lock_guard<std::mutex> lock(mu_);
  triggered_ = true;
  changed_.notify_all();
}

void TcpRelay::dropAll() {
  std::lock_guard<std::mutex> lock(mu_);
  // The pumps see the flag or the shutdown, leave and close their sockets.
  for (const Pipe& p : open_) {
    *p.dropped = true;
    ::shutdown(p.client, SHUT_RDWR);
    ::shutdown(p.server, SHUT_RDWR);
  }
}

void TcpRelay::pause() { paused_ = true; }

void TcpRelay::resume() { paused_ = false; }

// Applies to chunks read from now on; those already held keep their due time.
void TcpRelay::setLatency(std::chrono::milliseconds latency) { latencyMs_ = latency.count(); }

void TcpRelay::cut() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set before the drop, so a client that reconnects at once is refused. The lock ends first
    // because dropAll() takes mu_ itself.
    down_ = true;
  }
  dropAll();
}

void TcpRelay::restore() {
  std::lock_guard<std::mutex> lock(mu_);
  down_ = false;
}

void TcpRelay::cutWhenClientSends(std::string text, bool forwardFirst) {
  std::lock_guard<std::mutex> lock(mu_);
  trigger_ = std::move(text);
  triggerForwards_ = forwardFirst;
  // Forgets an earlier firing, so that waitForTriggered() waits for this one.
  triggered_ = false;
}

size_t TcpRelay::refusedCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refused_;
}

// The count is never reset, not even by restore(): after 2 refusals, waiting for one more takes n
// = 3.
bool TcpRelay::waitForRefused(size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return refused_ >= n; });
}

bool TcpRelay::waitForTriggered(int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return triggered_; });
}

}  // namespace lw::testing
