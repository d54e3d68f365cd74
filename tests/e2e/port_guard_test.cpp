// The port guard on a real serve: deploy writes the proof into frpc.ini, and POST /frp/handler,
// spoken to as the frp server speaks its plugin protocol, lets a proxy open only the port that
// was given to its service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/frpc/frpc_manager.h"
#include "tests/db/db_testing.h"
#include "tests/support/child.h"
#include "tests/support/container_fixture.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith {
namespace {

using testing::ContainerFixture;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProcessResult;
using testing::TempDir;

constexpr const char* kIni = "/opt/frp/frp_0.52.0_linux_amd64/frpc.ini";
const std::string kKey = "guard-key-0f3a9c";

// The proof as the openssl tool computes it: HMAC-SHA256 of "NAME:PORT" under the key, in hex.
std::string OpensslProof(const std::string& name, int port) {
  testing::ProcessOptions options;
  options.stdin_text = name + ":" + std::to_string(port);
  ProcessResult dgst = testing::RunProcess({"openssl", "dgst", "-sha256", "-hmac", kKey}, options);
  EXPECT_EQ(dgst.status, 0) << dgst.err;
  std::string out = dgst.out.substr(dgst.out.rfind("= ") + 2);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class PortGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ContainerFixture::Supported()) GTEST_SKIP() << "needs root and unshare --mount";
    ProcessResult init = Run({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
  }

  testing::ProcessOptions Options(bool guard, const std::string& key = kKey) {
    testing::ProcessOptions options = fixture_.Options();
    options.cwd = work_.path();
    if (guard) options.env.push_back({"FRP.PORT_GUARD", "true"});
    if (!key.empty()) options.env.push_back({"FRP.GUARD_KEY", key});
    return options;
  }

  ProcessResult Run(std::vector<std::string> args, bool guard = true,
                    const std::string& key = kKey) {
    args.insert(args.begin(), {"--config", config_});
    return testing::RunTunnelsmith(args, Options(guard, key));
  }

  void Deploy(const std::string& name, const std::string& container) {
    ProcessResult deployed =
        Run({"deploy", name, "-c", container, "-d", name + ".example.com", "-p", "8080"});
    ASSERT_EQ(deployed.status, 0) << deployed.err;
  }

  void Serve(bool guard) {
    serve_ = std::make_unique<testing::Child>(
        testing::TunnelsmithArgv({"--config", config_, "serve"}), Options(guard));
    serve_->WaitForErr("Binary download: ");
    testing::WaitForListening(port_);
  }

  testing::HttpReply Post(const std::string& op, const std::string& body) {
    return testing::Fetch(port_, testing::Get("/frp/handler?version=0.1.0&op=" + op,
                                              "Content-Type: application/json\r\nContent-Length: " +
                                                  std::to_string(body.size()) + "\r\n",
                                              "POST") +
                                     body);
  }

  ContainerFixture fixture_{{"box", "other"}};
  TempDir work_;
  uint16_t port_ = testing::FreePort();
  std::string traefik_ = work_.Write("traefik.yml", "");
  std::string database_ = work_.File("tunnelsmith.db");
  std::string config_ =
      work_.Write("tunnelsmith.yaml", "database:\n  path: " + database_ +
                                          "\nport_pool:\n  start: 20000\n  end: 20003\n"
                                          "frp:\n  server_addr: 10.0.0.1\n  server_port: 7000\n"
                                          "  token: frp-token\n"
                                          "traefik:\n  config_path: " +
                                          traefik_ +
                                          "\n  host_ip: 10.0.0.1\nserver:\n  host: 127.0.0.1\n"
                                          "  port: " +
                                          std::to_string(port_) + "\n");
  std::unique_ptr<testing::Child> serve_;
};

TEST_F(PortGuardTest, WritingCommandsNeedTheKeyAndDeployWritesTheProof) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"deploy", "web", "-c", "box", "-d", "w.example.com", "-p", "80"},
        {"delete", "web"},
        {"serve"},
        {"restore", "/nonexistent/backup"}}) {
    ProcessResult refused = Run(args, true, "");
    EXPECT_EQ(refused.status, 1) << args[0];
    EXPECT_THAT(refused.err, HasSubstr("frp.port_guard is on but frp.guard_key is empty"))
        << args[0];
  }
  EXPECT_EQ(Run({"list"}, true, "").status, 0);

  Deploy("web", "box");
  const std::string proof = OpensslProof("web", 20000);
  ASSERT_EQ(proof.size(), 64u);
  EXPECT_THAT(fixture_.ReadFile("box", kIni),
              HasSubstr("[web]\ntype = tcp\nlocal_ip = 127.0.0.1\nlocal_port = 8080\n"
                        "remote_port = 20000\nmeta_tunnelsmith_proof = " +
                        proof + "\n"));
}

