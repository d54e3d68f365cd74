// The register command against a stand-in server (tests/fixtures/register/stand_in.py) that
// answers canned replies and records what it received: the request on the wire, the token, reply
// variants, redirects, compression, and the failures before any reply.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace tunnelsmith {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ProcessOptions;
using testing::ProcessResult;
using ::testing::StartsWith;
using testing::StripLogTimes;
using testing::TempDir;

using nlohmann::json;

// One canned reply of the stand-in.
json Reply(int status, const std::string& body,
           const std::string& contentType = "application/json") {
  return {{"status", status}, {"headers", {{"Content-Type", contentType}}}, {"body", body}};
}
json Redirect(int status, const std::string& location) {
  return {{"status", status}, {"headers", {{"Location", location}}}};
}

// What register web -c c1 -d web.example.com -p 8080 sends.
const std::string kRequestBody =
    R"({"container_name":"c1","domain":"web.example.com","local_port":8080,"service_name":"web"})";

const std::string kSuccessBody =
    R"({"message":"Service deployed successfully at https://web.example.com",)"
    R"("service":{"id":1,"name":"web","container_name":"c1","domain":"web.example.com",)"
    R"("local_port":8080,"remote_port":20001,"status":"active"},"success":true})"
    "\n";

// What register prints for that reply after its first line.
const std::string kSuccessLines =
    "\n✓ Service registered successfully!\n"
    "\nService Details:\n"
    "  Name:          web\n"
    "  Container:     c1\n"
    "  Domain:        web.example.com\n"
    "  Port Mapping:  8080 (container) → 20001 (host)\n"
    "\nAccess URL: https://web.example.com\n";

// The stand-in as a child process, listening on a free port of 127.0.0.1 until the guard ends.
class StandIn {
 public:
  // `routes` maps request paths to replies; `tls` serves https with a fresh self-signed
  // certificate for 127.0.0.1.
  explicit StandIn(const std::map<std::string, json>& routes, bool tls = false) {
    std::vector<std::string> argv = {"python3",
                                     testing::TestsDir() + "/fixtures/register/stand_in.py",
                                     dir_.Write("routes.json", json(routes).dump()), log_};
    if (tls) {
      const std::string cert = dir_.File("cert.pem"), key = dir_.File("key.pem");
      const ProcessResult made = testing::RunProcess(
          {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
           "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1",
           "-addext", "subjectAltName=IP:127.0.0.1"});
      if (made.status != 0) throw std::runtime_error("openssl: " + made.err);
      argv.push_back(cert);
      argv.push_back(key);
    }
    Start(argv);
  }
  ~StandIn() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  std::string Url(const std::string& prefix = "") const {
    return scheme_ + "://127.0.0.1:" + port_ + prefix;
  }

  // The requests received so far, oldest first.
  std::vector<json> Requests() const {
    std::vector<json> requests;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) requests.push_back(json::parse(line));
    return requests;
  }

 private:
  void Start(const std::vector<std::string>& argv) {
    scheme_ = argv.size() > 4 ? "https" : "http";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start the stand-in");
    }
    // The first line is the port.
    char c;
    pollfd ready = {out[0], POLLIN, 0};
    while (::poll(&ready, 1, 30000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') port_ += c;
    ::close(out[0]);
    if (port_.empty()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      throw std::runtime_error("the stand-in did not start");
    }
  }

  TempDir dir_;
  std::string log_ = dir_.File("requests.jsonl");
  std::string scheme_;
  std::string port_;
  pid_t pid_ = -1;
};

class RegisterStandInTest : public ::testing::Test {
 protected:
  // Starting Python costs far more than a request, so the suite shares two stand-ins: `server_`
  // with every canned reply, and `other`, a second host that `server_` redirects to.
  static void SetUpTestSuite() {
    other_ = std::make_unique<StandIn>(
        std::map<std::string, json>{{"/ok/api/register", Reply(200, kSuccessBody)}});
    json gzipped = Reply(200, kSuccessBody);
    gzipped["gzip"] = true;
    // 17 MiB of blanks once decompressed, then an object: a reply too large to keep.
    json huge = Reply(200, std::string(1024, ' '));
    huge["repeat"] = 17 * 1024;
    huge["gzip"] = true;
    server_ = std::make_unique<StandIn>(std::map<std::string, json>{
        {"/ok/api/register", Reply(200, kSuccessBody)},
        {"/null/api/register", Reply(200, "null")},
        {"/no-success/api/register", Reply(200, R"({"message":"done"})")},
        {"/failed/api/register",
         Reply(500,
               R"({"error":"validation failed: service name already exists: web","success":false})"
               "\n")},
        {"/no-service/api/register", Reply(200, R"({"success":true})")},
        {"/plain/api/register", Reply(400, "Missing required fields\n", "text/plain")},
        {"/gzip/api/register", gzipped},
        {"/huge/api/register", huge},
        {"/trailing/api/register", Reply(404, kSuccessBody + "<html>not json</html>")},
        {"/temporary/api/register", Redirect(307, "/ok/api/register")},
        {"/permanent/api/register", Redirect(301, "/ok/api/register")},
        {"/see-other/api/register", Redirect(303, "/ok/api/register")},
        {"/loop/api/register", Redirect(302, "/loop/api/register")},
        {"/here/api/register", Redirect(307, "/away/api/register")},
        {"/away/api/register", Redirect(307, other_->Url("/ok/api/register"))},
    });
  }
  static void TearDownTestSuite() {
    server_.reset();
    other_.reset();
  }
  void SetUp() override { ASSERT_TRUE(server_ && other_) << "the stand-ins did not start"; }

