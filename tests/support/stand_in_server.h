// A TCP server on 127.0.0.1 for end-to-end tests that stands in for a peer: an application
// behind a public port, frp accepting without an application, a tarpit, Traefik's API, a
// webhook receiver. Runs on its own threads until the guard ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tunnelsmith::testing {

class StandInServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string head;  // the request line and header lines as received
    std::string body;  // read by Content-Length
  };
  struct Reply {
    int status = 200;
    std::string body{};
    std::string content_type = "application/json";
  };
  using Handler = std::function<Reply(const Request&)>;

  // Reads each request (one per connection) and answers with `handler`'s reply, then closes.
  static std::unique_ptr<StandInServer> Http(Handler handler);
  // The same on `address` (an IPv4 address of this machine, such as a test bridge's).
  static std::unique_ptr<StandInServer> Http(Handler handler, const std::string& address);
  // Accepts each connection and closes it at once without a byte.
  static std::unique_ptr<StandInServer> AcceptAndClose();
  // Accepts each connection and never answers (until the guard ends).
  static std::unique_ptr<StandInServer> Tarpit();

  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  uint16_t port() const { return port_; }
  // Every request received so far (Http only), in order.
  std::vector<Request> requests() const;
  // Connections accepted and still held (Http and Tarpit).
  size_t held() const;

 private:
  enum class Mode { kHttp, kClose, kTarpit };
  StandInServer(Mode mode, Handler handler, const std::string& address = "127.0.0.1");
  void Accept();
  void Serve(int fd);

  const Mode mode_;
  const Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<Request> requests_;     // guarded by mu_
  std::vector<int> held_;             // guarded by mu_: open client sockets
  std::vector<std::thread> workers_;  // guarded by mu_
  std::thread acceptor_;
};

// A TCP port on 127.0.0.1 where nothing listens (bound a moment ago, then closed).
uint16_t ClosedPort();

}  // namespace tunnelsmith::testing
