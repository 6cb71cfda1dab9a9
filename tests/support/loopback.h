// Loopback sockets for the test fixtures. Every fixture binds port 0 and
// reads the port back, so two test binaries never race for one port.
#ifndef LARK_WIRE_TESTS_SUPPORT_LOOPBACK_H_
#define LARK_WIRE_TESTS_SUPPORT_LOOPBACK_H_

namespace lw::testing {

// A TCP socket bound to 127.0.0.1 on a port the kernel picked, written to
// *port. Returns -1 (errno set) when the socket cannot be made or bound.
int bindLoopback(int* port);

// bindLoopback, then listen. Returns -1 on failure.
int listenLoopback(int* port);

// A loopback port held by a bound socket that does not listen: connecting
// to it is refused at once, and no other process can take the port while
// this object lives. A fixture that fails to bind fails the current test.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  int port() const { return port_; }
  // Hands the bound socket to the caller (who may listen on it); -1 when it
  // was taken before or binding failed.
  int takeSocket();

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace lw::testing

#endif  // LARK_WIRE_TESTS_SUPPORT_LOOPBACK_H_
