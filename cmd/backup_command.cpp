// backup: a consistent copy of the database and the Traefik file, taken while serve and
// deployments go on, with a manifest that restore checks the copy against.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "cmd/assembly.h"
#include "cmd/commands.h"
#include "internal/base/error.h"
#include "internal/base/json_text.h"
#include "internal/base/output.h"
#include "internal/base/replace_file.h"
#include "internal/base/sha256.h"
#include "internal/base/time.h"
#include "internal/base/version.h"
#include "internal/db/database.h"
#include "internal/db/online_copy.h"
#include "internal/log/logger.h"

namespace tunnelsmith::cmd {
namespace {

using base::Fail;
using base::Result;
using base::Status;

constexpr const char* kDatabaseFile = "tunnelsmith.db";
constexpr const char* kTraefikFile = "traefik.yaml";
constexpr const char* kManifestFile = "manifest.json";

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

// The Traefik file's text, read under the lock its writers take, so no change is half seen.
Result<std::string> ReadLocked(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(base::SystemError(fmt::format("read {}", path), errno));
  while (::flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return Fail(base::SystemError(fmt::format("lock {}", path), err));
    }
  }
  std::string text;
  char buffer[1 << 14];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(base::SystemError(fmt::format("read {}", path), err));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

Status Backup(const config::Config& config, const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return Fail(fmt::format("{} already exists: give a new folder", dir));
    return Fail(base::SystemError(fmt::format("create {}", dir), errno));
  }
  const std::string databaseCopy = dir + "/" + kDatabaseFile;
  const std::string traefikCopy = dir + "/" + kTraefikFile;

  // An empty file of mode 0600 first: SQLite keeps the mode of a file it opens.
  TRY(WriteNewFile(databaseCopy, ""));
  TRY(db::CopyDatabase(DatabasePath(config), databaseCopy));
  Result<std::string> routes = ReadLocked(config.GetString("traefik.config_path"));
  if (!routes) return Fail(routes.error());
  TRY(WriteNewFile(traefikCopy, *routes));

  // The counts come from the copy, so they describe exactly what was saved.
  auto copy = db::NewDatabase(databaseCopy);
  if (!copy) return Fail(copy.error());
  const int64_t services = copy->DB->Count<db::Service>();
  const int64_t ports = copy->DB->Count<db::Port>();
  Result<std::string> databaseSum = base::FileSha256(databaseCopy);
  if (!databaseSum) return Fail(databaseSum.error());
  Result<std::string> traefikSum = base::FileSha256(traefikCopy);
  if (!traefikSum) return Fail(traefikSum.error());

  std::string manifest = "{\"ports\":" + std::to_string(ports) +
                         ",\"services\":" + std::to_string(services) + ",\"sha256\":{\"" +
                         kTraefikFile + "\":";
  base::AppendJsonString(manifest, *traefikSum);
  manifest += std::string(",\"") + kDatabaseFile + "\":";
  base::AppendJsonString(manifest, *databaseSum);
  manifest += "},\"time\":";
  base::AppendJsonString(manifest, base::Time::Now().Rfc3339());
  manifest += ",\"version\":";
  base::AppendJsonString(manifest, base::Version());
  manifest += "}\n";
  TRY(WriteNewFile(dir + "/" + kManifestFile, manifest));
  base::Print("✓ Backup written to {}: {} services, {} ports\n", dir, services, ports);
  return {};
}

}  // namespace

cli::Command NewBackupCommand(const config::Config& config) {
  cli::Command c;
  c.use = "backup DIR";
  c.short_description = "Back up the database and the Traefik file";
  c.exact_args = 1;
  c.action = [&config](const cli::Invocation& invocation) {
    if (Status done = Backup(config, invocation.args()[0]); !done) {
      log::Fatalf("Backup failed: {}", done.error().message());
    }
  };
  return c;
}

}  // namespace tunnelsmith::cmd
