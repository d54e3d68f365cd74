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

#include "internal/base/time.h"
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

// HMAC-SHA256 of `message` under the key, in hex, as the openssl tool computes it.
std::string Hmac(const std::string& message) {
  testing::ProcessOptions options;
  options.stdin_text = message;
  ProcessResult dgst = testing::RunProcess({"openssl", "dgst", "-sha256", "-hmac", kKey}, options);
  EXPECT_EQ(dgst.status, 0) << dgst.err;
  std::string out = dgst.out.substr(dgst.out.rfind("= ") + 2);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class PortGuardTest : public ::testing::Test {
 protected:
  // The proof of a deployment as the openssl tool computes it: HMAC-SHA256 under the key of
  // "NAME\nPORT\nCONTAINER\nCREATED", CREATED the record's created_at in microseconds.
  std::string OpensslProof(const std::string& name, int port, const std::string& container) {
    const std::vector<std::string> created =
        testing::Sql(database_, "SELECT created_at FROM services WHERE name = '" + name + "'");
    const base::Time at = base::Time::Parse(created.empty() ? "" : created.front());
    return Hmac(name + "\n" + std::to_string(port) + "\n" + container + "\n" +
                std::to_string(at.UnixSeconds() * 1'000'000 + at.Nanos() / 1000));
  }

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

  void Serve(bool guard, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    testing::ProcessOptions options = Options(guard);
    options.env.insert(options.env.end(), env.begin(), env.end());
    serve_ = std::make_unique<testing::Child>(
        testing::TunnelsmithArgv({"--config", config_, "serve"}), options);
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

  // A NewProxy request of a tcp proxy, as frps sends it.
  std::string NewProxy(const std::string& name, int port, const std::string& proof) {
    nlohmann::json content = {{"proxy_name", name},
                              {"proxy_type", "tcp"},
                              {"remote_port", port},
                              {"metas", {{"tunnelsmith_proof", proof}}}};
    return nlohmann::json{{"version", "0.1.0"}, {"op", "NewProxy"}, {"content", content}}.dump();
  }
  // The plugin's reason for refusing, or "allowed".
  std::string Verdict(const std::string& body) {
    testing::HttpReply reply = Post("NewProxy", body);
    EXPECT_EQ(reply.status, 200);
    nlohmann::json verdict = nlohmann::json::parse(reply.body, nullptr, false);
    if (verdict.value("reject", true) == false) return "allowed";
    return verdict.value("reject_reason", reply.body);
  }
  // The proof that the frpc.ini of `container` holds for its one proxy.
  std::string ProofIn(const std::string& container) {
    const std::string ini = fixture_.ReadFile(container, kIni);
    const std::string key = "meta_tunnelsmith_proof = ";
    const size_t at = ini.find(key);
    EXPECT_NE(at, std::string::npos) << ini;
    return at == std::string::npos ? "" : ini.substr(at + key.size(), 64);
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
  const std::string proof = OpensslProof("web", 20000, "box");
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

  const std::string webProof = OpensslProof("web", 20000, "box");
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
      {"proof for another port", newProxy("web", 20000, "tcp", OpensslProof("api", 20001, "other")),
       "wrong proof"},
      {"proof of web for another port",
       newProxy("web", 20000, "tcp", OpensslProof("web", 20001, "box")), "wrong proof"},
      {"deleted service", newProxy("gone", 20002, "tcp", OpensslProof("gone", 20002, "other")),
       R"(no service named "gone")"},
      {"type http", newProxy("web", 20000, "http", webProof),
       R"(proxy type "http" is not allowed, only tcp)"},
      {"port of another service",
       newProxy("web", 20001, "tcp", OpensslProof("api", 20001, "other")),
       R"(port 20001 is not the public port of service "web")"},
      {"no remote_port",
       R"({"version":"0.1.0","op":"NewProxy","content":{"proxy_name":"web","proxy_type":"tcp"}})",
       "missing remote_port"},
  };
  std::set<std::string> rejected;  // the reasons; each is written once
  for (const Case& c : cases) {
    testing::HttpReply reply = Post("NewProxy", c.body);
    EXPECT_EQ(reply.status, 200) << c.what;
    if (c.reason.empty()) {
      EXPECT_EQ(reply.body, "{\"reject\":false,\"unchange\":true}\n") << c.what;
    } else {
      rejected.insert(c.reason);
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
  EXPECT_EQ(audit.size(), rejected.size());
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
  const std::string proof = OpensslProof("web", 20000, "box");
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
  std::set<std::string> secrets = {"frp-token", frpc.AdminPassword("box"),
                                   frpc.AdminPassword("other")};
  std::atomic<bool> done = false;
  std::set<std::string> seen;  // every command line met
  // Only this test's processes (their environment names its test root): other tests of the
  // machine may run beside it with the same settings.
  const std::string marker = "TUNNELSMITH_TEST_ROOT=" + fixture_.root() + '\0';
  std::thread poller([&] {
    while (!done) {
      for (const testing::ProcessView& process : testing::LiveProcesses()) {
        if (process.environ.find(marker) != std::string::npos) seen.insert(process.cmdline);
      }
    }
  });
  // Every proof written, read from frpc.ini as each step leaves it.
  auto proofs = [&](const std::string& container) {
    const std::string ini = fixture_.ReadFile(container, kIni);
    const std::string key = "meta_tunnelsmith_proof = ";
    for (size_t at = ini.find(key); at != std::string::npos; at = ini.find(key, at + 1)) {
      secrets.insert(ini.substr(at + key.size(), 64));
    }
  };
  fixture_.SetDelay(0.05);  // each container command lives long enough to be seen
  Deploy("web", "box");
  Deploy("api", "box");
  proofs("box");
  Deploy("docs", "other");
  proofs("other");
  EXPECT_EQ(Run({"delete", "web"}).status, 0);
  fixture_.SetFRPCActive("other", false);
  EXPECT_EQ(Run({"doctor", "--fix"}).status, 0);
  done = true;
  poller.join();
  ASSERT_EQ(secrets.size(), 6u);  // the token, two passwords, three proofs
  std::set<std::string> leaks;
  size_t containerCommands = 0;
  for (const std::string& cmdline : seen) {
    if (cmdline.find(std::string("exec\0", 5)) != std::string::npos &&
        cmdline.find("incus") != std::string::npos) {
      ++containerCommands;
    }
    for (const std::string& secret : secrets) {
      if (cmdline.find(secret) != std::string::npos) leaks.insert(cmdline);
    }
  }
  EXPECT_EQ(leaks, std::set<std::string>{});
  EXPECT_GT(containerCommands, 0u);
  EXPECT_THAT(fixture_.ReadFile("box", kIni), HasSubstr("token = frp-token\n"));
}

// The proof covered only the name and the port, and the lowest free port goes to the same name
// again: after `web` was deleted and deployed into another container, an frpc.ini that still
// held the old section (a copy of the container made before the deletion, or a container an
// earlier version could not reach when it deleted) opened the port.
TEST_F(PortGuardTest, AProofOfAnEarlierDeploymentOpensNoPort) {
  Deploy("web", "box");
  const std::string earlier = ProofIn("box");
  const std::string copied = fixture_.ReadFile("box", kIni);
  ProcessResult deleted = Run({"delete", "web"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  std::ofstream(fixture_.HostPath("box", kIni), std::ios::trunc) << copied;
  Deploy("web", "other");
  ASSERT_EQ(testing::Sql(database_, "SELECT remote_port FROM services WHERE name = 'web'"),
            std::vector<std::string>{"20000"});
  // The stale section is still in the old container's frpc.ini.
  EXPECT_THAT(fixture_.ReadFile("box", kIni), HasSubstr("meta_tunnelsmith_proof = " + earlier));
  const std::string current = ProofIn("other");
  EXPECT_EQ(current, OpensslProof("web", 20000, "other"));
  EXPECT_NE(current, earlier);

  Serve(true);
  EXPECT_EQ(Verdict(NewProxy("web", 20000, earlier)), "wrong proof");
  EXPECT_EQ(Verdict(NewProxy("web", 20000, current)), "allowed");
}

// frpc.ini files written by earlier versions carry the proof of the name and port alone: it is
// refused with a reason that says what rewrites it, the doctor reports it, and --fix writes the
// proof of the deployment.
TEST_F(PortGuardTest, ProofsOfEarlierVersionsAreRefusedUntilDoctorFixRewritesThem) {
  Deploy("web", "box");
  const std::string outdated = Hmac("web:20000");
  std::string ini = fixture_.ReadFile("box", kIni);
  ini.replace(ini.find(ProofIn("box")), 64, outdated);
  std::ofstream(fixture_.HostPath("box", kIni), std::ios::trunc) << ini;
  ASSERT_EQ(ProofIn("box"), outdated);

  Serve(true);
  EXPECT_EQ(Verdict(NewProxy("web", 20000, outdated)),
            "outdated proof: tunnelsmith doctor --fix rewrites frpc.ini");
  ProcessResult found = Run({"doctor"});
  EXPECT_EQ(found.status, 1);
  EXPECT_THAT(found.out, HasSubstr("frpc-config-differs box: frpc.ini web differs in "
                                   "meta_tunnelsmith_proof; fix: rewrite frpc.ini and restart "
                                   "frpc\n"));
  ProcessResult fixed = Run({"doctor", "--fix"});
  EXPECT_EQ(fixed.status, 0) << fixed.out << fixed.err;
  EXPECT_EQ(ProofIn("box"), OpensslProof("web", 20000, "box"));
  EXPECT_EQ(Verdict(NewProxy("web", 20000, ProofIn("box"))), "allowed");
  const std::vector<std::string> audit = testing::Sql(
      database_, "SELECT message FROM logs WHERE action = 'guard' AND status = 'error'");
  EXPECT_THAT(audit, ::testing::ElementsAre(R"(Port guard rejected proxy "web" on port 20000: )"
                                            "outdated proof: tunnelsmith doctor --fix rewrites "
                                            "frpc.ini"));
}

// The endpoint needs no credentials, and each rejection stored the claimed name twice: 200
// requests with names of 60 KB grew the database and the log by 24 MB each. Names are cut in what
// is written, a repeated rejection is written once a minute, and at most 100 a minute.
TEST_F(PortGuardTest, AFloodOfRejectionsWritesLittle) {
  Serve(true);
  const auto bytes = [&] { return std::filesystem::file_size(database_); };
  const uintmax_t before = bytes();
  const std::string huge(60'000, 'x');
  const std::string cut = "\"" + std::string(100, 'x') + "\"... (60000 bytes)";
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(Verdict(NewProxy(huge, 20000, "")), "no service named " + cut);
  }
  for (int i = 0; i < 150; ++i) {
    EXPECT_EQ(Verdict(NewProxy(std::to_string(i) + huge, 20000, "")).size(), 136u) << i;
  }
  const std::vector<std::string> audit =
      testing::Sql(database_, "SELECT message FROM logs WHERE action = 'guard' ORDER BY id");
  ASSERT_EQ(audit.size(), 100u);
  EXPECT_EQ(audit.front(),
            "Port guard rejected proxy " + cut + " on port 20000: no service named " + cut);
  for (const std::string& message : audit) EXPECT_LE(message.size(), 300u);
  EXPECT_LT(bytes() - before, uintmax_t{200'000});
  serve_->WaitForErr(audit.back());
  EXPECT_LT(serve_->err().size(), 100'000u);
}

// With frp.guard_clients, the endpoint answers only the frp server's addresses, before it reads
// a body; other clients get 403 and nothing is written.
TEST_F(PortGuardTest, GuardClientsRestrictTheEndpointToTheFrpServer) {
  Serve(true, {{"FRP.GUARD_CLIENTS", "192.0.2.7 2001:db8::7"}});
  testing::HttpReply refused = Post("NewProxy", NewProxy("web", 20000, ""));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            "{\"error\":\"forbidden: only the frp server (frp.guard_clients) may ask the port "
            "guard\"}\n");
  EXPECT_THAT(testing::Sql(database_, "SELECT message FROM logs"), ::testing::IsEmpty());

  Serve(true, {{"FRP.GUARD_CLIENTS", "192.0.2.7 ::ffff:127.0.0.1"}});
  EXPECT_EQ(Verdict(NewProxy("web", 20000, "")), R"(no service named "web")");

  ProcessResult invalid = testing::RunTunnelsmith({"--config", config_, "serve"}, [&] {
    testing::ProcessOptions options = Options(true);
    options.env.push_back({"FRP.GUARD_CLIENTS", "127.0.0.1 frps.internal"});
    return options;
  }());
  EXPECT_EQ(invalid.status, 1);
  EXPECT_THAT(invalid.err, HasSubstr("Invalid setting frp.guard_clients \"frps.internal\": want "
                                     "the IP addresses of the frp server\n"));
}

}  // namespace
}  // namespace tunnelsmith

namespace tunnelsmith {
namespace {

// A port opens only for the proxy type of its service's protocol: udp for a udp service, tcp for
// the others, with their proofs as ever.
TEST_F(PortGuardTest, EachProtocolOpensOnlyItsOwnProxyType) {
  Deploy("web", "box");  // 20000, http
  ProcessResult voice = Run({"deploy", "voice", "-c", "other", "-p", "9987", "--protocol", "udp"});
  ASSERT_EQ(voice.status, 0) << voice.err;
  EXPECT_THAT(voice.out, HasSubstr("  Protocol:      udp\n"));
  EXPECT_THAT(voice.out, HasSubstr("\nAccess: udp://10.0.0.1:20001\n"));
  EXPECT_THAT(fixture_.ReadFile("other", kIni),
              HasSubstr("[voice]\ntype = udp\nlocal_ip = 127.0.0.1\nlocal_port = 9987\n"
                        "remote_port = 20001\nmeta_tunnelsmith_proof = "));
  Serve(true);

  const auto proxy = [this](const std::string& name, int port, const std::string& type,
                            const std::string& proof) {
    nlohmann::json body = nlohmann::json::parse(NewProxy(name, port, proof));
    body["content"]["proxy_type"] = type;
    return Verdict(body.dump());
  };
  const std::string webProof = ProofIn("box");
  const std::string voiceProof = ProofIn("other");
  EXPECT_EQ(proxy("web", 20000, "udp", webProof),
            R"(proxy type "udp" is not allowed for service "web", a http service)");
  EXPECT_EQ(proxy("voice", 20001, "tcp", voiceProof),
            R"(proxy type "tcp" is not allowed for service "voice", a udp service)");
  EXPECT_EQ(proxy("voice", 20001, "udp", webProof), "wrong proof");
  EXPECT_EQ(proxy("voice", 20001, "udp", voiceProof), "allowed");
  EXPECT_EQ(proxy("web", 20000, "tcp", webProof), "allowed");
}

}  // namespace
}  // namespace tunnelsmith
