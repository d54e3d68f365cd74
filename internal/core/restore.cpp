#include "internal/core/restore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/domain.h"
#include "internal/base/quote.h"
#include "internal/base/read_file.h"
#include "internal/base/replace_file.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "internal/config/formats.h"
#include "internal/core/backup.h"
#include "internal/core/deploy.h"
#include "internal/core/findings.h"
#include "internal/core/port_pool.h"
#include "internal/db/database.h"
#include "internal/db/online_copy.h"
#include "internal/routes/route_check.h"

namespace tunnelsmith::core {
namespace {

using base::Fail;
using base::Result;
using base::Status;
using base::Wrap;

std::string In(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string Plural(int64_t count, std::string_view one, std::string_view more) {
  return fmt::format("{} {}", count, count == 1 ? one : more);
}

// The manifest counts what the backup's database holds.
Status CheckCounts(const std::string& dir, const BackupManifest& manifest,
                   const db::CopyContents& backup) {
  const auto differs = [&](int64_t held, int64_t said, std::string_view one,
                           std::string_view more) {
    return Fail(fmt::format(
        "restore refused: backup {} does not match its manifest: its database holds {}, the "
        "manifest says {}",
        dir, Plural(held, one, more), said));
  };
  const auto ports = static_cast<int64_t>(backup.Ports.size());
  const auto services = static_cast<int64_t>(backup.Services.size());
  if (ports != manifest.Ports) return differs(ports, manifest.Ports, "port", "ports");
  if (services != manifest.Services) {
    return differs(services, manifest.Services, "service", "services");
  }
  return {};
}

// The pool as init makes it, and every service as a deployment checks its request, against the
// others of the backup.
Status CheckRecords(const db::CopyContents& backup) {
  // The pool as init makes it: TCP ports, each once.
  std::set<int64_t> pool;
  for (const db::Port& port : backup.Ports) {
    if (port.Port < 1 || port.Port > 65535) {
      return Fail(fmt::format("restore refused: the backup's pool holds port {}, outside 1-65535",
                              port.Port));
    }
    if (!pool.insert(port.Port).second) {
      return Fail(fmt::format("restore refused: the backup's pool holds port {} twice", port.Port));
    }
  }
  std::map<std::string, const db::Service*, std::less<>> names;
  std::map<std::string, const db::Service*, std::less<>> domains;
  std::map<int64_t, const db::Service*> ports;
  for (const db::Service& service : backup.Services) {
    const auto refused = [&](const base::Error& error) {
      return Fail(
          Wrap(fmt::format("restore refused: service {} of the backup", base::Quote(service.Name)),
               error));
    };
    // Its route (or none) and frpc section would be written as an HTTP service's.
    if (const db::ServiceProtocol p = db::ProtocolOf(backup.Protocols, service.ID); !p.IsHTTP()) {
      return refused(base::Error(fmt::format(
          "a {} service, which restore does not bring back: delete it before the backup, or "
          "restore without it and deploy it again",
          p.Protocol)));
    }
    if (Status valid = ValidateRequest({.ServiceName = service.Name,
                                        .ContainerName = service.ContainerName,
                                        .Domain = service.Domain,
                                        .LocalPort = service.LocalPort});
        !valid) {
      return refused(valid.error());
    }
    if (!names.emplace(service.Name, &service).second) {
      return refused(base::Error(fmt::format("service name already exists: {}", service.Name)));
    }
    if (auto [at, added] = domains.emplace(base::CanonicalDomain(service.Domain), &service);
        !added) {
      return refused(base::Error(fmt::format("domain {} is already used by service {}",
                                             service.Domain, at->second->Name)));
    }
    if (!pool.contains(service.RemotePort)) {
      return refused(base::Error(
          fmt::format("public port {} is not in the backup's pool", service.RemotePort)));
    }
    if (auto [at, added] = ports.emplace(service.RemotePort, &service); !added) {
      return refused(base::Error(fmt::format("public port {} is already used by service {}",
                                             service.RemotePort, at->second->Name)));
    }
  }
  return {};
}

// What the restore writes to the route store, worked out and checked before anything changes.
struct RoutePlan {
  std::vector<routes::RouteSpec> added;  // every restored service
  std::vector<std::string> removed;      // entries that go: replaced services that are gone, ...
  std::optional<std::string> fileFromBackup;  // the missing Traefik file, made from the backup's
};

Result<RoutePlan> PlanRoutes(routes::RouteStore& store, const std::string& dir,
                             const db::CopyContents& backup,
                             const std::vector<db::Service>& replaced) {
  RoutePlan plan;
  if (!store.KeepsRoutes()) return plan;
  std::map<std::string_view, const db::Service*, std::less<>> restored;
  std::map<std::string_view, routes::AccessOptions, std::less<>> access;
  for (const db::Service& service : backup.Services) {
    restored.emplace(service.Name, &service);
    routes::AccessOptions options;
    if (auto text = backup.Access.find(service.ID); text != backup.Access.end()) {
      Result<routes::AccessOptions> parsed = routes::ParseAccessOptions(text->second);
      if (!parsed) {
        return Fail(Wrap(
            fmt::format("restore refused: service {} of the backup", base::Quote(service.Name)),
            parsed.error()));
      }
      options = std::move(*parsed);
    }
    access.emplace(service.Name, options);
    plan.added.push_back({.Name = service.Name,
                          .Domain = service.Domain,
                          .RemotePort = service.RemotePort,
                          .Access = std::move(options)});
  }
  std::set<std::string_view, std::less<>> replacedNames;
  for (const db::Service& service : replaced) {
    replacedNames.insert(service.Name);
    if (!restored.contains(service.Name)) plan.removed.push_back(service.Name);
  }

  // A host without a Traefik file gets the backup's, with the entries of others in it: that copy
  // is what is checked.
  routes::RouteStore* reader = &store;
  std::unique_ptr<routes::RouteStore> saved;
  if (const std::optional<std::string> file = store.FilePath(); file && !Exists(*file)) {
    saved = store.OverFile(In(dir, kBackupTraefikFile));
    reader = saved.get();
    plan.fileFromBackup = *file;
  }
  Result<std::vector<routes::RouteEntry>> entries = reader->ListEntries();
  if (!entries) return Fail(Wrap("restore refused", entries.error()));

  std::set<int64_t> pool;
  for (const db::Port& port : backup.Ports) pool.insert(port.Port);
  std::vector<routes::RouteEntry> others;  // entries that no restored service may take over
  for (routes::RouteEntry& entry : *entries) {
    // The entries of the services replaced are this system's: set again or dropped.
    if (replacedNames.contains(entry.Name)) continue;
    if (auto it = restored.find(entry.Name); it != restored.end()) {
      const db::Service& service = *it->second;
      // Entries as the restore writes them, or the backup's own copy of a restored service's.
      if (plan.fileFromBackup ||
          routes::CompareRoute(&entry, store.ExpectedEntry(service.Name, service.Domain,
                                                            service.RemotePort,
                                                            access.at(service.Name)))
              .Matches()) {
        continue;
      }
      if (Status taken = store.CheckNewRouteAmong({entry}, service.Name, service.Domain); !taken) {
        return Fail(Wrap(
            fmt::format("restore refused: service {} of the backup", base::Quote(service.Name)),
            taken.error()));
      }
      continue;
    }
    // In the backup's copy, entries of services deployed or deleted while the backup was taken
    // send to the backup's pool on this host: the doctor would remove them as orphans.
    if (plan.fileFromBackup && !entry.URLs.empty() &&
        std::ranges::all_of(entry.URLs, [&](const std::string& url) {
          const std::optional<int64_t> port = store.PortOfBackendURL(url);
          return port && pool.contains(*port);
        })) {
      plan.removed.push_back(entry.Name);
      continue;
    }
    others.push_back(std::move(entry));
  }
  for (const db::Service& service : backup.Services) {
    if (Status free = store.CheckNewRouteAmong(others, service.Name, service.Domain); !free) {
      return Fail(
          Wrap(fmt::format("restore refused: service {} of the backup", base::Quote(service.Name)),
               free.error()));
    }
  }
  return plan;
}

// Leaves frpc.ini of every running container that held replaced services and keeps none of the
// restored ones with no proxy section: it would go on naming the gone services' ports, beside the
// token. Under the deployer's container lock, and only while the container still has no stored
// service.
template <typename Failed>
void RemoveGoneProxies(const std::string& target, const db::CopyContents& backup,
                       const std::vector<db::Service>& replaced, routes::RouteStore& store,
                       frpc::FRPCManager& frpc, incus::Executor& executor, RestoreReport& report,
                       const Failed& failed) {
  std::set<std::string, std::less<>> kept;
  for (const db::Service& service : backup.Services) kept.insert(service.ContainerName);
  std::set<std::string, std::less<>> emptied;
  for (const db::Service& service : replaced) {
    if (!kept.contains(service.ContainerName)) emptied.insert(service.ContainerName);
  }
  if (emptied.empty()) return;
  const auto notEmptied = [&](const std::string& container, const std::string& why) {
    failed(
        fmt::format("failed to remove the sections of services that are gone from frpc.ini in "
                    "container {}: {}",
                    Shown(container), why));
  };
  Result<std::vector<incus::ContainerInfo>> listed = executor.ListContainers();
  auto database = db::NewDatabase(target);
  if (!listed || !database) {
    const base::Error& error = !listed ? listed.error() : database.error();
    for (const std::string& container : emptied) notEmptied(container, error.message());
    return;
  }
  PortPool portPool(database->DB);
  Deployer deployer(portPool, frpc, store, database->DB);
  for (const std::string& container : emptied) {
    const auto info = std::ranges::find(*listed, container, &incus::ContainerInfo::Name);
    if (info == listed->end()) continue;  // gone with everything in it
    if (info->State != "RUNNING") {
      notEmptied(container, fmt::format("the container is {}", base::AsciiLower(info->State)));
      continue;
    }
    Result<KeyedLock::Guard> lock = deployer.LockContainer(container);
    if (!lock) {
      notEmptied(container, lock.error().message());
      continue;
    }
    // A deployment into the container since the restore began has written its own frpc.ini.
    if (database->DB->Count<db::Service>({"container_name = ?", {container}}) > 0) continue;
    if (Status removed = frpc.RemoveProxies(container); !removed) {
      notEmptied(container, removed.error().message());
      continue;
    }
    report.ProxiesRemoved(container);
  }
}

}  // namespace

Result<BackupManifest> CheckBackup(const std::string& dir) {
  const std::string manifestPath = In(dir, kBackupManifestFile);
  Result<std::string> text = base::ReadFile(manifestPath);
  if (!text) return Fail(text.error());
  Result<config::Value> parsed = config::ParseJson(*text);
  const config::Value::Map* root = parsed ? parsed->AsMap() : nullptr;
  if (root == nullptr) return Fail(fmt::format("{} is not a backup manifest", manifestPath));
  const auto field = [root](std::string_view name) -> const config::Value* {
    auto it = root->find(name);
    return it == root->end() ? nullptr : &it->second;
  };
  const config::Value* sums = field("sha256");
  if (sums == nullptr || sums->AsMap() == nullptr) {
    return Fail(fmt::format("{} is not a backup manifest: it has no sha256", manifestPath));
  }
  for (std::string_view name : {kBackupDatabaseFile, kBackupTraefikFile}) {
    auto expected = sums->AsMap()->find(name);
    if (expected == sums->AsMap()->end()) {
      return Fail(
          fmt::format("backup {} is damaged: the manifest has no checksum of {}", dir, name));
    }
    Result<std::string> actual = base::FileSha256(In(dir, name));
    if (!actual)
      return Fail(fmt::format("backup {} is damaged: {}", dir, actual.error().message()));
    if (*actual != config::ToText(expected->second)) {
      return Fail(fmt::format("backup {} is damaged: {} does not match its checksum in {}", dir,
                              name, kBackupManifestFile));
    }
  }
  BackupManifest manifest;
  if (const config::Value* v = field("services")) manifest.Services = config::ToInt(*v);
  if (const config::Value* v = field("ports")) manifest.Ports = config::ToInt(*v);
  if (const config::Value* v = field("time")) manifest.Time = config::ToText(*v);
  if (const config::Value* v = field("version")) manifest.Version = config::ToText(*v);
  return manifest;
}

Result<bool> Restore(const std::string& dir, const std::string& databasePath, bool force,
                     routes::RouteStore& store, frpc::FRPCManager& frpc, incus::Executor& executor,
                     RestoreReport& report) {
  Result<BackupManifest> manifest = CheckBackup(dir);
  if (!manifest) return Fail(manifest.error());
  Result<db::CopyContents> backup = db::ReadCopy(In(dir, kBackupDatabaseFile));
  if (!backup) {
    return Fail(fmt::format("restore refused: backup {} holds no whole tunnelsmith database: {}",
                            dir, backup.error().message()));
  }
  TRY(CheckCounts(dir, *manifest, *backup));
  TRY(CheckRecords(*backup));
  report.Checked(dir, *manifest);

  const std::string& target = databasePath;
  std::vector<db::Service> replaced;  // the services of the database the backup replaces
  if (Exists(target)) {
    auto current = db::NewDatabase(target);
    if (!current) return Fail(current.error());
    const int64_t held = current->DB->Count<db::Service>();
    if (held > 0 && !force) {
      return Fail(fmt::format(
          "the database {} already holds {} {}; restore --force replaces the whole database",
          target, held, held == 1 ? "service" : "services"));
    }
    auto services = current->DB->Find<db::Service>({.order = "id"});
    if (!services) return Fail(Wrap("failed to read the services", services.error()));
    replaced = std::move(*services);
  }
  if (Status settings = frpc.CheckSettings(); !settings) {
    return Fail(Wrap("restore refused", settings.error()));
  }
  Result<RoutePlan> routes = PlanRoutes(store, dir, *backup, replaced);
  if (!routes) return Fail(routes.error());

  // The backup API copies as of one moment and other connections wait for the copy's lock, so
  // none of them sees a half-restored database.
  TRY(db::CopyDatabase(In(dir, kBackupDatabaseFile), target));
  report.DatabaseRestored(target);

  // From here on every step runs, whatever became of the one before.
  RestoreSummary summary{.Dir = dir, .Database = target, .Services = backup->Services.size()};
  const auto failed = [&](std::string error) {
    report.StepFailed(error);
    summary.Errors.push_back(std::move(error));
  };
  if (routes->fileFromBackup) {
    Result<std::string> saved = base::ReadFile(In(dir, kBackupTraefikFile));
    Status written = saved ? base::ReplaceFile(*routes->fileFromBackup, *saved, 0644)
                           : Status(Fail(saved.error()));
    if (written) {
      report.TraefikFileRestored(*routes->fileFromBackup);
      summary.TraefikFileRestored = true;
    } else {
      failed(fmt::format("failed to restore the Traefik file {} from the backup: {}",
                         *routes->fileFromBackup, written.error().message()));
    }
  }
  if (Status written = store.ReplaceServices(routes->added, routes->removed); written) {
    report.RoutesWritten(summary.Services, store.Location());
  } else {
    failed(fmt::format("failed to write the Traefik entries of {} {} to {}: {}", summary.Services,
                       summary.Services == 1 ? "service" : "services", store.Location(),
                       written.error().message()));
  }
  RemoveGoneProxies(target, *backup, replaced, store, frpc, executor, report, failed);
  const bool left = report.Repair(summary);
  return left || !summary.Errors.empty();
}

}  // namespace tunnelsmith::core
