// Backups: a consistent copy of the database and the Traefik file, taken while serve and
// deployments go on, with a manifest that a restore checks the copy against (see restore.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tunnelsmith::core {

// The files of a backup folder.
inline constexpr std::string_view kBackupDatabaseFile = "tunnelsmith.db";
inline constexpr std::string_view kBackupTraefikFile = "traefik.yaml";
inline constexpr std::string_view kBackupManifestFile = "manifest.json";

// The files a backup writes into its folder, in the order a removal takes them.
inline constexpr std::string_view kBackupFiles[] = {kBackupManifestFile, kBackupTraefikFile,
                                                    kBackupDatabaseFile};

// What a backup wrote.
struct BackupSummary {
  int64_t Services = 0;  // stored services in the copy
  int64_t Ports = 0;     // rows of the pool in the copy
  std::string Manifest;  // the text of manifest.json, a line feed at its end
};

// Creates the backup folder `dir`, of mode 0700; it must not exist yet. Errors: "DIR already
// exists: give a new folder", "create DIR: ...".
base::Status CreateBackupFolder(const std::string& dir);

// Writes into the folder `dir` that CreateBackupFolder made, each file of mode 0600: the database
// at `databasePath` copied through SQLite's online backup API, the Traefik file at `traefikFile`
// read under the lock its writers take (an empty file when there is none: the routes then live
// elsewhere), and the manifest with both checksums and the counts read from the copy; then the
// folder and the one above it are synced. A backup that fails is removed again, folder and all.
// Errors: the copy's, "read PATH: ...", "write PATH: ...", "sync DIR: ...".
base::Result<BackupSummary> WriteBackup(const std::string& databasePath,
                                        const std::optional<std::string>& traefikFile,
                                        const std::string& dir);

}  // namespace tunnelsmith::core
