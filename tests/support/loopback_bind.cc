// The socket helpers, apart from the GoogleTest parts of loopback.cc: the
// Twilio stand-in links these too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/loopback.h"

namespace lw::testing {

int bindLoopback(int* port) {
  // Close-on-exec keeps child programs from inheriting the socket and holding the port.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // bind() lets the kernel replace port 0, and getsockname() then reads the chosen port back into
  // addr.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // close() may overwrite errno, which callers print as the reason.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

int listenLoopback(int* port) {
  int fd = bindLoopback(port);
  if (fd >= 0 && ::listen(fd, 64) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace lw::testing
