// Errors are values: a rendered message, a small kind callers may branch on, and the wrapped
// cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tunnelsmith::base {

enum class ErrorKind {
  kOther,
  kNotFound,     // a looked-up record or file does not exist
  kInvalid,      // the caller's input was refused
  kConflict,     // the thing exists already or is taken
  kUnavailable,  // an outside program, file or peer could not be used
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther)
      : message_(std::move(message)), kind_(kind) {}

  // The whole text, causes included: "failed to allocate port: no free ports available".
  const std::string& message() const { return message_; }
  // The kind of this error; a wrapper inherits the kind of its cause.
  ErrorKind kind() const { return kind_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  bool IsNotFound() const { return kind_ == ErrorKind::kNotFound; }

 private:
  friend Error Wrap(std::string_view context, Error cause);
  friend Error WrapAs(std::string message, Error cause);

  std::string message_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

// "context: cause".
Error Wrap(std::string_view context, Error cause);
// An error with a fully rendered message that still carries `cause` (for texts where the cause is
// not at the end, such as "... : <cause>\nOutput: ...").
Error WrapAs(std::string message, Error cause);
// "what: <system message>" with the system message in lower case, e.g.
// SystemError("open /x", ENOENT) -> "open /x: no such file or directory".
Error SystemError(std::string_view what, int errnum);
// The system's message for errnum in lower case ("no such file or directory").
std::string SystemMessage(int errnum);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

}  // namespace tunnelsmith::base

// Passes an error up unchanged: TRY(status_expression);
#define TRY(expr)                                             \
  do {                                                        \
    if (auto try_result_ = (expr); !try_result_) {            \
      return std::unexpected(std::move(try_result_).error()); \
    }                                                         \
  } while (0)
