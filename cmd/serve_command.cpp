// serve: opens the database, builds the web server over it and serves until the process is
// killed.
#include <string>

#include "cmd/commands.h"
#include "internal/base/output.h"
#include "internal/db/database.h"
#include "internal/log/logger.h"
#include "internal/web/server.h"

namespace tunnelsmith::cmd {

cli::Command NewServeCommand(const config::Config& config) {
  cli::Command c;
  c.use = "serve";
  c.short_description = "Start web server";
  c.action = [&config](const cli::Invocation&) {
    auto database = db::NewDatabase(config.GetString("database.path"));
    if (!database) log::Fatalf("Failed to connect database: {}", database.error().message());
    const std::string host = config.GetString("server.host");
    const int64_t port = config.GetInt("server.port");
    // The port pool and the deployer of the service assembly take these two places.
    auto server =
        web::NewServer(/*portPool=*/nullptr, /*deployer=*/nullptr, &*database, host, port);

    base::Print("Starting Tunnelsmith Web Server...\n");
    base::Print("Server: http://{}:{}\n", host, port);
    base::Print("Download: http://{}:{}/download/tunnelsmith\n", host, port);
    auto served = server->Start();
    if (!served) log::Fatalf("Failed to start server: {}", served.error().message());
  };
  return c;
}

}  // namespace tunnelsmith::cmd
