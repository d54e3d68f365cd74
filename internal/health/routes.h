// The route probe: the route store read once per round (the Traefik file, or the entries of
// another store), and the check that the router and the service of one record are what a
// deployment writes for it (rule, service name, certificate resolver, backend URL). Keys an
// operator added to those entries are not looked at.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/routes/route_store.h"
#include "internal/yaml/yaml_writer.h"

namespace tunnelsmith::health {

class RouteFile {
 public:
  // Reads the file at `path` while holding a shared lock on it, so that a writer's change is
  // seen whole; waits at most `timeout` for the lock. A file that cannot be read or parsed makes
  // every check report that.
  static RouteFile Read(const std::string& path, std::chrono::milliseconds timeout);
  // The file's text as it would be read (tests).
  static RouteFile Parse(std::string_view text);
  // The routes of the configured store: the Traefik file as Read reads it; another store's
  // entries, read through it (its own time limits apply), and named after its Location in what
  // differs; for a store that keeps nothing, every check passes (the HTTP endpoint builds the
  // routes from the records).
  static RouteFile Load(routes::RouteStore& store, std::chrono::milliseconds timeout);
  // The entries of a store other than the file, as Load reads them (tests).
  static RouteFile FromEntries(std::vector<routes::RouteEntry> entries, std::string location);

  // Nothing when the entries named `name` send requests for `domain` to `backendURL` as a
  // deployment writes them; otherwise what differs, such as "router shop is missing" or
  // "service shop sends to http://10.0.0.1:20002, want http://10.0.0.1:20001".
  std::optional<std::string> Mismatch(std::string_view name, std::string_view domain,
                                      std::string_view backendURL) const;

 private:
  std::optional<std::string> Mismatch(const routes::RouteEntry* entry, std::string_view name,
                                      std::string_view domain, std::string_view backendURL) const;

  std::optional<std::string> failure_;  // why the file could not be read
  yaml::YamlNode root_;
  bool fromStore_ = false;     // entries_ and location_ hold the routes, not root_
  bool keepsNothing_ = false;  // the store keeps no routes: nothing can differ
  std::vector<routes::RouteEntry> entries_{};
  std::string location_{};
};

}  // namespace tunnelsmith::health
