// The client side of the management API, for the `remote` commands: one request with a bearer
// token over HTTP or HTTPS, answered with the status and the body, whatever the status.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tunnelsmith::web {

struct ApiReply {
  long status = 0;
  std::string body;
};

// Sends `method` to `server` (trailing slashes dropped) + `path` with `body` as application/json
// when it is not empty. The same transport rules as SendRegistration (no proxy from the
// environment, verified certificates, no redirects across hosts with the token). Errors (kind
// kUnavailable): "METHOD URL: REASON".
base::Result<ApiReply> SendApiRequest(std::string_view server, std::string_view method,
                                      std::string_view path, std::string_view body,
                                      std::string_view token);

// The "error" of a JSON failure reply, or a description of a reply that is not one.
std::string ApiErrorOf(const ApiReply& reply);

}  // namespace tunnelsmith::web
