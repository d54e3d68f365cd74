#include "internal/web/json_error.h"

#include <string_view>

namespace tunnelsmith::web {

std::string JsonErrorText(const std::exception& e) {
  std::string_view text = e.what();
  // "[json.exception.parse_error.101] parse error at ..."
  if (text.starts_with('[')) {
    if (const size_t end = text.find("] "); end != std::string_view::npos) {
      text.remove_prefix(end + 2);
    }
  }
  return std::string(text);
}

}  // namespace tunnelsmith::web
