/*
 * A small blocking HTTP/1.1 client for tests, along with helpers for loopback ports.
 * HttpConnection sends raw bytes and parses replies out of a buffer that Fill tops up from the
 * socket; what lies beyond one reply stays there for the next Read, so a connection can be reused.
 * Failures surface as exceptions, except in ConnectLoopback, which returns -1.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace tunnelsmith::testing {

// Ignores case and returns the first match. A missing header and an empty one both give ""; Has
// tells them apart.
std::string HttpReply::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (::strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

bool HttpReply::Has(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (::strcasecmp(n.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

HttpConnection::HttpConnection(uint16_t port, const std::string& source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && !source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot bind to " + source + ": " + std::to_string(errno));
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("connect failed: " + std::to_string(err));
  }
  // A server that never answers fails the test instead of hanging it.
  timeval limit{30, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

HttpConnection::~HttpConnection() { ::close(fd_); }

void HttpConnection::Send(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("send failed");
    sent += static_cast<size_t>(n);
  }
}

// Adds one chunk to the buffer. False means the stream ended or broke; running into the receive
// timeout throws instead, so a silent server is not mistaken for a closed one.
bool HttpConnection::Fill() {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      throw std::runtime_error("no reply from the server within 30 s");
    }
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }
}

HttpReply HttpConnection::Read(bool head_request) {
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) throw std::runtime_error("connection ended before a reply header");
  }
  // Keeps the last header's own line break, so every line ends alike. In "HTTP/1.1 200 OK\r\nA:
  // b\r\n\r\n" the blank line is found at 21, head is 23 long, and the loop reads one line from 17
  // to 21 and stops at 23.
  std::string head = buffer_.substr(0, end + 2);
  buffer_.erase(0, end + 4);

  HttpReply reply;
  size_t line_end = head.find("\r\n");
  reply.status_line = head.substr(0, line_end);
  // Relies on "HTTP/1.1 " being 9 characters long, with the three digits of the status after it.
  reply.status = std::stoi(reply.status_line.substr(9, 3));
  for (size_t pos = line_end + 2; pos < head.size();) {
    size_t next = head.find("\r\n", pos);
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    size_t value = line.find_first_not_of(' ', colon + 1);
    reply.headers.emplace_back(line.substr(0, colon),
                               value == std::string::npos ? "" : line.substr(value));
    pos = next + 2;
  }
  // These replies end with their header even when it gives a Content-Length; waiting for a body
  // would run into the timeout. A 1xx reply is returned by itself, and the final one takes another
  // Read.
  bool bodiless =
      head_request || reply.status == 304 || reply.status == 204 || reply.status / 100 == 1;
  if (bodiless) return reply;
  if (reply.Has("Content-Length")) {
    size_t length = std::stoull(reply.Header("Content-Length"));
    while (buffer_.size() < length) {
      if (!Fill()) throw std::runtime_error("connection ended inside a reply body");
    }
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
  } else {
    // Without a length the body runs until the server closes, so the connection cannot serve
    // another reply.
    while (Fill()) {
    }
    reply.body = std::move(buffer_);
    buffer_.clear();
  }
  return reply;
}

// Discards what still arrives and returns once the connection has ended. It never returns false:
// if the server stays silent with the connection open, Fill throws.
bool HttpConnection::Closed() {
  while (Fill()) {
  }
  return true;
}

// The port is released again before returning; HeldPort is for one that must stay taken.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The caller owns the returned descriptor and must close it. Failure is -1 because
// WaitForListening expects refusals and tries again.
int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Each probe is a real connection closed without a byte, and the server sees the one that
// succeeds.
void WaitForListening(uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (const int fd = ConnectLoopback(port); fd >= 0) {
      ::close(fd);
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("nothing listens on port " + std::to_string(port));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Pass head_request for a HEAD request, or Read waits for a body that never comes. The connection
// closes on return.
HttpReply Fetch(uint16_t port, const std::string& request, bool head_request) {
  HttpConnection c(port);
  c.Send(request);
  return c.Read(head_request);
}

// Each extra header must bring its own line break, as the final one here only makes the blank
// line: "/a" with "X: 1\r\n" and method GET gives "GET /a HTTP/1.1\r\nHost: t\r\nX: 1\r\n\r\n".
std::string Get(const std::string& target, const std::string& extra_headers,
                const std::string& method) {
  return method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + extra_headers + "\r\n";
}

}  // namespace tunnelsmith::testing
