/*
 * Holds a loopback port by keeping its bound socket open; takeSocket() passes on ownership, so the
 * destructor closes the socket only if nobody took it.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gtest/gtest.h"

namespace lw::testing {

ReservedPort::ReservedPort() {
  fd_ = bindLoopback(&port_);
  if (fd_ < 0) ADD_FAILURE() << "cannot bind a loopback port: " << std::strerror(errno);
}

ReservedPort::~ReservedPort() {
  if (fd_ >= 0) ::close(fd_);
}

int ReservedPort::takeSocket() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

}  // namespace lw::testing
