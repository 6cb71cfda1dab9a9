// Plain sockets for the listener benchmarks: connections from a chosen
// loopback address, and one HTTP/1.1 answer read off a keep-alive
// connection.
#ifndef LARK_WIRE_BENCH_RAW_HTTP_H_
#define LARK_WIRE_BENCH_RAW_HTTP_H_

#include <string>

namespace lw::bench {

// A TCP connection to 127.0.0.1:port from the loopback address `from`
// ("127.0.0.2"...), with TCP_NODELAY and a receive time-out of
// `recvTimeoutMs`; -1 when it cannot be made.
int connectFrom(int port, const std::string& from, int recvTimeoutMs = 10000);

bool sendAll(int fd, const std::string& bytes);

// Reads one answer off `fd` into `buffer` (which keeps what follows it);
// its status, or 0 when the connection failed, timed out or closed.
// *keepAlive says whether the connection may carry another request.
int readAnswer(int fd, std::string& buffer, bool* keepAlive);

// Whether the peer has closed (or reset) the connection; does not wait.
bool closedByPeer(int fd);

}  // namespace lw::bench

#endif  // LARK_WIRE_BENCH_RAW_HTTP_H_
