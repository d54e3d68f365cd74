// store: moving a host's store. `store copy` copies the SQLite store of database.path into an
// empty PostgreSQL database.
#include <fmt/format.h>

#include "cmd/assembly.h"
#include "cmd/commands.h"
#include "internal/base/output.h"
#include "internal/db/store_copy.h"
#include "internal/log/logger.h"

namespace tunnelsmith::cmd {
namespace {

cli::Command NewStoreCopyCommand(const config::Config& config) {
  cli::Command c;
  c.use = "copy";
  c.short_description = "Copy the SQLite store into an empty PostgreSQL database";
  c.long_description =
      "Copy every table of the SQLite store at database.path, with its rows and identifiers, into\n"
      "the empty PostgreSQL database of --to (default: database.url), in one transaction. Stop\n"
      "serve and every other command first. A password belongs in ~/.pgpass or PGPASSWORD, never\n"
      "in --to, which every user of the host can read.";
  c.exact_args = 0;
  c.flags = {{"to", '\0', cli::FlagType::kString,
              "libpq connection string of the target (default: database.url)", false}};
  c.action = [&config](const cli::Invocation& invocation) {
    const std::string from = config.GetString("database.path");
    if (from.empty()) {
      log::Fatal("Store copy failed: database.path is empty: set it to the SQLite store to copy");
    }
    std::string to = invocation.GetString("to");
    if (to.empty()) {
      to = config.GetString("database.url");
    } else if (db::UrlHasPassword(to)) {
      // A command line is visible to every user of the host.
      log::Fatal(
          "Store copy failed: --to holds a password: put it in ~/.pgpass or PGPASSWORD, or set "
          "database.url");
    }
    if (to.empty()) log::Fatal("Store copy failed: no target: give --to or set database.url");
    auto copied = db::CopyToPostgres(from, to);
    if (!copied) log::Fatalf("Store copy failed: {}", copied.error().message());
    base::Print("✓ Copied {} into PostgreSQL: {} tables, {} ports, {} services, {} log entries\n",
                from, copied->Tables, copied->Ports, copied->Services, copied->Logs);
  };
  return c;
}

}  // namespace

cli::Command NewStoreCommand(const config::Config& config) {
  cli::Command c;
  c.use = "store";
  c.short_description = "Move the store to PostgreSQL";
  c.long_description = "Copy a host's SQLite store into an empty PostgreSQL database";
  c.commands = {NewStoreCopyCommand(config)};
  return c;
}

}  // namespace tunnelsmith::cmd
