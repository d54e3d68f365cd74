// A TCP proxy on 127.0.0.1 in front of a local server that counts how often a text passes from
// the clients to the server (for example a request line), so a test can see what a browser asked
// for without touching the server.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tunnelsmith::testing {

class CountingProxy {
 public:
  CountingProxy(uint16_t target_port, std::string needle);
  ~CountingProxy();
  CountingProxy(const CountingProxy&) = delete;
  CountingProxy& operator=(const CountingProxy&) = delete;

  uint16_t port() const { return port_; }
  // How often the needle went by so far.
  int count() const { return count_; }

 private:
  void Accept();
  void Pump(int client);

  const uint16_t target_;
  const std::string needle_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> count_{0};
  std::mutex mu_;
  std::vector<std::thread> pumps_;  // guarded by mu_
  std::thread acceptor_;
};

}  // namespace tunnelsmith::testing
