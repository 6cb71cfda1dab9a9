// A plain TCP client for tests that must send exactly the bytes they choose.
#ifndef LARK_WIRE_TESTS_SUPPORT_RAW_CLIENT_H_
#define LARK_WIRE_TESTS_SUPPORT_RAW_CLIENT_H_

#include <string>

namespace lw::testing {

// Connects to 127.0.0.1:port (from the loopback address `from`), sends
// `bytes`, and reads until the peer closes or `timeoutMs` passes. Returns
// what was read ("" when nothing came).
std::string rawExchange(int port, const std::string& bytes, int timeoutMs = 3000,
                        const char* from = "127.0.0.1");

// One connection held open by a test: to stand idle, to send a request in
// pieces, or to watch the server close it.
class RawConnection {
 public:
  // Connects to 127.0.0.1:port from the loopback address `from`.
  explicit RawConnection(int port, const char* from = "127.0.0.1");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Reads until the peer closes or `timeoutMs` passes.
  std::string readAll(int timeoutMs = 3000);
  // True when the peer closed (or reset) the connection within `timeoutMs`
  // without sending anything first.
  bool closedByPeer(int timeoutMs);

 private:
  int fd_ = -1;
};

// Reads one HTTP response's status code from the start of `raw`, or 0.
int statusOf(const std::string& raw);

}  // namespace lw::testing

#endif  // LARK_WIRE_TESTS_SUPPORT_RAW_CLIENT_H_
