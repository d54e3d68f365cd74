#include "tests/support/rewriting_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

#include "tests/support/http_client.h"

namespace tunnelsmith::testing {
namespace {

bool SendAll(int to, const std::string& bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    const ssize_t m = ::send(to, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (m <= 0) return false;
    sent += static_cast<size_t>(m);
  }
  return true;
}

// Appends what `from` has to `into`; false at its end or on an error.
bool Receive(int from, std::string& into) {
  char buffer[16384];
  const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  into.append(buffer, static_cast<size_t>(n));
  return true;
}

}  // namespace

RewritingProxy::RewritingProxy(uint16_t target_port, std::string from, std::string to)
    : target_(target_port), from_(std::move(from)), to_(std::move(to)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("the proxy cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

RewritingProxy::~RewritingProxy() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::lock_guard lock(mu_);
  for (std::thread& t : pumps_) t.join();
}

void RewritingProxy::Accept() {
  for (;;) {
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    pumps_.emplace_back([this, client] { Pump(client); });
  }
}

void RewritingProxy::Pump(int client) {
  const int server = ConnectLoopback(target_);
  // The first reply is held until it is whole (its header and Content-Length bytes of body);
  // everything after it, and everything the client sends, passes unchanged.
  bool first = true;
  std::string held;
  while (server >= 0 && !stopping_) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(fds, 2, 100) <= 0) continue;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      std::string bytes;
      if (!Receive(client, bytes) || !SendAll(server, bytes)) break;
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    std::string bytes;
    if (!Receive(server, bytes)) break;
    if (!first) {
      if (!SendAll(client, bytes)) break;
      continue;
    }
    held += bytes;
    const size_t head_end = held.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    std::string head = held.substr(0, head_end + 4);
    std::smatch length;
    if (!std::regex_search(head, length, std::regex("\r\nContent-Length: ([0-9]+)\r\n",
                                                    std::regex::icase))) {
      first = false;  // no length to keep right: passed as it is
      if (!SendAll(client, held)) break;
      continue;
    }
    const size_t size = std::stoul(length[1].str());
    if (held.size() < head.size() + size) continue;
    std::string body = held.substr(head.size(), size);
    const std::string rest = held.substr(head.size() + size);
    if (const size_t at = body.find(from_); at != std::string::npos) {
      body.replace(at, from_.size(), to_);
      head.replace(static_cast<size_t>(length.position(1)), length.length(1),
                   std::to_string(body.size()));
    }
    first = false;
    if (!SendAll(client, head + body + rest)) break;
  }
  if (server >= 0) ::close(server);
  ::close(client);
}

}  // namespace tunnelsmith::testing
