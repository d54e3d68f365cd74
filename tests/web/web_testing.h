// A web server for tests: in this process, on a free port of 127.0.0.1, over a fresh SQLite
// file and the real port pool and deployer (whose containers are a fake executor), with
// standard output (the statement trace) and the log caught in files.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "internal/core/deploy.h"
#include "internal/core/port_pool.h"
#include "internal/db/database.h"
#include "internal/frpc/frpc_manager.h"
#include "internal/routes/traefik_manager.h"
#include "internal/web/server.h"
#include "tests/db/db_testing.h"
#include "tests/support/fake_executor.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith::testing {

// Serves `binary` as the download, on `host` (127.0.0.1 unless a test needs another address);
// registrations ask for `token`, GET /api/traefik for `traefikToken`.
class TestServer {
 public:
  explicit TestServer(const std::string& binary, web::HttpLimits limits = {},
                      std::string token = "", std::string traefikToken = "",
                      std::string host = "127.0.0.1") {
    auto database = db::NewDatabase(dir_.File("tunnelsmith.db"));
    if (!database) throw std::runtime_error(database.error().message());
    database_ = std::move(*database);
    portPool_ = core::NewPortPool(database_);
    frpcManager_ = frpc::NewFRPCManager(std::make_shared<FakeExecutor>(), "frps.example.com", 7000,
                                        "frp-token", "");
    traefikManager_ = routes::NewTraefikManager(dir_.File("traefik.yml"), "10.0.0.1");
    deployer_ = core::NewDeployer(*portPool_, *frpcManager_, *traefikManager_, database_);
    server_ = web::NewServer(portPool_.get(), deployer_.get(), &database_, std::move(host), 0,
                             {.binaryPath = binary,
                              .limits = limits,
                              .token = std::move(token),
                              .traefikToken = std::move(traefikToken)});
    auto listening = server_->Listen();
    if (!listening) throw std::runtime_error(listening.error().message());
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~TestServer() {
    server_->Close();
    serving_.join();
  }
  uint16_t port() const { return server_->BoundPort(); }
  std::string Log() const { return capture_.Log(); }
  db::Database& database() { return database_; }
  std::string DatabasePath() const { return dir_.File("tunnelsmith.db"); }

 private:
  TempDir dir_;
  Capture capture_;
  db::Database database_;
  std::unique_ptr<core::PortPool> portPool_;
  std::unique_ptr<frpc::FRPCManager> frpcManager_;
  std::unique_ptr<routes::TraefikManager> traefikManager_;
  std::unique_ptr<core::Deployer> deployer_;
  // Last, so that it stops before anything its handlers use goes away.
  std::unique_ptr<web::Server> server_;
  std::thread serving_;
};

}  // namespace tunnelsmith::testing
