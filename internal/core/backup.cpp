#include "internal/core/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "internal/base/file_descriptor.h"
#include "internal/base/file_lock.h"
#include "internal/base/json_text.h"
#include "internal/base/read_file.h"
#include "internal/base/sha256.h"
#include "internal/base/time.h"
#include "internal/base/version.h"
#include "internal/db/database.h"
#include "internal/db/online_copy.h"
#include "internal/routes/traefik_manager.h"

namespace tunnelsmith::core {
namespace {

using base::Fail;
using base::Result;
using base::Status;

std::string InFolder(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

// Writes `text` to a new file of mode 0600.
Status WriteNewFile(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(base::SystemError(fmt::format("create {}", path), errno));
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(base::SystemError(fmt::format("write {}", path), err));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(base::SystemError(fmt::format("write {}", path), err));
  }
  if (::close(fd) != 0) return Fail(base::SystemError(fmt::format("write {}", path), errno));
  return {};
}

// The Traefik file's text, read under the lock its writers take (waiting for it no longer than
// they do), so no change is half seen. A file that cannot be opened is reported as a read of it.
Result<std::string> ReadLocked(const std::string& path) {
  if (const base::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); !file.valid()) {
    return Fail(base::SystemError(fmt::format("read {}", path), errno));
  }
  Result<base::FileDescriptor> locked = base::LockFile(
      path, {.mode = base::LockMode::kShared,
             .deadline = std::chrono::steady_clock::now() + routes::kDefaultLockTimeout});
  if (!locked) return Fail(locked.error());
  return base::ReadAll(locked->get(), path);
}

// Syncs the folder `path`, so that the names of the files made in it survive a crash.
Status SyncFolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(base::SystemError(fmt::format("sync {}", path), errno));
  const int synced = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (synced != 0) return Fail(base::SystemError(fmt::format("sync {}", path), err));
  return {};
}

// Removes what a backup cut short has written, so DIR can be given again.
void RemoveBackup(const std::string& dir) {
  for (std::string_view name : kBackupFiles) {
    ::unlink(InFolder(dir, name).c_str());
    ::unlink((InFolder(dir, name) + "-journal").c_str());
  }
  ::rmdir(dir.c_str());
}

Result<BackupSummary> WriteFiles(const std::string& databasePath,
                                 const std::optional<std::string>& traefikFile,
                                 const std::string& dir) {
  const std::string databaseCopy = InFolder(dir, kBackupDatabaseFile);
  const std::string traefikCopy = InFolder(dir, kBackupTraefikFile);

  // An empty file of mode 0600 first: SQLite keeps the mode of a file it opens.
  TRY(WriteNewFile(databaseCopy, ""));
  TRY(db::CopyDatabase(databasePath, databaseCopy));
  // With the routes in Redis or served from the records, the file is not theirs: the backup
  // holds it empty, and a restore writes the routes from the records.
  Result<std::string> routes =
      traefikFile ? ReadLocked(*traefikFile) : Result<std::string>(std::string());
  if (!routes) return Fail(routes.error());
  TRY(WriteNewFile(traefikCopy, *routes));

  // The counts come from the copy, so they describe exactly what was saved.
  // The copy is closed again before its checksum is taken.
  BackupSummary summary;
  {
    auto copy = db::NewDatabase(databaseCopy);
    if (!copy) return Fail(copy.error());
    summary.Services = copy->DB->Count<db::Service>();
    summary.Ports = copy->DB->Count<db::Port>();
  }
  Result<std::string> databaseSum = base::FileSha256(databaseCopy);
  if (!databaseSum) return Fail(databaseSum.error());
  Result<std::string> traefikSum = base::FileSha256(traefikCopy);
  if (!traefikSum) return Fail(traefikSum.error());

  std::string& manifest = summary.Manifest;
  manifest = "{\"ports\":" + std::to_string(summary.Ports) +
             ",\"services\":" + std::to_string(summary.Services) + ",\"sha256\":{\"" +
             std::string(kBackupTraefikFile) + "\":";
  base::AppendJsonString(manifest, *traefikSum);
  manifest += ",\"" + std::string(kBackupDatabaseFile) + "\":";
  base::AppendJsonString(manifest, *databaseSum);
  manifest += "},\"time\":";
  base::AppendJsonString(manifest, base::Time::Now().Rfc3339());
  manifest += ",\"version\":";
  base::AppendJsonString(manifest, base::Version());
  manifest += "}\n";
  TRY(WriteNewFile(InFolder(dir, kBackupManifestFile), manifest));
  // The files' names, and then the folder's own in the folder above it.
  TRY(SyncFolder(dir));
  const std::filesystem::path parent = std::filesystem::path(dir).parent_path();
  TRY(SyncFolder(parent.empty() ? std::string(".") : parent.string()));
  return summary;
}

}  // namespace

Status CreateBackupFolder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return Fail(fmt::format("{} already exists: give a new folder", dir));
    return Fail(base::SystemError(fmt::format("create {}", dir), errno));
  }
  return {};
}

Result<BackupSummary> WriteBackup(const std::string& databasePath,
                                  const std::optional<std::string>& traefikFile,
                                  const std::string& dir) {
  Result<BackupSummary> written = WriteFiles(databasePath, traefikFile, dir);
  if (!written) RemoveBackup(dir);
  return written;
}

}  // namespace tunnelsmith::core
