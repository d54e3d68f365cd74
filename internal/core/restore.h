// Restores: a backup folder (see backup.h) checked against its manifest and put in place: the
// database, the Traefik entries of its services, and then the repair that leaves every container
// forwarding exactly its restored services.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/core/route_store.h"

namespace tunnelsmith::core {

// What the manifest of a sound backup says.
struct BackupManifest {
  int64_t Services = 0;
  int64_t Ports = 0;
  std::string Time;
  std::string Version;
};

// Reads DIR/manifest.json and compares the checksums of both files with it. Errors: "PATH is not
// a backup manifest", "backup DIR is damaged: ..." when a file is missing or differs from its
// checksum.
base::Result<BackupManifest> CheckBackup(const std::string& dir);

// What a restore did before its repair.
struct RestoreSummary {
  std::string Dir;
  std::string Database;
  size_t Services = 0;             // restored services
  bool TraefikFileRestored = false;  // the Traefik file was made from the backup's copy
};

// What a restore tells its caller as it goes; the command prints it.
class RestoreReport {
 public:
  virtual ~RestoreReport() = default;
  virtual void Checked(const std::string& dir, const BackupManifest& manifest) = 0;
  virtual void DatabaseRestored(const std::string& path) = 0;
  virtual void TraefikFileRestored(const std::string& path) = 0;
  virtual void RoutesWritten(size_t services, const std::string& location) = 0;
  // The repair of `doctor --fix` on the restored database, with its report; returns whether
  // inconsistencies remain.
  virtual bool Repair(const RestoreSummary& summary) = 0;
};

// Checks the backup in `dir` (CheckBackup), refuses a database at `databasePath` that already
// holds services unless `force` ("the database PATH already holds N services; restore --force
// replaces the whole database"), copies the backup's database there through the online backup
// API, writes the Traefik entries of every restored service to `routes` (a missing Traefik file
// is first made from the backup's copy), then has `report` repair; returns whether
// inconsistencies remain. Errors before the repair end the restore.
base::Result<bool> Restore(const std::string& dir, const std::string& databasePath, bool force,
                           RouteStore& routes, RestoreReport& report);

}  // namespace tunnelsmith::core
