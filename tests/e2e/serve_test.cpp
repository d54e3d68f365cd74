// serve as operators run it: the built executable on a configuration file and a real SQLite
// file, answering on 127.0.0.1, with its start-up lines, log and failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "internal/base/time.h"
#include "internal/db/database.h"
#include "tests/db/db_testing.h"
#include "tests/support/child.h"
#include "tests/support/hermetic.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith {
namespace {

using testing::Child;
using testing::Fetch;
using testing::Get;
using testing::HttpReply;
using testing::ProcessResult;
using testing::StripLogTimes;
using testing::TempDir;
using testing::WithoutTrace;

// What the command prints once the statement trace is taken out of standard output.
class ServeTest : public ::testing::Test {
 protected:
  // The health checker is off: these tests pin what serve prints and serves without it.
  ServeTest() {
    config_ =
        work_.Write("tunnelsmith.yaml", "database:\n  path: " + work_.File("tunnelsmith.db") +
                                            "\nport_pool:\n  start: 20000\n  end: 20999\n"
                                            "server:\n  host: 127.0.0.1\n  port: " +
                                            std::to_string(port_) + "\nhealth:\n  interval: 0\n");
  }

  void Init() {
    ProcessResult init = testing::RunTunnelsmith({"--config", config_, "init"});
    ASSERT_EQ(init.status, 0) << init.err;
  }

  void AddServices() {
    testing::Capture quiet;  // the store traces to standard output
    auto database = db::NewDatabase(work_.File("tunnelsmith.db"));
    ASSERT_TRUE(database);
    int minute = 0;
    for (const char* status : {"active", "stopped", "active"}) {
      db::Service s;
      s.Name = "svc" + std::to_string(++minute);
      s.ContainerName = "c";
      s.Domain = s.Name + ".example.com";
      s.LocalPort = 8080;
      s.RemotePort = 20000 + minute;
      s.Status = status;
      s.CreatedAt = s.UpdatedAt = base::Time::FromCivil(2025, 1, 2, 3, minute, 5);
      ASSERT_TRUE(database->DB->Create(s));
    }
  }

  // Starts serve and waits until it accepts connections. Its start-up check for inconsistencies
  // runs `incus`, which these tests leave out, as on a host without Incus.
  std::unique_ptr<Child> Serve() {
    auto child = std::make_unique<Child>(testing::TunnelsmithArgv({"--config", config_, "serve"}),
                                         testing::WithoutIncus());
    child->WaitForErr("Binary download: ");
    testing::WaitForListening(port_);
    return child;
  }

