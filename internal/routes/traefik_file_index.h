// An index of a Traefik file that is exactly what this system's writer gives for the entries it
// writes, built without a tree of the file: where each router, service and middleware stands in
// the text, found line by line. A change to such a file is spliced into its bytes (the new entries
// written by the same writer, the rest copied), which is what rewriting the whole tree gives; any
// other text is left to the tree (see TraefikManager).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/routes/route_store.h"
#include "internal/yaml/yaml_writer.h"

namespace tunnelsmith::routes {

// One entry of a mapping the index knows: its name and its lines, [begin, end) of the text.
struct IndexedEntry {
  std::string_view name;
  uint32_t begin = 0;
  uint32_t end = 0;
};

// http.routers, http.services, http.middlewares, tcp.routers or tcp.services.
struct IndexedSection {
  bool present = false;               // the key is in the file, with entries or as {}
  std::vector<IndexedEntry> entries;  // in file order; natural order but for the middlewares
  // The entry named `name`, or nullptr (routers and services: a binary search).
  const IndexedEntry* Find(std::string_view name) const;
};

// The fields of a router or a service, read from its lines.
struct IndexedRoute {
  std::string rule, service, certResolver;
  bool passthrough = false;
  std::vector<std::string> entryPoints, middlewares;  // routers
  std::vector<std::string> urls;                      // services: url or address of each server
};

class TraefikFileIndex {
 public:
  // The index of `text`, or nullptr when the text is not exactly what the writer makes of the
  // tree it describes, or holds anything but this system's entries: one mapping holding http
  // (routers, services, optionally middlewares) and optionally tcp (routers, services), routers
  // and services in the shapes a deployment writes them, names in natural order. Middlewares
  // may hold any value the writer writes back as it stands.
  // The index views `text`, which must outlive it and stay where it is.
  static std::unique_ptr<TraefikFileIndex> Scan(std::string_view text);
  // The same, the index keeping the text: taken from `text` when the scan accepts it, left
  // there otherwise.
  static std::unique_ptr<TraefikFileIndex> ScanOwned(std::string& text);

  std::string_view Text() const { return text_; }
  // The router's or the service's fields (`tcp`: of the tcp section).
  IndexedRoute Router(const IndexedEntry& entry, bool tcp) const;
  IndexedRoute Service(const IndexedEntry& entry, bool tcp) const;
  // Only the rule of a router (the domain check reads every router's).
  std::string_view Rule(const IndexedEntry& entry, bool tcp, std::string& scratch) const;

  // The entries as EntriesOf reads the tree of the same text.
  base::Result<std::vector<RouteEntry>> Entries() const;

  IndexedSection routers, services, middlewares, tcpRouters, tcpServices;
  bool tcp = false;  // the file has a tcp mapping
  // Where http.middlewares starts and ends (its key line included), when present.
  uint32_t middlewaresBegin = 0, middlewaresEnd = 0;

 private:
  friend class IndexScanner;
  std::string owned_;
  std::string_view text_;
  std::list<std::string> names_;  // names that were quoted, unquoted (entries' names view them)
};

// A change to the entries of an indexed file, as the tree path makes it: names dropped, entries
// set (an entry of a name already there replaces it; of the same name twice, the last counts).
struct SpliceChange {
  std::vector<std::string_view> dropHTTP{};  // from http.routers and http.services
  std::vector<std::string_view> dropTCP{};   // from tcp.routers and tcp.services
  // Drops the middlewares whose owner (OwnerOfMiddleware) this says; when that empties
  // http.middlewares, the key goes too.
  std::function<bool(std::string_view owner)> dropMiddlewaresOf{};
  std::vector<yaml::YamlEntry> routers{}, services{}, tcpRouters{}, tcpServices{};
  std::vector<yaml::YamlEntry> middlewares{};  // set at the end of http.middlewares, in order
  bool makeTCP = false;  // tcp, tcp.routers and tcp.services are created where absent
};

// A YAML value as the paths of its scalars (FlatFields).
void FlattenYaml(const yaml::YamlNode& node, const std::string& path,
                 std::map<std::string, std::string>& out);

// An entry as the writer gives it, two levels down.
struct RenderedEntry {
  std::string name;
  std::string lines;
};

// A change with its entries written, the last of each name (routers and services in natural
// order): applying it cannot fail. Holds on to `change`.
struct SplicePlan {
  const SpliceChange* change = nullptr;
  std::vector<RenderedEntry> routers{}, services{}, tcpRouters{}, tcpServices{}, middlewares{};
};

// The text of a spliced file: pieces of the indexed text, copied by reference, and new text.
class SplicedText {
 public:
  void Copy(std::string_view original);  // a view into text that outlives this
  SplicedText& operator+=(std::string_view added);
  void Append(const SplicedText& other);
  size_t Size() const { return size_; }
  // The pieces in order; views into this and into the original text.
  std::vector<std::string_view> Pieces() const;
  std::string Joined() const;

 private:
  struct Piece {
    const char* original;  // nullptr: `offset` into added_
    size_t offset;
    size_t size;
  };
  std::string added_;
  std::vector<Piece> pieces_;
  size_t size_ = 0;
};

// Errors: the writer's, for an entry it refuses ("yaml: ...").
base::Result<SplicePlan> PlanSplice(const SpliceChange& change);
// The text of the indexed file after the change.
SplicedText ApplySplice(const TraefikFileIndex& index, const SplicePlan& plan);
// Both in one.
base::Result<std::string> Splice(const TraefikFileIndex& index, const SpliceChange& change);

}  // namespace tunnelsmith::routes
