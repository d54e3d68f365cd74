// Request routing: splitting the request target, cleaning its path, and the table of patterns
// that maps a path to its handler. The pure functions here take no state and never fail loudly,
// so they can be driven with any input.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/web/http.h"

namespace tunnelsmith::web {

// The path and query of a request target, the path still percent-encoded.
struct Target {
  std::string path;
  std::optional<std::string> query;  // present when the target had a "?", possibly empty
};

// Splits `target`: origin form ("/a/b?q"), absolute form ("http://host/a?q"), the asterisk "*"
// (path "*") and, for CONNECT, authority form ("host:443", empty path). Returns nullopt for a
// target of no such form or a path holding a "%" that starts no escape of two hex digits.
std::optional<Target> ParseTarget(std::string_view method, std::string_view target);

// The canonical form of a percent-encoded path: "" becomes "/", a leading slash is added,
// "." and ".." segments are resolved (never above the root), runs of slashes collapse, and a
// trailing slash stays. Escaped dots ("%2e") are not dots.
std::string CleanPath(std::string_view path);

// Decodes %XX escapes; a "%" that starts no valid escape is kept as it is.
std::string PercentDecode(std::string_view text);

// Whether the percent-encoded `path` equals `pattern` segment by segment once each segment is
// decoded, so "/api/%73ervices" matches "/api/services" and "/api%2Fservices" does not. A pattern
// segment in braces ("{name}") matches any segment that is not empty.
bool PathMatches(std::string_view path, std::string_view pattern);

// Segment `index` (0 for the first after the leading slash) of the percent-encoded `path`,
// decoded; "" when the path has fewer segments.
std::string PathSegment(std::string_view path, size_t index);

using Handler = std::function<void(Response&, const Request&)>;

// Looks at a request before any of its body is read: returns true to let it go on to the
// handler, or false with `w` filled with the reply to give at once. A refused request's body is
// never read (a client waiting to send it is not invited to) and its connection then ends.
using Admission = std::function<bool(Response& w, const Request& r)>;

// The route table. "/" takes every path no other pattern takes; all other patterns match
// exactly, but for their "{name}" segments. No pattern restricts the method.
class Mux {
 public:
  struct Route {
    std::string pattern;
    Handler handler;
    // Set: the handler reads the body, which may hold at most this many bytes. Unset: the body
    // is read and dropped before the handler runs.
    std::optional<uint64_t> body_limit;
    // Empty: every request is admitted.
    Admission admit;
  };

  // What to do with one request: redirect it to a cleaned path, or hand it to a route.
  struct Decision {
    std::string redirect;          // non-empty: reply 301 to this target, run no handler
    const Route* route = nullptr;  // nullptr with no redirect: nothing matched (no "/" route)
  };

  void Handle(std::string pattern, Handler handler, std::optional<uint64_t> body_limit = {},
              Admission admit = {});

  // Decides on the request's method, path and query (its body is not needed). Every method but
  // CONNECT has its path cleaned first; a cleaned path that differs is redirected, keeping a
  // non-empty query.
  Decision Find(const Request& r) const;

 private:
  std::vector<Route> routes_;
};

}  // namespace tunnelsmith::web
