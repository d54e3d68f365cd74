#include "internal/base/error.h"

#include <cctype>
#include <cstring>

#include "internal/base/strings.h"

namespace tunnelsmith::base {

Error Wrap(std::string_view context, Error cause) {
  std::string message(context);
  message += ": ";
  message += cause.message();
  return WrapAs(std::move(message), std::move(cause));
}

Error WrapAs(std::string message, Error cause) {
  Error e(std::move(message), cause.kind());
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string SystemMessage(int errnum) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  std::string text = strerror_r(errnum, buffer, sizeof buffer);
  LowerFirst(text);
  return text;
}

Error SystemError(std::string_view what, int errnum) {
  ErrorKind kind = errnum == ENOENT ? ErrorKind::kNotFound : ErrorKind::kUnavailable;
  return Error(std::string(what) + ": " + SystemMessage(errnum), kind);
}

}  // namespace tunnelsmith::base
