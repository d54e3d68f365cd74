// The Traefik dynamic configuration file, the default route store: one router and one service per
// deployed service (see route_store.h). Changes touch only those two entries; everything else in
// the file is kept. The file must exist; it is never created, and Traefik is never signalled. Each
// write replaces the file whole (base::ReplaceFile), so a reader never finds it empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file_lock.h"
#include "internal/routes/route_store.h"
#include "internal/routes/traefik_file_index.h"
#include "internal/yaml/yaml_reader.h"
#include "internal/yaml/yaml_writer.h"

namespace tunnelsmith::routes {

// How long a change waits for the file's lock unless told otherwise.
inline constexpr std::chrono::milliseconds kDefaultLockTimeout = std::chrono::seconds(30);

class TraefikManager final : public RouteStore {
 public:
  // Every change waits at most `lockTimeout` for the file's lock, which other processes (a
  // deployment, the doctor, the editor of a backup) may hold.
  TraefikManager(std::string configPath, std::string hostIP,
                 std::chrono::milliseconds lockTimeout = kDefaultLockTimeout);

  // Sets http.routers.<serviceName> (rule Host(`domain`), service serviceName, tls with
  // certResolver letsencrypt) and http.services.<serviceName> (one server, BackendURL(remotePort)),
  // replacing entries of that name. Errors: "failed to read config: %w" (the file is missing,
  // unreadable, not YAML, holds a value of the wrong kind where a router or service is read, or
  // holds several documents), "failed to write config: %w" (the backup or the file cannot be
  // written). Neither the domain nor the name is checked here; see ValidateDomain, CheckNewRoute.
  base::Status AddService(std::string_view serviceName, std::string_view domain,
                          int64_t remotePort) override;

  // A TLS route: tcp.routers.<name> (entryPoints [the TLS entry point], rule HostSNI(`domain`),
  // service name, tls passthrough: true or certResolver letsencrypt) and tcp.services.<name> (one
  // server, address BackendAddress(port)), dropping the HTTP entries of that name. An HTTP route:
  // AddService. Errors as AddService.
  base::Status AddRoute(const RouteSpec& route) override;
  // AddService with the access middlewares in http.middlewares (created when absent) and the
  // router's middlewares list; the name's middlewares that `access` does not use are dropped.
  base::Status AddServiceWithAccess(std::string_view serviceName, std::string_view domain,
                                    int64_t remotePort, const AccessOptions& access) override;

  // Drops the router and the service named serviceName (missing ones are no error) and rewrites
  // the file in any case. Errors as AddService.
  base::Status RemoveService(std::string_view serviceName) override;

  // Drops the entries of `removed` and sets those of `added` in one read-change-write cycle: one
  // backup and one write of the file. Errors as AddService.
  base::Status ReplaceServices(std::span<const RouteSpec> added,
                               std::span<const std::string> removed) override;

  // Drops the router and the service named serviceName only while the service still sends to
  // backendURL (any of its servers), that is while they are the entries that a deployment with
  // this URL wrote; returns whether it did. Nothing is written when they are not. Errors as
  // AddService.
  base::Result<bool> RemoveServiceIfBackend(std::string_view serviceName,
                                            std::string_view backendURL) override;

  // Every name that has a router or a service in the file, in the order of the routers and then
  // of the services without a router. Reads under the file's lock and writes nothing. Errors:
  // "failed to read config: %w" as for AddService.
  base::Result<std::vector<RouteEntry>> ListEntries() override;
  // The same under a shared lock, waiting at most `timeout` for it; the file is read as it is,
  // without the checks a change makes. Errors: "open PATH: ...", "read PATH: ...", "yaml: ...",
  // "the Traefik file PATH stayed locked by a writer".
  base::Result<std::vector<RouteEntry>> ListEntriesWithin(
      std::chrono::milliseconds timeout) override;
  std::string MissingFrom() const override { return "the Traefik file"; }
  std::string ReadName() const override { return "the Traefik file"; }
  base::Result<std::optional<RouteEntry>> ReadEntry(std::string_view serviceName) override;

