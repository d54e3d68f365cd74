// A TCP proxy on 127.0.0.1 in front of a local server that changes one text in the first reply of
// each connection (its Content-Length adjusted), so a test can hand a browser a page with a line
// of its own, for example one that puts a token where the page keeps it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tunnelsmith::testing {

class RewritingProxy {
 public:
  // Replaces the first `from` in the body of each connection's first reply by `to`.
  RewritingProxy(uint16_t target_port, std::string from, std::string to);
  ~RewritingProxy();
  RewritingProxy(const RewritingProxy&) = delete;
  RewritingProxy& operator=(const RewritingProxy&) = delete;

  uint16_t port() const { return port_; }

 private:
  void Accept();
  void Pump(int client);

  const uint16_t target_;
  const std::string from_;
  const std::string to_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::thread> pumps_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace tunnelsmith::testing
