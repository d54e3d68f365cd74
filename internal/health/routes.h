// The route probe: the route store's entries read once per round, and what differs between the
// router and the service of one record and what a deployment writes for it, in words (the
// comparison itself is routes::CompareRoute, the doctor's too).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/routes/route_store.h"

namespace tunnelsmith::health {

class RouteFile {
 public:
  // The Traefik file at `path`, read as Load reads it (tests).
  static RouteFile Read(const std::string& path, std::chrono::milliseconds timeout);
  // A Traefik file's text as it would be read (tests).
  static RouteFile Parse(std::string_view text);
  // The routes of the configured store, read within `timeout` (RouteStore::ListEntriesWithin)
  // and named in what differs as the store names itself; a store that cannot be read makes
  // every check report that; for a store that keeps nothing, every check passes (the HTTP
  // endpoint builds the routes from the records).
  static RouteFile Load(routes::RouteStore& store, std::chrono::milliseconds timeout);
  // The same read on a thread of its own, begun now: a round's first probes (its containers,
  // its applications) run while a large file is read, and the first lookup waits for it. The
  // store must stay until the reading has ended (the last copy of the result waits for it).
  static RouteFile LoadInBackground(routes::RouteStore& store, std::chrono::milliseconds timeout);
  // The entries of a store other than the file, as Load reads them (tests).
  static RouteFile FromEntries(std::vector<routes::RouteEntry> entries, std::string location);

  // Nothing when the entries named `name` send requests for `domain` to `backendURL` as a
  // deployment writes them; otherwise the first thing that differs, such as "router shop is
  // missing from the Traefik file" or "service shop sends to "http://10.0.0.1:20002", want
  // "http://10.0.0.1:20001"".
  std::optional<std::string> Mismatch(std::string_view name, std::string_view domain,
                                      std::string_view backendURL) const;
  // The same for the entries `want` (a tls service's TCP router and service among them).
  std::optional<std::string> Mismatch(const routes::RouteEntry& want) const;
  // The same with the service's access middlewares (`access`; nullptr: not known, they are not
  // compared): "router shop references middlewares [...], want [...]", "middleware
  // shop-basicauth is missing from ...", "middleware shop-basicauth differs from the record".
  std::optional<std::string> Mismatch(std::string_view name, std::string_view domain,
                                      std::string_view backendURL,
                                      const routes::AccessOptions* access,
                                      std::string_view errorPageURL = {}) const;

 private:
  // What differs between the entries of want.Name and `want`, middlewares only when asked.
  std::optional<std::string> mismatch(const routes::RouteEntry& want, bool middlewares) const;

  // LoadInBackground's reading: the routes once read; every other member is unused.
  std::shared_ptr<const std::shared_future<RouteFile>> pending_{};
  std::optional<std::string> failure_;  // why the routes could not be read
  bool keepsNothing_ = false;           // the store keeps no routes: nothing can differ
  std::vector<routes::RouteEntry> entries_{};
  // entries_'s positions in the order of their names: a round looks up every service once, and
  // a scan per lookup made a round of 50,000 services quadratic. Positions stay valid when the
  // RouteFile moves.
  std::vector<size_t> byName_{};
  std::string location_{};               // where entries are missing from
  std::string readName_ = "the routes";  // what could not be read
};

}  // namespace tunnelsmith::health