  static inline std::unique_ptr<StandIn> server_;
  static inline std::unique_ptr<StandIn> other_;

  // Runs register in an empty folder (no configuration) without a token in the environment.
  ProcessResult Register(const std::string& url, std::vector<std::string> extra = {},
                         ProcessOptions options = {}) {
    std::vector<std::string> args = {"register",        "web", "-s",  url, "-c", "c1", "-d",
                                     "web.example.com", "-p",  "8080"};
    args.insert(args.end(), extra.begin(), extra.end());
    options.cwd = work_.path();
    options.unset.push_back("TUNNELSMITH_TOKEN");
    return testing::RunTunnelsmith(args, options);
  }
  static std::string Registering(const std::string& url) {
    return "Registering service 'web' to " + url + "...\n";
  }
  static std::string Header(const json& request, const std::string& name) {
    for (const auto& h : request["headers"]) {
      if (h[0] == name) return h[1];
    }
    return "<absent>";
  }

  TempDir work_;
};

TEST_F(RegisterStandInTest, SendsTheRequestAndPrintsTheDeployedService) {
  const size_t before = server_->Requests().size();
  const ProcessResult r = Register(server_->Url("/ok"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Registering(server_->Url("/ok")) + kSuccessLines);
  EXPECT_EQ(r.err, "");

  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), before + 1);
  const json& request = requests.back();
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["path"], "/ok/api/register");
  EXPECT_EQ(request["version"], "HTTP/1.1");
  EXPECT_EQ(request["body"], kRequestBody);
  // Only what every HTTP/1.1 client sends, besides the content type.
  std::vector<std::string> names;
  for (const auto& h : request["headers"]) names.push_back(h[0]);
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("Accept-Encoding", "Content-Length", "Content-Type", "Host",
                                 "User-Agent"));
  EXPECT_EQ(Header(request, "Content-Type"), "application/json");
  EXPECT_EQ(Header(request, "Content-Length"), std::to_string(kRequestBody.size()));
  EXPECT_EQ(Header(request, "User-Agent"), "tunnelsmith/" TUNNELSMITH_PROJECT_VERSION);
}

TEST_F(RegisterStandInTest, TrailingSlashesOfTheServerAreDropped) {
  const ProcessResult r = Register(server_->Url("/ok//"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Registering(server_->Url("/ok//")) + kSuccessLines);
  EXPECT_EQ(server_->Requests().back()["path"], "/ok/api/register");
}

TEST_F(RegisterStandInTest, SendsTheTokenFromTheFlagOrTheEnvironment) {
  struct Case {
    std::vector<std::string> flags;
    std::string environment;  // TUNNELSMITH_TOKEN, "" for unset
    std::string want;         // the Authorization header
  } cases[] = {
      {{"--token", "s3cret"}, "", "Bearer s3cret"},
      {{"-t", "from-flag"}, "from-env", "Bearer from-flag"},
      {{}, "from-env", "Bearer from-env"},
      {{"--token="}, "from-env", "Bearer from-env"},
      {{"-t", ""}, "", "<absent>"},
  };
  for (const Case& c : cases) {
    ProcessOptions options;
    if (!c.environment.empty()) options.env.push_back({"TUNNELSMITH_TOKEN", c.environment});
    const ProcessResult r = Register(server_->Url("/ok"), c.flags, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Header(server_->Requests().back(), "Authorization"), c.want);
    // The token appears nowhere in what the command writes.
    for (const char* secret : {"s3cret", "from-flag", "from-env"}) {
      EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr(secret)));
    }
  }
}

TEST_F(RegisterStandInTest, TheTokenStaysWithTheServerItWasGivenFor) {
  const size_t before = server_->Requests().size();
  const ProcessResult r = Register(server_->Url("/here"), {"-t", "s3cret"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), before + 2);
  EXPECT_EQ(requests.back()["path"], "/away/api/register");
  EXPECT_EQ(Header(requests.back(), "Authorization"), "Bearer s3cret");
  EXPECT_EQ(Header(other_->Requests().back(), "Authorization"), "<absent>");
}

