// A TCP relay on 127.0.0.1 in front of a server (the test MariaDB), for
// fault tests: everything passes through until the test cuts it, at once or
// at the moment the client sends a given text (a statement, "COMMIT"); it
// can also hold the traffic (pause) or deliver it late (latency).
#ifndef LARK_WIRE_TESTS_SUPPORT_TCP_RELAY_H_
#define LARK_WIRE_TESTS_SUPPORT_TCP_RELAY_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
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

  // While paused, bytes in both directions are held, in order, and no
  // connection is closed; new connections are accepted and held as well.
  // resume() delivers what was held, in order.
  void pause();
  void resume();
  // Each chunk of bytes is delivered this long after it arrived, in order,
  // in both directions (0, the default: at once).
  void setLatency(std::chrono::milliseconds latency);

  // Connections closed at once while cut.
  size_t refusedCount() const;
  // Waits until refusedCount() >= n; false after `timeoutMs`.
  bool waitForRefused(size_t n, int timeoutMs) const;
  // Waits until a cutWhenClientSends trigger has fired and its connections
  // are dropped; false on time-out.
  bool waitForTriggered(int timeoutMs) const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Pipe {
    int client = -1;
    int server = -1;
    // Set by dropAll: the pump leaves at once, whatever it holds.
    std::shared_ptr<std::atomic<bool>> dropped = std::make_shared<std::atomic<bool>>(false);
  };
  // Bytes read from one side, waiting to be written to the other.
  struct Held {
    std::string bytes;
    Clock::time_point due;
  };
  struct Direction {
    int from = -1;
    int to = -1;
    bool fromClient = false;
    bool ended = false;  // `from` was closed: nothing more comes
    std::deque<Held> held;
  };
  void acceptLoop();
  void pump(Pipe pipe);
  // How long the pump may wait for bytes: until the next held chunk is
  // due, at most 20 ms (so a resume or a stop is seen soon).
  int waitMs(const Direction& up, const Direction& down) const;
  // Reads what `d.from` has ready into d.held; false when the read failed.
  bool readInto(Direction& d, Clock::duration latency);
  // Writes the due chunks of `d`, unless paused; false when the pipe must
  // close (a write failed, or the trigger fired).
  bool deliver(Direction& d, const Pipe& pipe);
  // Drops everything on the trigger's firing (see cutWhenClientSends).
  void fire(const Pipe& pipe, const std::string& chunk, bool forwardFirst);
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
  std::atomic<bool> paused_{false};
  std::atomic<int64_t> latencyMs_{0};
  std::string trigger_;
  bool triggerForwards_ = false;
  bool triggered_ = false;
  size_t refused_ = 0;
  std::vector<Pipe> open_;
  std::list<std::thread> pumps_;
};

}  // namespace lw::testing

#endif  // LARK_WIRE_TESTS_SUPPORT_TCP_RELAY_H_
