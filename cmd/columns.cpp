#include "cmd/columns.h"

#include "internal/base/utf8.h"

namespace tunnelsmith::cmd {

void AppendPadded(std::string& out, std::string_view text, size_t width) {
  size_t count = 0;
  for (size_t i = 0; i < text.size() && count < width; ++count) base::DecodeUtf8(text, i);
  out += text;
  out.append(width - count, ' ');
}

}  // namespace tunnelsmith::cmd
