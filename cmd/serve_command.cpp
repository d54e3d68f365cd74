// serve: builds the whole component stack and runs the web server until the process is killed.
#include <string>

#include "cmd/assembly.h"
#include "cmd/commands.h"
#include "internal/base/output.h"
#include "internal/base/version.h"
#include "internal/log/logger.h"
#include "internal/web/server.h"

namespace tunnelsmith::cmd {

cli::Command NewServeCommand(const config::Config& config) {
  cli::Command c;
  c.use = "serve";
  c.short_description = "Start web server";
  c.action = [&config](const cli::Invocation&) {
    Assembly a = Assemble(config);
    const std::string host = config.GetString("server.host");
    const int64_t port = config.GetInt("server.port");
    auto server =
        web::NewServer(a.portPool.get(), a.deployer.get(), &a.database, host, port,
                       {.token = config.GetString("server.token"), .guardKey = a.guardKey});

    // Which build answers: the stdout lines below stay as they always were.
    log::Printf("tunnelsmith {} starting", base::Version());
    base::Print("Starting Tunnelsmith Web Server...\n");
    base::Print("Server: http://{}:{}\n", host, port);
    base::Print("Download: http://{}:{}/download/tunnelsmith\n", host, port);
    auto served = server->Start();
    if (!served) log::Fatalf("Failed to start server: {}", served.error().message());
  };
  return c;
}

}  // namespace tunnelsmith::cmd
