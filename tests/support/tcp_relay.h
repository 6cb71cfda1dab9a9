// A TCP relay on 127.0.0.1 in front of a server (the test MariaDB), for
// fault tests: everything passes through until the test cuts it, at once or
// at the moment the client sends a given text (a statement, "COMMIT").
#ifndef LARK_WIRE_TESTS_SUPPORT_TCP_RELAY_H_
#define LARK_WIRE_TESTS_SUPPORT_TCP_RELAY_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lw::testing {

class TcpRelay {
 public:
  // Listens on a loopback port of its own and relays each connection to
  // `host`:`port`. A relay that cannot listen fails the current test.
  TcpRelay(std::string host, int port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const { return port_; }

  // Drops every open connection and closes each new one at once until
  // restore(): the server is gone for the client.
  void cut();
  void restore();
  // Drops every open connection when the client next sends bytes holding
  // `text`; with `forwardFirst` those bytes reach the server before the
  // cut (so the server acts on them, but its answer is lost). New
  // connections are served again right after.
  void cutWhenClientSends(std::string text, bool forwardFirst);

  // Connections closed at once while cut.
  size_t refusedCount() const;
  // Waits until refusedCount() >= n; false after `timeoutMs`.
  bool waitForRefused(size_t n, int timeoutMs) const;
  // Waits until a cutWhenClientSends trigger has fired and its connections
  // are dropped; false on time-out.
  bool waitForTriggered(int timeoutMs) const;

 private:
  struct Pipe {
    int client = -1;
    int server = -1;
  };
  void acceptLoop();
  void pump(Pipe pipe);
  void dropAll();
  // True when `chunk` from the client fires the armed trigger.
  bool fires(const std::string& chunk, bool* forwardFirst);

  std::string host_;
  int targetPort_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool down_ = false;
  std::string trigger_;
  bool triggerForwards_ = false;
  bool triggered_ = false;
  size_t refused_ = 0;
  std::vector<Pipe> open_;
  std::list<std::thread> pumps_;
};

}  // namespace lw::testing

#endif  // LARK_WIRE_TESTS_SUPPORT_TCP_RELAY_H_
