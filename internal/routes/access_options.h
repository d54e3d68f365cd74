// What stands in front of one service: basic auth, an IP allowlist, forward auth to an
// authentication service, security headers and a rate limit. Kept with the service (JSON text in
// the table service_access, see db/service_access.h), and written into every route store as
// Traefik middlewares named after the service ("NAME-ipallow", ...) that the service's router
// references in a fixed order. A service without options has no middleware and its router no
// middlewares list: exactly the entries of a deployment without them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace tunnelsmith::routes {

struct BasicAuthOption {
  std::vector<std::string> Users{};  // "user:hash" as htpasswd writes them; never a clear password
  bool operator==(const BasicAuthOption&) const = default;
};

struct IPAllowOption {
  std::vector<std::string> Ranges{};  // IPv4 and IPv6 addresses and CIDR ranges
  int64_t Depth = 0;  // proxies in front that X-Forwarded-For names; 0: the peer's address
  bool operator==(const IPAllowOption&) const = default;
};

struct ForwardAuthOption {
  std::string Address{};  // http(s) URL of the authentication service
  bool TrustForwardHeader = false;
  std::vector<std::string> ResponseHeaders{};  // copied from its reply onto the request
  bool operator==(const ForwardAuthOption&) const = default;
};

inline constexpr int64_t kDefaultHSTSSeconds = 31536000;  // one year

struct HeadersOption {
  int64_t HSTSSeconds = kDefaultHSTSSeconds;  // 0: no Strict-Transport-Security
  bool operator==(const HeadersOption&) const = default;
};

struct RateLimitOption {
  int64_t Average = 0;  // requests per second per client, on average
  int64_t Burst = 0;    // requests a client may send at once beyond that
  bool operator==(const RateLimitOption&) const = default;
};

struct AccessOptions {
  std::optional<BasicAuthOption> BasicAuth{};
  std::optional<IPAllowOption> IPAllow{};
  std::optional<ForwardAuthOption> ForwardAuth{};
  std::optional<HeadersOption> Headers{};
  std::optional<RateLimitOption> RateLimit{};

  bool Empty() const { return !BasicAuth && !IPAllow && !ForwardAuth && !Headers && !RateLimit; }
  bool operator==(const AccessOptions&) const = default;
};

// The JSON object of the options, with the keys basic_auth, ip_allow, forward_auth, headers and
// rate_limit (each left out when not set):
//   {"basic_auth":{"users":["alice:$2y$05$..."]},
//    "ip_allow":{"ranges":["10.0.0.0/8","2001:db8::/32"],"depth":0},
//    "forward_auth":{"address":"https://auth.example.com/verify","trust_forward_header":true,
//                    "response_headers":["X-Forwarded-User"]},
//    "headers":{"hsts_seconds":31536000},
//    "rate_limit":{"average":100,"burst":50}}
// Empty options are "{}". The same text for the same options, always.
std::string AccessOptionsJson(const AccessOptions& options);

// The options of such a JSON text (null and "" are no options), validated
// (ValidateAccessOptions). Errors (kind kInvalid): "invalid access options: ..." naming the key.
base::Result<AccessOptions> ParseAccessOptions(std::string_view json);

// Refuses what Traefik could not use or what would not protect anything, with kind kInvalid:
// a user without a name or with ":" in it, a user named twice, a password that is not a hash
// Traefik checks (bcrypt "$2y$"/"$2b$"/"$2a$", "$apr1$", "{SHA}"), a range that is no IPv4 or
// IPv6 address or CIDR range, an empty list of ranges or users, a negative depth, a forward-auth
// address that is not an http(s) URL, a header name that is not a token, a negative HSTS age, an
// average below 1 or a negative burst.
base::Status ValidateAccessOptions(const AccessOptions& options);

// A value of a middleware's configuration as Traefik reads it.
struct MiddlewareValue {
  enum class Kind { kText, kNumber, kBool, kList, kMap };
  Kind kind = Kind::kMap;
  std::string scalar{};                                          // kText, kNumber ("10"), kBool
  std::vector<MiddlewareValue> items{};                          // kList
  std::vector<std::pair<std::string, MiddlewareValue>> members{};  // kMap, in Traefik's key order

  static MiddlewareValue Text(std::string text);
  static MiddlewareValue Number(int64_t number);
  static MiddlewareValue Bool(bool value);
  static MiddlewareValue List(std::vector<MiddlewareValue> items);
  static MiddlewareValue Map(std::vector<std::pair<std::string, MiddlewareValue>> members);
};

struct Middleware {
  std::string Name;       // "NAME-KIND"
  MiddlewareValue Value;  // {"basicAuth": {...}}: the type and its settings
};

// The kinds, in the order a router references them: cheap refusals first (address, rate), then
// the headers (so that a refusal further in carries them too), then the logins.
// Last, nearest the application, the error page's "errors" (ErrorPageMiddleware), which takes
// only the application's 502, 503 and 504.
inline constexpr std::string_view kMiddlewareKinds[] = {"ipallow",     "ratelimit", "headers",
                                                        "forwardauth", "basicauth", "errors"};

// The Traefik service of the error pages, shared by every router's "errors" middleware.
inline constexpr std::string_view kErrorPageService = "tunnelsmith-error-page";

// The middlewares of `service` for `options`, in the router's order; none for empty options.
std::vector<Middleware> AccessMiddlewares(std::string_view service, const AccessOptions& options);
// The "errors" middleware of `service` that sends the application's 502, 503 and 504 to the
// error page of `serve` for that service: /error-page/NAME?status=CODE (NAME percent-encoded) on
// the service kErrorPageService.
Middleware ErrorPageMiddleware(std::string_view service);

// Their names, in the same order.
std::vector<std::string> AccessMiddlewareNames(std::string_view service,
                                               const AccessOptions& options);
// Every name this system may give a middleware of `service` ("NAME-ipallow", ...).
std::vector<std::string> OwnMiddlewareNames(std::string_view service);
// The service a middleware of this system's naming belongs to ("web" for "web-basicauth").
std::optional<std::string> OwnerOfMiddleware(std::string_view middleware);

// A value as the paths of its scalars, the levels joined by "/" and list items by position
// ("basicAuth/users/0" -> "alice:..."), as Traefik's key-value providers (Redis) store them;
// the form in which the stores' entries are compared.
std::map<std::string, std::string> FlatFields(const MiddlewareValue& value);

}  // namespace tunnelsmith::routes
