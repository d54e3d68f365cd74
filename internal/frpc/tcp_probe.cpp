#include "internal/frpc/tcp_probe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "internal/base/strings.h"

namespace tunnelsmith::frpc {
namespace {

using base::ErrorKind;
using base::Fail;
using base::Status;
using Clock = std::chrono::steady_clock;

constexpr auto kPause = std::chrono::milliseconds(200);

// One connection attempt to `address`, finished or given up at `deadline`. Returns 0 or the errno
// value that ended it.
int ConnectOnce(const addrinfo& address, Clock::time_point deadline) {
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          address.ai_protocol);
  if (fd < 0) return errno;
  int error = 0;
  if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    error = errno;
    while (error == EINPROGRESS || error == EINTR) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        error = ETIMEDOUT;
        break;
      }
      pollfd connecting{.fd = fd, .events = POLLOUT, .revents = 0};
      int polled = ::poll(&connecting, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
      if (polled < 0 && errno != EINTR) {
        error = errno;
      } else if (polled > 0) {
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      }
    }
  }
  ::close(fd);
  return error;
}

}  // namespace

Status WaitUntilAccepting(const std::string& host, int64_t port,
                          std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  const std::string target = name.find(':') != std::string::npos
                                 ? fmt::format("[{}]:{}", name, port)
                                 : fmt::format("{}:{}", name, port);
  if (port < 1 || port > 65535) {
    return Fail(fmt::format("connect {}: invalid port", target), ErrorKind::kInvalid);
  }
  const std::string service = std::to_string(port);
  std::string lastError;
  while (true) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found); rc != 0) {
      std::string reason = rc == EAI_SYSTEM ? base::SystemMessage(errno) : gai_strerror(rc);
      base::LowerFirst(reason);
      lastError = fmt::format("lookup {}: {}", name, reason);
    } else {
      for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
        int error = ConnectOnce(*address, deadline);
        if (error == 0) {
          ::freeaddrinfo(found);
          return {};
        }
        // An attempt that the deadline cut short tells less than a refusal before it.
        if (error != ETIMEDOUT || lastError.empty()) {
          lastError = base::SystemError("connect " + target, error).message();
        }
      }
      ::freeaddrinfo(found);
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Fail(lastError, ErrorKind::kUnavailable);
    std::this_thread::sleep_for(std::min<Clock::duration>(left, kPause));
  }
}

}  // namespace tunnelsmith::frpc
