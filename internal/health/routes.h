// The route probe: the Traefik file read once per round, and the check that the router and the
// service of one record are what a deployment writes for it (rule, service name, certificate
// resolver, backend URL). Keys an operator added to those entries are not looked at.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/yaml_writer.h"

namespace tunnelsmith::health {

class RouteFile {
 public:
  // Reads the file at `path` while holding a shared lock on it, so that a writer's change is
  // seen whole; waits at most `timeout` for the lock. A file that cannot be read or parsed makes
  // every check report that.
  static RouteFile Read(const std::string& path, std::chrono::milliseconds timeout);
  // The file's text as it would be read (tests).
  static RouteFile Parse(std::string_view text);

  // Nothing when the entries named `name` send requests for `domain` to `backendURL` as a
  // deployment writes them; otherwise what differs, such as "router shop is missing" or
  // "service shop sends to http://10.0.0.1:20002, want http://10.0.0.1:20001".
  std::optional<std::string> Mismatch(std::string_view name, std::string_view domain,
                                      std::string_view backendURL) const;

 private:
  std::optional<std::string> failure_;  // why the file could not be read
  core::YamlNode root_;
};

}  // namespace tunnelsmith::health
