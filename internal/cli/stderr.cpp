#include "internal/cli/stderr.h"

#include <unistd.h>

#include <cerrno>

namespace tunnelsmith::cli {

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace tunnelsmith::cli