TEST_F(RegisterStandInTest, ATokenWithALineBreakIsRefusedBeforeSending) {
  const size_t before = server_->Requests().size();
  const ProcessResult r = Register(server_->Url("/ok"), {"-t", "abc\r\nX-Injected: 1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(StripLogTimes(r.err), "Invalid token: it contains a control character\n");
  EXPECT_EQ(server_->Requests().size(), before);
}

TEST_F(RegisterStandInTest, ReadsEveryReplyAsJsonWhateverItsStatus) {
  struct Case {
    std::string prefix;
    int status;
    std::string out;  // after the first line
    std::string err;  // log times stripped; a prefix when it ends in ": "
  } cases[] = {
      {"/null", 1, "", "Registration failed: Unknown error\n"},
      {"/no-success", 1, "", "Registration failed: Unknown error\n"},
      {"/failed", 1, "",
       "Registration failed: validation failed: service name already exists: web\n"},
      {"/no-service", 0, "\n✓ Service registered successfully!\n", ""},
      {"/plain", 1, "", "Failed to parse response: "},
      {"/gzip", 0, kSuccessLines, ""},
      {"/trailing", 0, kSuccessLines, ""},
      {"/huge", 1, "", "Failed to read response: the reply is larger than 16 MiB\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult r = Register(server_->Url(c.prefix));
    EXPECT_EQ(r.status, c.status) << c.prefix << "\n" << r.err;
    EXPECT_EQ(r.out, Registering(server_->Url(c.prefix)) + c.out) << c.prefix;
    if (c.err.ends_with(": ")) {
      EXPECT_THAT(StripLogTimes(r.err), StartsWith(c.err)) << c.prefix;
    } else {
      EXPECT_EQ(StripLogTimes(r.err), c.err) << c.prefix;
    }
  }
}

TEST_F(RegisterStandInTest, FollowsRedirectsAsHttpClientsDo) {
  // 307 repeats the POST with its body; 301 and 303 turn it into a GET without one.
  struct Case {
    std::string prefix;
    std::string method;
    std::string body;
  } cases[] = {
      {"/temporary", "POST", kRequestBody},
      {"/permanent", "GET", ""},
      {"/see-other", "GET", ""},
  };
  for (const Case& c : cases) {
    const size_t before = server_->Requests().size();
    const ProcessResult r = Register(server_->Url(c.prefix));
    EXPECT_EQ(r.status, 0) << c.prefix << "\n" << r.err;
    const auto requests = server_->Requests();
    ASSERT_EQ(requests.size(), before + 2) << c.prefix;
    EXPECT_EQ(requests.back()["path"], "/ok/api/register");
    EXPECT_EQ(requests.back()["method"], c.method) << c.prefix;
    EXPECT_EQ(requests.back()["body"], c.body) << c.prefix;
  }

  // The first request and ten redirects, then the client gives up.
  const size_t before = server_->Requests().size();
  const ProcessResult r = Register(server_->Url("/loop"));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(StripLogTimes(r.err), StartsWith("Failed to connect to server: Post \"" +
                                               server_->Url("/loop") + "/api/register\": "));
  EXPECT_EQ(server_->Requests().size(), before + 11);
}

TEST_F(RegisterStandInTest, NoReplyMeansAConnectFailure) {
  StandIn https({{"/ok/api/register", Reply(200, kSuccessBody)}}, /*tls=*/true);
  const std::string hostPort = server_->Url().substr(std::string("http://").size());
  const std::string servers[] = {
      https.Url("/ok"),      // a certificate no root vouches for
      hostPort,              // no scheme
      "ftp://" + hostPort,   // a scheme other than http and https
      "http://127.0.0.1:1",  // nothing listens
      "http://[::1",         // not a URL
  };
  const size_t before = server_->Requests().size();
  for (const std::string& url : servers) {
    const ProcessResult r = Register(url);
    EXPECT_EQ(r.status, 1) << url;
    EXPECT_EQ(r.out, Registering(url)) << url;
    EXPECT_THAT(StripLogTimes(r.err),
                StartsWith("Failed to connect to server: Post \"" + url + "/api/register\": "))
        << url;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_TRUE(https.Requests().empty());
  EXPECT_EQ(server_->Requests().size(), before);
}

TEST_F(RegisterStandInTest, ProxySettingsOfTheEnvironmentAreNotUsed) {
  ProcessOptions options;
  options.env = {{"http_proxy", "http://127.0.0.1:1"},
                 {"HTTP_PROXY", "http://127.0.0.1:1"},
                 {"ALL_PROXY", "http://127.0.0.1:1"}};
  const size_t before = server_->Requests().size();
  const ProcessResult r = Register(server_->Url("/ok"), {}, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(server_->Requests().size(), before + 1);
}

}  // namespace
}  // namespace tunnelsmith
