#include "tests/support/stand_in_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/http_client.h"

namespace tunnelsmith::testing {
namespace {

void SendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Reads one request: its head, then as many body bytes as Content-Length says.
bool ReadRequest(int fd, StandInServer::Request& request) {
  std::string data;
  char buffer[4096];
  size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
  }
  request.head = data.substr(0, head_end);
  const size_t blank = request.head.find(' ');
  const size_t second = request.head.find(' ', blank + 1);
  request.method = request.head.substr(0, blank);
  request.target = request.head.substr(blank + 1, second - blank - 1);
  size_t length = 0;
  std::string lower;
  for (char c : request.head)
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    length = std::stoul(request.head.substr(at + 17));
  }
  request.body = data.substr(head_end + 4);
  while (request.body.size() < length) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    request.body.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

int Listen(uint16_t& port, const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    throw std::runtime_error("the stand-in server cannot listen on " + address);
  }
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("the stand-in server cannot listen");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

std::unique_ptr<StandInServer> StandInServer::Http(Handler handler) {
  return std::unique_ptr<StandInServer>(new StandInServer(Mode::kHttp, std::move(handler)));
}
std::unique_ptr<StandInServer> StandInServer::Http(Handler handler, const std::string& address) {
  return std::unique_ptr<StandInServer>(
      new StandInServer(Mode::kHttp, std::move(handler), address));
}
std::unique_ptr<StandInServer> StandInServer::AcceptAndClose() {
  return std::unique_ptr<StandInServer>(new StandInServer(Mode::kClose, nullptr));
}
std::unique_ptr<StandInServer> StandInServer::Tarpit() {
  return std::unique_ptr<StandInServer>(new StandInServer(Mode::kTarpit, nullptr));
}

StandInServer::StandInServer(Mode mode, Handler handler, const std::string& address)
    : mode_(mode), handler_(std::move(handler)) {
  listen_fd_ = Listen(port_, address);
  acceptor_ = std::thread([this] { Accept(); });
}

StandInServer::~StandInServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : held_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  std::lock_guard lock(mu_);
  for (int fd : held_) ::close(fd);
}

std::vector<StandInServer::Request> StandInServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t StandInServer::held() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

void StandInServer::Accept() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (mode_ == Mode::kClose) {
      ::close(fd);
      continue;
    }
    std::lock_guard lock(mu_);
    held_.push_back(fd);
    if (mode_ == Mode::kHttp) workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void StandInServer::Serve(int fd) {
  Request request;
  if (!ReadRequest(fd, request)) return;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }
  const Reply reply = handler_(request);
  std::string text =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + (reply.status < 300 ? "OK" : "Failed") +
      "\r\nContent-Type: " + reply.content_type +
      "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (request.method != "HEAD") text += reply.body;
  SendAll(fd, text);
  ::shutdown(fd, SHUT_WR);
}

uint16_t ClosedPort() { return FreePort(); }

}  // namespace tunnelsmith::testing
