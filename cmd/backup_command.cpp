// backup: a consistent copy of the database and the Traefik file, taken while serve and
// deployments go on, with a manifest that restore checks the copy against.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "cmd/assembly.h"
#include "cmd/commands.h"
#include "cmd/doctor_run.h"
#include "cmd/json_failure.h"
#include "internal/base/error.h"
#include "internal/base/json_text.h"
#include "internal/base/output.h"
#include "internal/base/read_file.h"
#include "internal/base/replace_file.h"
#include "internal/base/sha256.h"
#include "internal/base/time.h"
#include "internal/base/version.h"
#include "internal/config/formats.h"
#include "internal/db/database.h"
#include "internal/db/online_copy.h"
#include "internal/log/logger.h"
#include "internal/routes/traefik_manager.h"

namespace tunnelsmith::cmd {
namespace {

using base::Fail;
using base::Result;
using base::Status;
using base::Wrap;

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

// The Traefik file's text, read under the lock its writers take, so no change is half seen. A
// write replaces the file with a new inode, so a lock taken on a file replaced meanwhile is taken
// again on the new one.
Result<std::string> ReadLocked(const std::string& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(base::SystemError(fmt::format("read {}", path), errno));
    const auto failed = [&](std::string_view what) {
      const int err = errno;
      ::close(fd);
      return Fail(base::SystemError(fmt::format("{} {}", what, path), err));
    };
    while (::flock(fd, LOCK_SH) != 0) {
      if (errno != EINTR) return failed("lock");
    }
    struct stat held {};
    struct stat current {};
    if (::fstat(fd, &held) != 0) return failed("stat");
    if (::stat(path.c_str(), &current) != 0 || held.st_dev != current.st_dev ||
        held.st_ino != current.st_ino) {
      ::close(fd);
      continue;  // replaced or removed meanwhile: the next open finds out which
    }
    Result<std::string> text = base::ReadAll(fd, path);
    ::close(fd);
    return text;
  }
}

// Removes what a backup cut short has written, so DIR can be given again.
void RemoveBackup(const std::string& dir) {
  for (const char* name : {kManifestFile, kTraefikFile, kDatabaseFile}) {
    ::unlink((dir + "/" + name).c_str());
    ::unlink((dir + "/" + name + "-journal").c_str());
  }
  ::rmdir(dir.c_str());
}

Status WriteBackup(const config::Config& config, const std::string& dir, bool json) {
  const std::string databaseCopy = dir + "/" + kDatabaseFile;
  const std::string traefikCopy = dir + "/" + kTraefikFile;

  // An empty file of mode 0600 first: SQLite keeps the mode of a file it opens.
  TRY(WriteNewFile(databaseCopy, ""));
  TRY(db::CopyDatabase(DatabasePath(config), databaseCopy));
  // With the routes in Redis or served from the records, the file is not theirs: the backup
  // holds it empty, and a restore writes the routes from the records.
  Result<std::string> routes = TraefikProviderName(config) == "file"
                                   ? ReadLocked(config.GetString("traefik.config_path"))
                                   : Result<std::string>(std::string());
  if (!routes) return Fail(routes.error());
  TRY(WriteNewFile(traefikCopy, *routes));

  // The counts come from the copy, so they describe exactly what was saved.
  // The copy is closed again before its checksum is taken.
  int64_t services = 0;
  int64_t ports = 0;
  {
    auto copy = db::NewDatabase(databaseCopy);
    if (!copy) return Fail(copy.error());
    services = copy->DB->Count<db::Service>();
    ports = copy->DB->Count<db::Port>();
  }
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
  if (json) {
    base::WriteStdout(manifest);
  } else {
    base::Print("✓ Backup written to {}: {} services, {} ports\n", dir, services, ports);
  }
  return {};
}

Status Backup(const config::Config& config, const std::string& dir, bool json) {
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return Fail(fmt::format("{} already exists: give a new folder", dir));
    return Fail(base::SystemError(fmt::format("create {}", dir), errno));
  }
  Status written = WriteBackup(config, dir, json);
  if (!written) RemoveBackup(dir);
  return written;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// What the manifest of a sound backup says.
struct Manifest {
  int64_t services = 0;
  int64_t ports = 0;
  std::string time;
  std::string version;
};

// Reads DIR/manifest.json and compares the checksums of both files with it. Errors: "backup DIR
// is damaged: ..." when a file is missing or differs from its checksum.
Result<Manifest> CheckBackup(const std::string& dir) {
  const std::string manifestPath = dir + "/" + kManifestFile;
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
  for (const char* name : {kDatabaseFile, kTraefikFile}) {
    auto expected = sums->AsMap()->find(name);
    if (expected == sums->AsMap()->end()) {
      return Fail(
          fmt::format("backup {} is damaged: the manifest has no checksum of {}", dir, name));
    }
    Result<std::string> actual = base::FileSha256(dir + "/" + name);
    if (!actual)
      return Fail(fmt::format("backup {} is damaged: {}", dir, actual.error().message()));
    if (*actual != config::ToText(expected->second)) {
      return Fail(fmt::format("backup {} is damaged: {} does not match its checksum in {}", dir,
                              name, kManifestFile));
    }
  }
  Manifest manifest;
  if (const config::Value* v = field("services")) manifest.services = config::ToInt(*v);
  if (const config::Value* v = field("ports")) manifest.ports = config::ToInt(*v);
  if (const config::Value* v = field("time")) manifest.time = config::ToText(*v);
  if (const config::Value* v = field("version")) manifest.version = config::ToText(*v);
  return manifest;
}

// Puts the backup in place; returns whether inconsistencies remain after the repair.
Result<bool> Restore(const config::Config& config, const std::string& dir, bool force, bool json) {
  // With --json the steps are summed up in the one document that ends with the doctor's findings.
  const auto say = [json](const std::string& line) {
    if (!json) base::WriteStdout(line);
  };
  // A restore ends by rewriting frpc.ini: with the port guard on it needs the key, and refuses
  // before anything changes.
  (void)GuardKey(config, Writes::kYes);
  Result<Manifest> manifest = CheckBackup(dir);
  if (!manifest) return Fail(manifest.error());
  say(fmt::format("Backup {} checked: taken {} by version {}, {} services, {} ports\n", dir,
                  manifest->time, manifest->version, manifest->services, manifest->ports));

  const std::string target = DatabasePath(config);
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
  TRY(db::CopyDatabase(dir + "/" + kDatabaseFile, target));
  say(fmt::format("✓ Database {} restored\n", target));
  size_t restored = 0;
  bool traefikRestored = false;

  {
    const Assembly assembly = Assemble(config);
    auto services = assembly.database.DB->Find<db::Service>({.order = "id"});
    if (!services) return Fail(Wrap("failed to read the restored services", services.error()));
    routes::RouteStore& store = *assembly.routeStore;
    // A host without a Traefik file gets the backup's, with the entries of others in it.
    if (const auto* file = dynamic_cast<const routes::TraefikManager*>(&store);
        file != nullptr && !Exists(file->ConfigPath())) {
      Result<std::string> saved = base::ReadFile(dir + "/" + kTraefikFile);
      if (!saved) return Fail(saved.error());
      TRY(base::ReplaceFile(file->ConfigPath(), *saved, 0644));
      say(fmt::format("✓ Traefik file {} restored from the backup\n", file->ConfigPath()));
      traefikRestored = true;
    }
    for (const db::Service& service : *services) {
      if (!store.KeepsRoutes()) break;
      if (Status added = store.AddService(service.Name, service.Domain, service.RemotePort);
          !added) {
        return Fail(Wrap(fmt::format("failed to restore the Traefik entries of {}", service.Name),
                         added.error()));
      }
    }
    restored = services->size();
    say(fmt::format("✓ Traefik entries of {} {} written to {}\n", restored,
                    restored == 1 ? "service" : "services", store.Location()));
  }

  say("Repairing what the containers and the Traefik file still lack:\n");
  std::string head = "\"backup\":";
  base::AppendJsonString(head, dir);
  head += ",\"database\":";
  base::AppendJsonString(head, target);
  head += ",\"services\":" + std::to_string(restored) +
          ",\"traefik_file_restored\":" + (traefikRestored ? "true" : "false");
  return RunDoctor(config, /*fix=*/true, json, head);
}

}  // namespace

