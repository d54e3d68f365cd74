// backup and restore: the commands around internal/core's backup.h and restore.h, which do the
// work; here the settings are read, the components assembled and the steps printed.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cmd/assembly.h"
#include "cmd/commands.h"
#include "cmd/doctor_run.h"
#include "cmd/interrupts.h"
#include "cmd/json_failure.h"
#include "internal/base/error.h"
#include "internal/base/json_text.h"
#include "internal/base/output.h"
#include "internal/core/backup.h"
#include "internal/core/findings.h"
#include "internal/core/restore.h"
#include "internal/log/logger.h"

namespace tunnelsmith::cmd {
namespace {

using base::Result;

// With --json the steps are summed up in the one document that ends with the doctor's findings.
class PrintedRestore final : public core::RestoreReport {
 public:
  PrintedRestore(const config::Config& config, bool json) : config(config), json(json) {}

  void Checked(const std::string& dir, const core::BackupManifest& manifest) override {
    say(fmt::format("Backup {} checked: taken {} by version {}, {} services, {} ports\n", dir,
                    manifest.Time, manifest.Version, manifest.Services, manifest.Ports));
  }
  void DatabaseRestored(const std::string& path) override {
    say(fmt::format("✓ Database {} restored\n", path));
  }
  void TraefikFileRestored(const std::string& path) override {
    say(fmt::format("✓ Traefik file {} restored from the backup\n", path));
  }
  void RoutesWritten(size_t services, const std::string& location) override {
    say(fmt::format("✓ Traefik entries of {} {} written to {}\n", services,
                    services == 1 ? "service" : "services", location));
  }
  void ProxiesRemoved(const std::string& container) override {
    say(fmt::format("✓ Sections of services that are gone removed from frpc.ini in {}\n",
                    core::Shown(container)));
  }
  void StepFailed(const std::string& error) override {
    say(fmt::format("✗ {}\n", error));
    errors.push_back(error);
  }
  // The steps that failed after the database was replaced, in order.
  const std::vector<std::string>& Errors() const { return errors; }
  bool Repair(const core::RestoreSummary& summary) override {
    say("Repairing what the containers and the Traefik file still lack:\n");
    std::string head = "\"backup\":";
    base::AppendJsonString(head, summary.Dir);
    head += ",\"database\":";
    base::AppendJsonString(head, summary.Database);
    head += ",\"services\":" + std::to_string(summary.Services) +
            ",\"traefik_file_restored\":" + (summary.TraefikFileRestored ? "true" : "false");
    if (!summary.Errors.empty()) {
      head += ",\"errors\":[";
      for (size_t i = 0; i < summary.Errors.size(); ++i) {
        if (i > 0) head += ',';
        base::AppendJsonString(head, summary.Errors[i]);
      }
      head += ']';
    }
    const bool left = RunDoctor(config, /*fix=*/true, json, head);
    if (json) FailuresAsJson(false);  // the document is out: a failed step is only logged now
    return left;
  }

 private:
  void say(const std::string& line) const {
    if (!json) base::WriteStdout(line);
  }

  const config::Config& config;
  const bool json;
  std::vector<std::string> errors;
};

}  // namespace

cli::Command NewBackupCommand(const config::Config& config) {
  cli::Command c;
  c.use = "backup DIR";
  c.short_description = "Back up the database and the Traefik file";
  c.exact_args = 1;
  c.flags = {{"json", '\0', cli::FlagType::kBool, "Print the manifest as the result", false}};
  c.action = [&config](const cli::Invocation& invocation) {
    if (invocation.GetBool("json")) FailuresAsJson(true);
    const std::string& dir = invocation.args()[0];
    const std::optional<std::string> traefikFile =
        TraefikProviderName(config) == "file"
            ? std::optional<std::string>(config.GetString("traefik.config_path"))
            : std::nullopt;
    if (OnPostgres(config)) {
      log::Fatal(
          "Backup failed: backup copies an SQLite store; back up a PostgreSQL store with pg_dump");
    }
    const std::string database = DatabasePath(config);
    if (base::Status created = core::CreateBackupFolder(dir); !created) {
      log::Fatalf("Backup failed: {}", created.error().message());
    }
    // Ctrl+C or SIGTERM from here on: what has been written goes again, folder and all.
    std::vector<std::string> files;
    for (std::string_view name : core::kBackupFiles) {
      files.push_back(dir + "/" + std::string(name));
      files.push_back(dir + "/" + std::string(name) + "-journal");
    }
    Result<core::BackupSummary> done = [&] {
      const RemoveOnInterrupt removal(std::move(files), dir);
      return core::WriteBackup(database, traefikFile, dir);
    }();
    if (!done) log::Fatalf("Backup failed: {}", done.error().message());
    if (invocation.GetBool("json")) {
      base::WriteStdout(done->Manifest);
    } else {
      base::Print("✓ Backup written to {}: {} services, {} ports\n", dir, done->Services,
                  done->Ports);
    }
  };
  return c;
}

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
    // A restore ends by rewriting frpc.ini: with the port guard on it needs the key, and refuses
    // before anything changes.
    if (invocation.GetBool("json")) FailuresAsJson(true);
    // Every setting is read before anything changes.
    if (OnPostgres(config)) {
      log::Fatal(
          "Restore failed: restore replaces an SQLite store; restore a PostgreSQL store with "
          "pg_restore, then run doctor --fix");
    }
    const ContainerParts containers = AssembleContainerParts(config, Writes::kYes);
    const std::string target = DatabasePath(config);
    std::unique_ptr<routes::RouteStore> routes = RouteStoreOf(config);
    PrintedRestore report(config, invocation.GetBool("json"));
    Result<bool> left =
        core::Restore(invocation.args()[0], target, invocation.GetBool("force"), *routes,
                      *containers.frpcManager, *containers.executor, report);
    if (!left) log::Fatalf("Restore failed: {}", left.error().message());
    if (!report.Errors().empty()) {
      std::string steps;
      for (const std::string& error : report.Errors()) steps += (steps.empty() ? "" : "; ") + error;
      log::Fatalf("Restore failed: {}", steps);
    }
    if (*left) std::exit(1);
  };
  return c;
}

}  // namespace tunnelsmith::cmd