  // Whether a deployment of `serviceName` for `domain` may add its entries without taking over
  // someone else's: refuses a router or a service of that name already in the file ("Traefik
  // router <name> already exists in <path>"), a router whose Host rule names the domain, in any
  // case ("domain <domain> is already used by Traefik router <router> in <path>"), and a file that
  // CheckChangeable refuses. A file that cannot be read or parsed passes: changing it reports that.
  base::Status CheckNewRoute(std::string_view serviceName, std::string_view domain) override;

  // Refuses a file holding more than one YAML document, which a change would cut down to its
  // first ("refusing to change <path>: it holds several YAML documents, ..."); every change
  // refuses it too. A file that cannot be read or parsed passes.
  base::Status CheckChangeable() override;

  // The file's path.
  std::string Location() const override { return configPath; }

  std::optional<std::string> FilePath() const override { return configPath; }
  std::unique_ptr<RouteStore> OverFile(std::string path) const override;

  const std::string& ConfigPath() const { return configPath; }
  // With `on`, every check and change reads the file into a tree, never through its index
  // (traefik_file_index.h); the two give the same results and bytes, which tests compare.
  void UseTreeOnly(bool on) { treeOnly = on; }
  std::string BackupPath() const { return configPath + ".bak"; }

 private:
  // One read-change-write cycle. `change` edits the file's tree and says whether to write it.
  // The mutex orders the threads of this process; a lock on the file itself orders processes.
  template <typename Change>
  base::Result<bool> update(Change change);
  // The same for a file the index accepts: `fast(index)` gives the change to splice in, or
  // nothing to write nothing; other files go to `change`. `fastAllowed` false: always `change`.
  template <typename Fast, typename Change>
  base::Result<bool> update(Fast fast, Change change);
  template <typename Fast, typename Change>
  base::Result<bool> update(bool fastAllowed, Fast fast, Change change);

  struct Snapshot {
    std::string text;
    yaml::YamlNode tree;
  };
  // The file's text and tree, read through the locked descriptor: a mapping (or null for an empty
  // file) whose router and service entries have the kinds this manager reads. Takes the tree of
  // the check before when the text is the same.
  base::Result<Snapshot> readConfig(std::string text);
  // For the checks: `use(tree)` on the file's tree read under the locks, skipped when the file
  // cannot be read, parsed or used; fails on a file of several documents or with `use`. A tree
  // that passed is kept for the change that usually follows (see lastRead).
  // `useIndex(index)` instead where the index accepts the file.
  template <typename UseIndex, typename Use>
  base::Status inspect(UseIndex useIndex, Use use);
  base::Status checkOneDocument(const yaml::YamlDocuments& documents) const;
  // Lays the tree out in this system's order, saves the backup, then replaces the file (see
  // base::ReplaceFile).
  base::Status writeConfig(yaml::YamlNode& config, std::string_view previous) const;
  // The same for a spliced change: the backup first, then the new text.
  base::Status writeSpliced(const TraefikFileIndex& index, const SplicePlan& plan) const;
  // `expected`: what the file likely holds, used without a copy when it does.
  base::Status backupConfig(const std::string& backupPath,
                            std::optional<std::string_view> expected = std::nullopt) const;

  // The file opened and locked as `mode` says, waiting at most `timeout` for the lock.
  base::Result<base::FileDescriptor> lockFile(base::LockMode mode,
                                              std::chrono::milliseconds timeout) const;

  const std::string configPath;
  const std::chrono::milliseconds lockTimeout;
  std::mutex fileMutex;  // held across read, backup and write
  // The text and tree of the last check that passed, until the next check or change: a deployment
  // checks the file and then changes it, and parsing a file of many routes dominates both. The
  // change reads the file again under its locks and takes this tree only for the same bytes.
  std::optional<Snapshot> lastRead;  // under fileMutex
  // The same for a check that read the file through its index.
  std::unique_ptr<TraefikFileIndex> lastIndex;  // under fileMutex
  bool treeOnly = false;
};

std::unique_ptr<TraefikManager> NewTraefikManager(
    std::string configPath, std::string hostIP,
    std::chrono::milliseconds lockTimeout = kDefaultLockTimeout);

// The entries of a Traefik file's text, as ListEntriesWithin reads them. Errors: "yaml: ...".
base::Result<std::vector<RouteEntry>> TraefikFileEntries(std::string_view text);

}  // namespace tunnelsmith::routes