TEST_F(PortGuardTest, OnlyTheRightfulProxyOpensItsPort) {
  Deploy("web", "box");     // 20000
  Deploy("api", "other");   // 20001
  Deploy("gone", "other");  // 20002
  ASSERT_EQ(Run({"delete", "gone"}).status, 0);
  Serve(true);

  const std::string webProof = OpensslProof("web", 20000);
  const auto newProxy = [](const std::string& name, int port, const std::string& type,
                           const std::string& proof) {
    nlohmann::json content = {{"user", {{"user", ""}, {"metas", nullptr}, {"run_id", "r1"}}},
                              {"proxy_name", name},
                              {"proxy_type", type},
                              {"remote_port", port}};
    content["metas"] =
        proof.empty() ? nlohmann::json(nullptr) : nlohmann::json{{"tunnelsmith_proof", proof}};
    return nlohmann::json{{"version", "0.1.0"}, {"op", "NewProxy"}, {"content", content}}.dump();
  };
  struct Case {
    std::string what;
    std::string body;
    std::string reason;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {"rightful proxy", newProxy("web", 20000, "tcp", webProof), ""},
      {"no proof", newProxy("web", 20000, "tcp", ""), "missing proof"},
      {"proof for another port", newProxy("web", 20000, "tcp", OpensslProof("api", 20001)),
       "wrong proof"},
      {"proof of web for another port", newProxy("web", 20000, "tcp", OpensslProof("web", 20001)),
       "wrong proof"},
      {"deleted service", newProxy("gone", 20002, "tcp", OpensslProof("gone", 20002)),
       R"(no service named "gone")"},
      {"type http", newProxy("web", 20000, "http", webProof),
       R"(proxy type "http" is not allowed, only tcp)"},
      {"port of another service", newProxy("web", 20001, "tcp", OpensslProof("api", 20001)),
       R"(port 20001 is not the public port of service "web")"},
      {"no remote_port",
       R"({"version":"0.1.0","op":"NewProxy","content":{"proxy_name":"web","proxy_type":"tcp"}})",
       "missing remote_port"},
  };
  int rejected = 0;
  for (const Case& c : cases) {
    testing::HttpReply reply = Post("NewProxy", c.body);
    EXPECT_EQ(reply.status, 200) << c.what;
    if (c.reason.empty()) {
      EXPECT_EQ(reply.body, "{\"reject\":false,\"unchange\":true}\n") << c.what;
    } else {
      ++rejected;
      EXPECT_EQ(reply.body,
                nlohmann::json({{"reject", true}, {"reject_reason", c.reason}}).dump() + "\n")
          << c.what;
    }
  }

  for (const std::string op : {"Login", "Ping", "CloseProxy", "NewWorkConn", "NewUserConn"}) {
    testing::HttpReply reply =
        Post(op, R"({"version":"0.1.0","op":")" + op + R"(","content":{"user":{"user":""}}})");
    EXPECT_EQ(reply.status, 200) << op;
    EXPECT_EQ(reply.body, "{\"reject\":false,\"unchange\":true}\n") << op;
  }

  for (const std::string body : {"not json", "[]", R"({"op":1,"content":{}})",
                                 R"({"op":"NewProxy"})", R"({"op":"NewProxy","content":[]})", ""}) {
    testing::HttpReply reply = Post("NewProxy", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.Header("Content-Type"), "application/json") << body;
    EXPECT_TRUE(nlohmann::json::parse(reply.body, nullptr, false).contains("error")) << body;
  }

  // Each rejection is an audit entry and a log line naming the proxy, port and reason; the
  // proofs and the key appear in neither.
  const std::vector<std::string> audit = testing::Sql(
      database_, "SELECT message FROM logs WHERE action = 'guard' AND status = 'error'");
  EXPECT_EQ(audit.size(), static_cast<size_t>(rejected));
  EXPECT_THAT(audit, ::testing::Contains(
                         R"(Port guard rejected proxy "web" on port 20001: port 20001 is not the )"
                         R"(public port of service "web")"));
  serve_->WaitForErr(R"(no service named "gone")");
  for (const std::string& secret : {webProof, kKey}) {
    EXPECT_THAT(serve_->err() + serve_->out(), Not(HasSubstr(secret)));
    for (const std::string& message : audit) EXPECT_THAT(message, Not(HasSubstr(secret)));
  }
}

