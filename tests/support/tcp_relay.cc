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
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpRelay::~TcpRelay() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  dropAll();
  std::list<std::thread> pumps;
  {
    std::lock_guard<std::mutex> lock(mu_);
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
    pumps_.emplace_back([this, pipe] { pump(pipe); });
  }
}

bool TcpRelay::fires(const std::string& chunk, bool* forwardFirst) {
  std::lock_guard<std::mutex> lock(mu_);
  if (trigger_.empty() || chunk.find(trigger_) == std::string::npos) return false;
  trigger_.clear();
  *forwardFirst = triggerForwards_;
  return true;
}

void TcpRelay::pump(Pipe pipe) {
  char buf[16384];
  bool open = true;
  while (open && !stopping_) {
    pollfd fds[2] = {{pipe.client, POLLIN, 0}, {pipe.server, POLLIN, 0}};
    int ready = ::poll(fds, 2, 20);
    if (ready < 0) break;
    for (int i = 0; i < 2 && open; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      const int to = i == 0 ? pipe.server : pipe.client;
      bool forwardFirst = false;
      if (i == 0 && fires(std::string(buf, static_cast<size_t>(n)), &forwardFirst)) {
        if (forwardFirst) {
          // The server gets the bytes and an orderly end after them; its
          // answer is read and dropped, so no reset can overtake them.
          (void)writeAll(to, buf, static_cast<size_t>(n));
          ::shutdown(pipe.client, SHUT_RDWR);
          ::shutdown(pipe.server, SHUT_WR);
          auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (std::chrono::steady_clock::now() < until) {
            pollfd p{pipe.server, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            if (::recv(pipe.server, buf, sizeof buf, 0) <= 0) break;
          }
        }
        dropAll();
        {
          // Fired only once the drop is done: a connection made after this
          // is not caught by it.
          std::lock_guard<std::mutex> lock(mu_);
          triggered_ = true;
          changed_.notify_all();
        }
        open = false;
        break;
      }
      if (!writeAll(to, buf, static_cast<size_t>(n))) open = false;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(open_.begin(), open_.end(),
                         [&](const Pipe& p) { return p.client == pipe.client; });
  if (it != open_.end()) open_.erase(it);
  ::close(pipe.client);
  ::close(pipe.server);
}

void TcpRelay::dropAll() {
  std::lock_guard<std::mutex> lock(mu_);
  // The pumps see the shutdown, leave and close their sockets.
  for (const Pipe& p : open_) {
    ::shutdown(p.client, SHUT_RDWR);
    ::shutdown(p.server, SHUT_RDWR);
  }
}

void TcpRelay::cut() {
  {
    std::lock_guard<std::mutex> lock(mu_);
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
  triggered_ = false;
}

size_t TcpRelay::refusedCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refused_;
}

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