cli::Command NewBackupCommand(const config::Config& config) {
  cli::Command c;
  c.use = "backup DIR";
  c.short_description = "Back up the database and the Traefik file";
  c.exact_args = 1;
  c.flags = {{"json", '\0', cli::FlagType::kBool, "Print the manifest as the result", false}};
  c.action = [&config](const cli::Invocation& invocation) {
    if (invocation.GetBool("json")) FailuresAsJson(true);
    if (Status done = Backup(config, invocation.args()[0], invocation.GetBool("json")); !done) {
      log::Fatalf("Backup failed: {}", done.error().message());
    }
  };
  return c;
}

}  // namespace tunnelsmith::cmd

namespace tunnelsmith::cmd {

cli::Command NewRestoreCommand(const config::Config& config) {
  cli::Command c;
  c.use = "restore DIR";
  c.short_description = "Restore the database and the Traefik entries from a backup";
  c.long_description =
      "Check the backup in DIR against its manifest, put its database in place, write the Traefik\n"
      "entries of its services and repair the containers as doctor --fix does. A database that\n"
      "already holds services is only replaced with --force. Exits with status 0 when nothing is\n"
      "left to repair, 1 otherwise.";
  c.exact_args = 1;
  c.flags = {
      {"force", '\0', cli::FlagType::kBool, "Replace a database that already holds services",
       false},
      {"json", '\0', cli::FlagType::kBool, "Print what was done as one JSON document", false},
  };
  c.action = [&config](const cli::Invocation& invocation) {
    Result<bool> left = Restore(config, invocation.args()[0], invocation.GetBool("force"),
                                invocation.GetBool("json"));
    if (!left) log::Fatalf("Restore failed: {}", left.error().message());
    if (*left) std::exit(1);
  };
  return c;
}

}  // namespace tunnelsmith::cmd