  TempDir work_;
  uint16_t port_ = testing::FreePort();
  std::string config_;
};

TEST_F(ServeTest, AnnouncesItselfAndServesEveryRoute) {
  Init();
  AddServices();
  auto serve = Serve();
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  // The start-up check needs `incus`, which this test does not provide.
  EXPECT_EQ(StripLogTimes(serve->err()),
            "Using config file: " + config_ +
                "\ntunnelsmith " TUNNELSMITH_PROJECT_VERSION
                " starting\nWarning: failed to check for inconsistencies: failed to list "
                "containers: exec: \"incus\": executable file not found in $PATH\nStarting web "
                "server on " +
                base + "\nBinary download: " + base + "/download/tunnelsmith\n");
  serve->WaitForOut("/download/tunnelsmith\n");
  EXPECT_EQ(WithoutTrace(serve->out()), "Starting Tunnelsmith Web Server...\nServer: " + base +
                                            "\nDownload: " + base + "/download/tunnelsmith\n");

  HttpReply page = Fetch(port_, Get("/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, ::testing::HasSubstr("<html lang=\"zh-CN\">"));

  auto ports = nlohmann::json::parse(Fetch(port_, Get("/api/ports")).body);
  EXPECT_EQ(ports["total"], 100);
  EXPECT_EQ(ports["ports"][0]["port"], 20000);
  EXPECT_EQ(ports["ports"][99]["port"], 20099);

  EXPECT_EQ(Fetch(port_, Get("/api/stats")).body,
            "{\"ports\":{\"free\":1000,\"reserved\":0,\"total\":1000,\"used\":0},"
            "\"services\":{\"active\":2,\"total\":3}}\n");
  auto services = nlohmann::json::parse(Fetch(port_, Get("/api/services")).body);
  EXPECT_EQ(services["total"], 3);
  EXPECT_EQ(services["services"][0]["name"], "svc3");

  EXPECT_EQ(Fetch(port_, Get("/api//services")).Header("Location"), "/api/services");
  EXPECT_EQ(Fetch(port_, Get("/download")).Header("Location"), "/");

  // The download is the running executable itself.
  HttpReply binary = Fetch(port_, Get("/download/tunnelsmith"));
  EXPECT_EQ(binary.status, 200);
  EXPECT_EQ(binary.Header("Content-Disposition"), "attachment; filename=tunnelsmith");
  EXPECT_TRUE(binary.body == testing::ReadFile(testing::TunnelsmithBinary()));
  serve->WaitForErr("Binary downloaded by 127.0.0.1:");
}

TEST_F(ServeTest, SecondServeOnTheSamePortFails) {
  auto first = Serve();
  ProcessResult second =
      testing::RunTunnelsmith({"--config", config_, "serve"}, testing::WithoutIncus());
  EXPECT_EQ(second.status, 1);
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(WithoutTrace(second.out), "Starting Tunnelsmith Web Server...\nServer: " + base +
                                          "\nDownload: " + base + "/download/tunnelsmith\n");
  EXPECT_THAT(StripLogTimes(second.err),
              ::testing::EndsWith("\nBinary download: " + base +
                                  "/download/tunnelsmith\nFailed to start server: listen tcp "
                                  "127.0.0.1:" +
                                  std::to_string(port_) + ": bind: address already in use\n"));
  EXPECT_EQ(Fetch(port_, Get("/x")).status, 404);  // the first one is still serving
}

// A port that is none (absent, a stray blank, out of range) would have the server listen on a
// random port, on every interface when the host is empty too; such settings are refused before
// anything else happens, the database included.
TEST_F(ServeTest, RefusesServerSettingsOutOfRange) {
  struct Case {
    std::string server;  // the lines under server:
    std::string error;
  } cases[] = {
      {"", "Invalid setting server.port \"\": want a port number from 1 to 65535"},
      {"  port: 0\n", "Invalid setting server.port \"0\": want a port number from 1 to 65535"},
      {"  port: \"18080 \"\n",
       "Invalid setting server.port \"18080 \": want a port number from 1 to 65535"},
      {"  port: 65536\n",
       "Invalid setting server.port \"65536\": want a port number from 1 to 65535"},
      {"  port: -80\n", "Invalid setting server.port \"-80\": want a port number from 1 to 65535"},
      {"  port: 8080\n  max_connections: 0\n",
       "Invalid setting server.max_connections \"0\": want a whole number from 1 to 1000000"},
      {"  port: 8080\n  max_connections_per_client: 1o24\n",
       "Invalid setting server.max_connections_per_client \"1o24\": want a whole number from 1 to "
       "1000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    const std::string config =
        work_.Write("bad.yaml", "database:\n  path: " + work_.File("bad.db") + "\nserver:\n" +
                                    "  host: 127.0.0.1\n" + c.server);
    ProcessResult r = testing::RunTunnelsmith({"--config", config, "serve"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(StripLogTimes(r.err), "Using config file: " + config + "\n" + c.error + "\n");
    EXPECT_FALSE(std::filesystem::exists(work_.File("bad.db")));
  }
}

// Requests never wait for whoever reads the statement trace: with its standard output a full
// pipe, serve goes on answering, and once the pipe is read a line says how many entries it had to
// drop meanwhile; the entries that do appear are whole, and new ones follow.
TEST_F(ServeTest, AnswersWhileNobodyReadsItsTrace) {
  Init();
  auto serve = Serve();
  // From here on nothing reads serve's output until the requests are done. Each request traces
  // five statements, about 1 kB; 2,000 of them fill the pipe and the trace's queue many times.
  testing::HttpConnection connection(port_);
  for (int i = 0; i < 2000; ++i) {
    connection.Send(Get("/api/stats"));
    ASSERT_EQ(connection.Read().status, 200) << "request " << i;
  }

  const std::string dropped = " entries dropped while the output was not read\n";
  serve->WaitForOut(dropped);
  static const std::regex kDropped(
      "\r\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \\[trace\\] "
      "[1-9]\\d* entries dropped while the output was not read\n");
  const std::string withoutDropped = std::regex_replace(serve->out(), kDropped, "");
  EXPECT_EQ(withoutDropped.find(dropped), std::string::npos) << "a malformed count line";
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(WithoutTrace(withoutDropped), "Starting Tunnelsmith Web Server...\nServer: " + base +
                                              "\nDownload: " + base + "/download/tunnelsmith\n");

  ASSERT_EQ(Fetch(port_, Get("/api/ports")).status, 200);
  serve->WaitForOut("SELECT * FROM `ports` ORDER BY port ASC LIMIT 100\n");
}

TEST_F(ServeTest, UnopenableDatabaseIsFatalBeforeAnything) {
  const std::string config =
      work_.Write("bad.yaml", "database:\n  path: " + work_.File("missing/dir/x.db") +
                                  "\nserver:\n  port: 8080\n");
  ProcessResult r = testing::RunTunnelsmith({"--config", config, "serve"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(StripLogTimes(r.err),
            "Using config file: " + config +
                "\nFailed to connect database: failed to connect database: unable to open "
                "database file: no such file or directory\n");
}

}  // namespace
}  // namespace tunnelsmith
