// A TCP port of 127.0.0.1 that a test holds: nothing else can take it, connections to it are
// refused until Listen(), and accepted (by the kernel's backlog) after it.
#pragma once

#include <cstdint>

namespace tunnelsmith::testing {

class HeldPort {
 public:
  // Binds a free port; throws when there is none.
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  int64_t number() const { return number_; }
  // From now on, connections are accepted.
  void Listen() const;

 private:
  int fd_ = -1;
  int64_t number_ = 0;
};

}  // namespace tunnelsmith::testing
