// The client side of POST /api/register, used by the `register` command on another machine: it
// sends one request over HTTP or HTTPS and reads the server's reply tolerantly, whatever its
// status, as the one JSON object that says how the deployment went.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/core/deploy.h"

namespace tunnelsmith::web {

// The most of a reply body that SendRegistration keeps (once decompressed).
inline constexpr size_t kMaxRegistrationReply = 16 << 20;

// POSTs `body` as application/json to `server`, trailing slashes dropped, followed by
// "/api/register" over HTTP/1.1 and returns the reply body, decompressed, whatever the status.
// With a non-empty `token` the request carries "Authorization: Bearer <token>"; libcurl keeps
// that header from any host but the one named in `server`.
//   - No time limit at any stage: a deployment takes as long as it takes.
//   - No proxy from the environment; only http and https, and the URL must name its scheme.
//   - https certificates must chain to the system's roots and match the host name.
//   - Redirects: at most 10; 301, 302 and 303 turn the POST into a GET without body, 307 and 308
//     repeat it.
// Errors (kind kUnavailable) carry the client's reason, such as
//   Post "http://127.0.0.1:1/api/register": Failed to connect to 127.0.0.1 port 1 ...
// A reply body over kMaxRegistrationReply is an error of kind kInvalid: "the reply is larger
// than 16 MiB".
base::Result<std::string> SendRegistration(std::string_view server, std::string_view body,
                                           std::string_view token);

// The registered service as the reply describes it, each member as it is printed: strings as
// their text, numbers in their shortest form (8080, 8080.5, 1e+06), other JSON values written out
// as JSON, and a missing member as "".
struct RegisteredService {
  std::string Name;
  std::string ContainerName;
  std::string Domain;
  std::string LocalPort;
  std::string RemotePort;
};

struct RegistrationReply {
  bool Success = false;  // "success" is the boolean true
  // When !Success: "error" if it is a string, else "Unknown error".
  std::string Error;
  // When Success and "service" is an object.
  std::optional<RegisteredService> Service;
};

// Reads the first JSON value of a reply body (whatever follows is ignored). The value must be an
// object or null (which reads as an object without members); anything else, an empty body or
// text that is not JSON is an error (kind kInvalid) carrying the decoder's reason.
base::Result<RegistrationReply> ReadRegistrationReply(std::string_view body);

// The plan of a dry run's reply ("plan": remote_port, frpc_ini, unit, traefik_entries, commands);
// the request is left empty. A plan that is missing or of the wrong shape is an error (kInvalid).
base::Result<core::DeployPlan> ReadPlanReply(std::string_view body);

// The text under `key` of a reply object ("address" of a service beyond HTTP); nothing when the
// body is no JSON object or the key holds no text.
std::optional<std::string> ReadReplyText(std::string_view body, std::string_view key);

// A JSON number in the shortest form that reads back as the same double, with an exponent when
// it is below 1e-4 or at least 1e+06: 8080, 0.5, 1e+06, 1.5e-05.
std::string FormatNumber(double value);

}  // namespace tunnelsmith::web
