// One host name has many spellings (case, an IDNA A-label or Unicode, composed or decomposed, a
// trailing dot): deploy, run as operators run it against a real SQLite file, a real Traefik file
// or a real Redis and the stand-in containers, compares them as one, and refuses names that are
// no host names at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/db/db_testing.h"
#include "tests/support/container_fixture.h"
#include "tests/support/process.h"
#include "tests/support/redis_server.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith {
namespace {

using testing::ContainerFixture;
using ::testing::ElementsAre;
using testing::ProcessResult;
using testing::ReadFile;
using testing::Sql;
using testing::StripLogTimes;
using testing::TempDir;

const std::string kDecomposed = "bu\u0308cher.example.com";  // u + combining diaeresis

class DomainSpellingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ContainerFixture::Supported()) GTEST_SKIP() << "needs root and unshare --mount";
    ProcessResult init = Run({"init"});
    ASSERT_EQ(init.status, 0) << init.err;
  }

  ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", config_});
    testing::ProcessOptions options = fixture_.Options();
    options.cwd = work_.path();
    return testing::RunTunnelsmith(args, options);
  }
  ProcessResult Deploy(const std::string& name, const std::string& domain) {
    return Run({"deploy", name, "-c", "box", "-d", domain, "-p", "8080"});
  }
  // The fatal line of a deployment that must fail.
  std::string Refused(const std::string& name, const std::string& domain) {
    ProcessResult result = Deploy(name, domain);
    EXPECT_EQ(result.status, 1) << domain;
    static const std::regex kFatal("(?:^|\n)(Deployment failed: [^\n]*)\n$");
    std::smatch m;
    const std::string err = StripLogTimes(result.err);
    return std::regex_search(err, m, kFatal) ? m[1].str() : err;
  }
  std::vector<std::string> Stored() {
    return Sql(db_, "SELECT name, domain FROM services ORDER BY id");
  }

  ContainerFixture fixture_{{"box"}};
  TempDir work_;
  std::string db_ = work_.File("tunnelsmith.db");
  std::string traefik_ = work_.Write("traefik.yml",
                                     "http:\n  routers:\n    legacy:\n"
                                     "      rule: Host(`SHOP.example.com.`)\n"
                                     "      service: legacy\n");
  std::string base_ = "database:\n  path: " + db_ +
                      "\nport_pool:\n  start: 20000\n  end: 20004\n"
                      "frp:\n  server_addr: 10.0.0.1\n  server_port: 7000\n  token: s3cret\n"
                      "traefik:\n  config_path: " +
                      traefik_ + "\n  host_ip: 10.0.0.1\n";
  std::string config_ = work_.Write("tunnelsmith.yaml", base_);
};

// Each spelling of a stored service's domain, or of one a hand-written router serves, was stored
// as a new domain, and two routers claimed one host.
TEST_F(DomainSpellingTest, EverySpellingOfATakenDomainIsRefused) {
  ProcessResult deployed = Deploy("books", "Bücher.example.com");
  ASSERT_EQ(deployed.status, 0) << deployed.err;
  const std::string file = ReadFile(traefik_);
  // The stored service keeps its spelling, in the record and in its router.
  EXPECT_THAT(file, ::testing::HasSubstr("rule: Host(`Bücher.example.com`)"));

  const std::string byBooks = " is already used by service books";
  const std::string byLegacy = " is already used by Traefik router legacy in " + traefik_;
  const struct {
    std::string domain, error;
  } cases[] = {
      {"BÜCHER.example.com", "domain BÜCHER.example.com" + byBooks},
      {"xn--bcher-kva.example.com", "domain xn--bcher-kva.example.com" + byBooks},
      {"XN--BCHER-KVA.EXAMPLE.COM.", "domain XN--BCHER-KVA.EXAMPLE.COM." + byBooks},
      {kDecomposed, "domain " + kDecomposed + byBooks},
      {"bücher.example.com.", "domain bücher.example.com." + byBooks},
      {"shop.example.com", "domain shop.example.com" + byLegacy},
      {"ｓｈｏｐ.example.com", "domain ｓｈｏｐ.example.com" + byLegacy},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Refused("other", c.domain), "Deployment failed: validation failed: " + c.error);
  }
  EXPECT_THAT(Stored(), ElementsAre("books|Bücher.example.com"));
  EXPECT_EQ(ReadFile(traefik_), file);

  // Another host beside them is no conflict, and keeps its own spelling too.
  ProcessResult other = Deploy("shop2", "Shop2.example.com.");
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_THAT(Stored(), ElementsAre("books|Bücher.example.com", "shop2|Shop2.example.com."));
}

// Names that are no host names were stored, routed by no request and reported down forever.
TEST_F(DomainSpellingTest, NamesThatAreNoHostNamesAreRefused) {
  const std::string alone = " (give the host name alone, without a scheme or ";
  const struct {
    std::string domain, error;
  } cases[] = {
      {"my shop.example.com", "invalid domain: must not contain blanks"},
      {"shop.example.com/admin", "invalid domain: must not contain \"/\"" + alone + "path)"},
      {"shop.example.com:8443", "invalid domain: must not contain \":\"" + alone + "port)"},
      {"https://shop.example.com", "invalid domain: must not contain \":\"" + alone + "port)"},
      {"shop..example.com", "invalid domain: must not begin with \".\" or contain \"..\""},
      {"☃x.example.com",
       "invalid domain: \"☃x.example.com\" is not a valid international domain name: string "
       "contains a disallowed character"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Refused("web", c.domain), "Deployment failed: validation failed: " + c.error);
  }
  EXPECT_THAT(Stored(), ::testing::IsEmpty());
  EXPECT_THAT(Sql(db_, "SELECT port FROM ports WHERE status != 'free'"), ::testing::IsEmpty());
}

// Redis's routers are compared the same way.
TEST_F(DomainSpellingTest, RedisRoutersAreComparedInEverySpelling) {
  testing::RedisServer redis;
  work_.Write("tunnelsmith.yaml",
              base_ + "  provider: redis\n  redis:\n    addr: " + redis.Address() + "\n");
  redis.Set("traefik/http/routers/hand/rule", "Host(`xn--bcher-kva.example.com`)");
  EXPECT_THAT(Refused("books", "BÜCHER.example.com."),
              ::testing::StartsWith("Deployment failed: validation failed: domain "
                                    "BÜCHER.example.com. is already used by Traefik router hand "
                                    "in Redis at "));
  EXPECT_THAT(Stored(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tunnelsmith
