/*
 * Reserves a loopback port by binding a socket and keeping it open until the object ends;
 * listening is a separate step, so a test chooses when connections start to succeed.
 */
#include "tests/support/held_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tunnelsmith::testing {

HeldPort::HeldPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in address is 0, so bind picks a free one and getsockname reports it.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Read before close, which may overwrite errno.
    std::string reason = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot hold a port: " + reason);
  }
  number_ = ntohs(address.sin_port);
}

HeldPort::~HeldPort() { ::close(fd_); }

void HeldPort::Listen() const {
  if (::listen(fd_, 64) != 0)
    throw std::runtime_error("listen: " + std::string(std::strerror(errno)));
}

}  // namespace tunnelsmith::testing
