#include "internal/core/restore.h"

#include <sys/stat.h>

#include <string>

#include <fmt/format.h>

#include "internal/base/read_file.h"
#include "internal/base/replace_file.h"
#include "internal/base/sha256.h"
#include "internal/config/formats.h"
#include "internal/core/backup.h"
#include "internal/core/traefik_manager.h"
#include "internal/db/database.h"
#include "internal/db/online_copy.h"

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
                     RouteStore& store, RestoreReport& report) {
  Result<BackupManifest> manifest = CheckBackup(dir);
  if (!manifest) return Fail(manifest.error());
  report.Checked(dir, *manifest);

  const std::string& target = databasePath;
  if (Exists(target)) {
    auto current = db::NewDatabase(target);
    if (!current) return Fail(current.error());
    const int64_t held = current->DB->Count<db::Service>();
    if (held > 0 && !force) {
      return Fail(fmt::format(
          "the database {} already holds {} {}; restore --force replaces the whole database",
          target, held, held == 1 ? "service" : "services"));
    }
  }
  // The backup API copies as of one moment and other connections wait for the copy's lock, so
  // none of them sees a half-restored database.
  TRY(db::CopyDatabase(In(dir, kBackupDatabaseFile), target));
  report.DatabaseRestored(target);
  RestoreSummary summary{.Dir = dir, .Database = target};

  {
    auto database = db::NewDatabase(target);
    if (!database) return Fail(database.error());
    auto services = database->DB->Find<db::Service>({.order = "id"});
    if (!services) return Fail(Wrap("failed to read the restored services", services.error()));
    // A host without a Traefik file gets the backup's, with the entries of others in it.
    if (const auto* file = dynamic_cast<const TraefikManager*>(&store);
        file != nullptr && !Exists(file->ConfigPath())) {
      Result<std::string> saved = base::ReadFile(In(dir, kBackupTraefikFile));
      if (!saved) return Fail(saved.error());
      TRY(base::ReplaceFile(file->ConfigPath(), *saved, 0644));
      report.TraefikFileRestored(file->ConfigPath());
      summary.TraefikFileRestored = true;
    }
    for (const db::Service& service : *services) {
      if (!store.KeepsRoutes()) break;
      if (Status added = store.AddService(service.Name, service.Domain, service.RemotePort);
          !added) {
        return Fail(Wrap(fmt::format("failed to restore the Traefik entries of {}", service.Name),
                         added.error()));
      }
    }
    summary.Services = services->size();
    report.RoutesWritten(summary.Services, store.Location());
  }
  return report.Repair(summary);
}

}  // namespace tunnelsmith::core
