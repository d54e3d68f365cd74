/*
 * Relays each connection made to its own loopback port to the target server and counts how often
 * the needle passes from client to server. The constructor binds and starts the accept thread,
 * which starts one pump thread per client; a pump moves bytes both ways until either side ends.
 * The pumps share only the atomic count and the stop flag, and the mutex guards the list of
 * threads.
 */
#include "tests/support/counting_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/http_client.h"

namespace tunnelsmith::testing {
namespace {

// Moves one chunk of at most 16384 bytes. False means that either side ended or failed, and Pump
// then closes both connections.
bool Forward(int from, int to, std::string* seen) {
  char buffer[16384];
  const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  if (seen != nullptr) seen->append(buffer, static_cast<size_t>(n));
  for (ssize_t sent = 0; sent < n;) {
    const ssize_t m = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
    if (m <= 0) return false;
    sent += m;
  }
  return true;
}

}  // namespace

CountingProxy::CountingProxy(uint16_t target_port, std::string needle)
    : target_(target_port), needle_(std::move(needle)) {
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
  // The bind asked for port 0, so the number the kernel picked is known only from getsockname.
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

// The order matters: the flag is set before shutdown wakes accept4, so Accept returns instead of
// retrying, and once it is joined no pump can be added while the list is walked. Pumps never take
// mu_, so joining them under the lock cannot deadlock.
CountingProxy::~CountingProxy() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::lock_guard lock(mu_);
  for (std::thread& t : pumps_) t.join();
}

void CountingProxy::Accept() {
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

void CountingProxy::Pump(int client) {
  const int server = ConnectLoopback(target_);
  std::string upstream;  // what the client sent and has not been searched to its end yet
  while (server >= 0 && !stopping_) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    // The 100 ms limit lets an idle pump notice stopping_.
    if (::poll(fds, 2, 100) <= 0) continue;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (!Forward(client, server, &upstream)) break;
      // Counting comes before this thread relays any later answer, so a client that has its reply
      // finds the request bytes already passed on counted.
      for (size_t at; (at = upstream.find(needle_)) != std::string::npos;) {
        ++count_;
        upstream.erase(0, at + needle_.size());
      }
      // Keeps a tail as long as the needle, so one split over two reads is still found: with "GET
      // /a", a read ending in "GET" and a next one starting with " /a" count once.
      if (upstream.size() > needle_.size()) upstream.erase(0, upstream.size() - needle_.size());
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !Forward(server, client, nullptr)) {
      break;
    }
  }
  if (server >= 0) ::close(server);
  ::close(client);
}

}  // namespace tunnelsmith::testing