// With the guard off, frpc.ini is what it always was and the plugin's path is unknown.
TEST_F(PortGuardTest, GuardOffWritesNoProofAndLeavesTheHandlerUnknown) {
  ProcessResult deployed =
      Run({"deploy", "web", "-c", "box", "-d", "web.example.com", "-p", "8080"}, false);
  ASSERT_EQ(deployed.status, 0) << deployed.err;
  EXPECT_EQ(fixture_.ReadFile("box", kIni),
            "[common]\nserver_addr = 10.0.0.1\nserver_port = 7000\ntoken = frp-token\n"
            "log_file = ./frpc.log\nlog_level = info\n" +
                testing::FrpcAdminLines("frp-token", "box") +
                "\n[web]\ntype = tcp\n"
                "local_ip = 127.0.0.1\nlocal_port = 8080\nremote_port = 20000\n\n");

  Serve(false);
  testing::HttpReply reply = Post("NewProxy", R"({"op":"Login","content":{}})");
  EXPECT_EQ(reply.status, 404);
}

// A host that already runs services turns the guard on: the read-only doctor, which needs no key,
// reports the missing proofs; --fix needs the key, writes them, and then nothing is left.
TEST_F(PortGuardTest, DoctorFixWritesTheProofsWhenTheGuardIsTurnedOn) {
  ProcessResult deployed =
      Run({"deploy", "web", "-c", "box", "-d", "web.example.com", "-p", "8080"}, false);
  ASSERT_EQ(deployed.status, 0) << deployed.err;
  EXPECT_EQ(Run({"doctor"}, false).status, 0);

  ProcessResult found = Run({"doctor"}, true, "");
  EXPECT_EQ(found.status, 1) << found.err;
  EXPECT_THAT(found.out, HasSubstr("frpc-config-differs box: frpc.ini web differs in "
                                   "meta_tunnelsmith_proof; fix: rewrite frpc.ini and restart "
                                   "frpc\n"));
  ProcessResult refused = Run({"doctor", "--fix"}, true, "");
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("frp.port_guard is on but frp.guard_key is empty"));
  EXPECT_THAT(fixture_.ReadFile("box", kIni), Not(HasSubstr("meta_tunnelsmith_proof")));

  ProcessResult fixed = Run({"doctor", "--fix"});
  EXPECT_EQ(fixed.status, 0) << fixed.out << fixed.err;
  EXPECT_THAT(fixed.out, HasSubstr("Fixed: frpc-config-differs box"));
  const std::string proof = OpensslProof("web", 20000);
  EXPECT_THAT(fixture_.ReadFile("box", kIni),
              HasSubstr("remote_port = 20000\nmeta_tunnelsmith_proof = " + proof + "\n"));
  ProcessResult clean = Run({"doctor"});
  EXPECT_EQ(clean.status, 0) << clean.out;
  for (const ProcessResult* r : {&found, &fixed, &clean}) {
    EXPECT_THAT(r->out + r->err, Not(HasSubstr(kKey)));
    EXPECT_THAT(r->out + r->err, Not(HasSubstr(proof)));
  }
  // Another key proves nothing: each proof differs again.
  ProcessResult stale = Run({"doctor"}, true, "another-key");
  EXPECT_EQ(stale.status, 1);
  EXPECT_THAT(stale.out, HasSubstr("web differs in meta_tunnelsmith_proof"));
}

// Every command line on the host, read again and again while services are deployed, deleted and
// repaired: none holds the frp token, a proof or an admin password (frpc.ini reaches the
// containers on standard input), while the container commands themselves are seen.
TEST_F(PortGuardTest, NoSecretIsEverOnACommandLine) {
  const frpc::FRPCManager frpc(nullptr, "", 0, "frp-token", "");
  const std::vector<std::string> secrets = {
      "frp-token",          OpensslProof("web", 20000),    OpensslProof("api", 20001),
      OpensslProof("docs", 20002), frpc.AdminPassword("box"), frpc.AdminPassword("other")};
  std::atomic<bool> done = false;
  std::set<std::string> leaks;
  size_t containerCommands = 0;
  std::thread poller([&] {
    while (!done) {
      for (const testing::ProcessView& process : testing::LiveProcesses()) {
        const std::string& cmdline = process.cmdline;
        if (cmdline.find(std::string("exec\0", 5)) != std::string::npos &&
            cmdline.find("incus") != std::string::npos) {
          ++containerCommands;
        }
        for (const std::string& secret : secrets) {
          if (cmdline.find(secret) != std::string::npos) leaks.insert(cmdline);
        }
      }
    }
  });
  fixture_.SetDelay(0.05);  // each container command lives long enough to be seen
  Deploy("web", "box");
  Deploy("api", "box");
  Deploy("docs", "other");
  EXPECT_EQ(Run({"delete", "web"}).status, 0);
  fixture_.SetFRPCActive("other", false);
  EXPECT_EQ(Run({"doctor", "--fix"}).status, 0);
  done = true;
  poller.join();
  EXPECT_EQ(leaks, std::set<std::string>{});
  EXPECT_GT(containerCommands, 0u);
  EXPECT_THAT(fixture_.ReadFile("box", kIni), HasSubstr("token = frp-token\n"));
}

}  // namespace
}  // namespace tunnelsmith
