// Restores: a backup folder (see backup.h) checked against its manifest and put in place: the
// database, the Traefik entries of its services, and then the repair that leaves every container
// forwarding exactly its restored services.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/frpc/frpc_manager.h"
#include "internal/incus/executor.h"
#include "internal/routes/route_store.h"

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
  size_t Services = 0;                // restored services
  bool TraefikFileRestored = false;   // the Traefik file was made from the backup's copy
  std::vector<std::string> Errors{};  // the steps after the database's replacement that failed
};

// What a restore tells its caller as it goes; the command prints it.
class RestoreReport {
 public:
  virtual ~RestoreReport() = default;
  virtual void Checked(const std::string& dir, const BackupManifest& manifest) = 0;
  virtual void DatabaseRestored(const std::string& path) = 0;
  virtual void TraefikFileRestored(const std::string& path) = 0;
  virtual void RoutesWritten(size_t services, const std::string& location) = 0;
  // frpc.ini of a container that keeps no restored service has lost its proxy sections.
  virtual void ProxiesRemoved(const std::string& container) = 0;
  // A step after the database's replacement failed; the restore goes on with the next.
  virtual void StepFailed(const std::string& error) = 0;
  // The repair of `doctor --fix` on the restored database, with its report; returns whether
  // inconsistencies remain.
  virtual bool Repair(const RestoreSummary& summary) = 0;
};

// Puts the backup in `dir` in place of the database at `databasePath`. First everything is
// checked and nothing changed, each refusal "restore refused: ..." unless said otherwise:
//   - the manifest and the checksums (CheckBackup's errors);
//   - the database: a whole one of this version ("backup DIR holds no whole tunnelsmith database:
//     it has no table ports", "...: table services has no column domain", SQLite's message) that
//     holds what the manifest counts ("backup DIR does not match its manifest: its database holds
//     0 ports, the manifest says 20"), with a pool of ports in 1-65535, each once ("the backup's
//     pool holds port P, outside 1-65535", "... port P twice");
//   - every service as a deployment checks its request ("service "NAME" of the backup: " before
//     the deployment's text, see ValidateRequest; "domain D is already used by service S"),
//     with its public port in the backup's pool and no other service's ("public port P is not in
//     the backup's pool", "public port P is already used by service S");
//   - a database at `databasePath` that already holds services, unless `force` ("the database
//     PATH already holds N services; restore --force replaces the whole database");
//   - the frp settings (FRPCManager::CheckSettings);
//   - the route store, read whole (its "failed to read config: ..."), refusing what a deployment
//     refuses for each restored service (RouteStore::CheckNewRoute's texts): only entries of the
//     services of the database replaced, and entries already as the restore writes them, are
//     taken over. A missing Traefik file is checked as the backup's copy, which then takes its
//     place.
// Then the database is copied in through the online backup API, and every later step runs even
// when one before it failed (each failure goes to `report` and into the summary): the Traefik
// file from the backup's copy when it was missing; the entries of every restored service written
// and those of the replaced services that are gone dropped, in one change of the store; frpc.ini
// of each running container that held replaced services and keeps none left with no proxy
// section; and the repair of `report`. Returns whether anything is left: inconsistencies after
// the repair or a failed step.
base::Result<bool> Restore(const std::string& dir, const std::string& databasePath, bool force,
                           routes::RouteStore& routes, frpc::FRPCManager& frpc,
                           incus::Executor& executor, RestoreReport& report);

}  // namespace tunnelsmith::core
