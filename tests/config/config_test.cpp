#include "internal/config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "internal/log/logger.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith::config {
namespace {

using testing::ReadFile;
using testing::TempDir;

// Sets an environment variable for the life of the guard.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Works in `dir` for the life of the guard.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedChdir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// Loads with `cfg_file` and returns what the logger wrote, without time prefixes.
std::string LoadAndLog(Config& config, const std::string& cfg_file) {
  TempDir log_dir;
  const std::string log_path = log_dir.File("log");
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  log::SetOutputFd(fd);
  config.Load(cfg_file);
  log::SetOutputFd(-1);
  ::close(fd);
  return testing::StripLogTimes(ReadFile(log_path));
}

TEST(ConfigTest, ExplicitFileFormatFollowsItsExtension) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string content;
  } cases[] = {
      {"c.yaml", "database:\n  path: from-yaml\n"},
      {"c.yml", "database:\n  path: from-yaml\n"},
      {"c.json", R"({"database": {"path": "from-json"}})"},
      {"c.toml", "[database]\npath = \"from-toml\"\n"},
      {"c.env", "DATABASE.PATH=from-env\n"},
      {"c.dotenv", "database.path=from-env\n"},
      {"dir.d/settings.v2.yaml", "database: {path: from-yaml}\n"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.Write(c.name, c.content);
    Config config;
    EXPECT_EQ(LoadAndLog(config, path), "Using config file: " + path + "\n");
    EXPECT_EQ(config.GetString("database.path").substr(0, 5), "from-") << c.name;
  }
  // The path is logged as given, relative or not.
  ScopedChdir in(dir.path());
  Config config;
  EXPECT_EQ(LoadAndLog(config, "c.toml"), "Using config file: c.toml\n");
  EXPECT_EQ(config.GetString("database.path"), "from-toml");
}

TEST(ConfigTest, AnyProblemLoadsNothingAndLogsNothing) {
  TempDir dir;
  const std::string good = "database:\n  path: x.db\n";
  const std::string cases[] = {
      dir.Write("c.conf", good),
      dir.Write("c.YAML", good),
      dir.Write("noext", good),
      dir.Write("c.", good),
      dir.Write("c.properties", good),
      dir.Write("c.ini", "[database]\npath=x.db\n"),
      dir.Write("c.hcl", good),
      dir.File("missing.yaml"),
      dir.Write("bad.yaml", "database: [\n"),
      dir.Write("list.yaml", "- a\n"),
      dir.Write("c.json", good),
      dir.path() + "/sub.yaml",
  };
  std::filesystem::create_directory(dir.File("sub.yaml"));
  for (const std::string& path : cases) {
    Config config;
    EXPECT_EQ(LoadAndLog(config, path), "") << path;
    EXPECT_EQ(config.GetString("database.path"), "") << path;
  }
}

TEST(ConfigTest, SearchTakesTheFirstNameInOrderAndReadsItAsYaml) {
  struct Case {
    std::vector<std::string> local;   // under ./config
    std::vector<std::string> system;  // under /etc/tunnelsmith
    std::string want;                 // the file taken, relative to the folder, or "" for none
  } cases[] = {
      {{"config.yaml", "config.json"}, {}, "config/config.json"},
      {{"config.yaml", "config.toml"}, {}, "config/config.toml"},
      {{"config.yml", "config.yaml"}, {}, "config/config.yaml"},
      {{"config.yml", "config.env"}, {}, "config/config.yml"},
      {{"config.ini", "config.env"}, {}, "config/config.env"},
      {{"config", "config.ini"}, {}, "config/config.ini"},
      {{"config"}, {}, "config/config"},
      {{"config.conf", "settings.yaml"}, {}, ""},
      {{}, {}, ""},
      // The installed folder comes after every name of ./config, with the same names in order.
      {{}, {"config.yaml", "config.json"}, "etc/tunnelsmith/config.json"},
      {{}, {"config", "config.yml"}, "etc/tunnelsmith/config.yml"},
      {{"config"}, {"config.json"}, "config/config"},
      {{"config.conf"}, {"config.conf", "config"}, "etc/tunnelsmith/config"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ScopedEnv root(kTestRootVariable, dir.path().c_str());
    for (const std::string& name : c.local) {
      dir.Write("config/" + name, "database:\n  path: config/" + name + "\n");  // YAML always
    }
    for (const std::string& name : c.system) {
      dir.Write("etc/tunnelsmith/" + name, "database:\n  path: etc/tunnelsmith/" + name + "\n");
    }
    ScopedChdir in(dir.path());
    Config config;
    const std::string logged = LoadAndLog(config, "");
    if (c.want.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_EQ(logged, "Using config file: " + dir.path() + "/" + c.want + "\n");
    }
    EXPECT_EQ(config.GetString("database.path"), c.want);
  }
}

TEST(ConfigTest, SearchSkipsFoldersButStopsAtAFileThatDoesNotParse) {
  TempDir dir;
  ScopedEnv root(kTestRootVariable, dir.path().c_str());
  dir.Write("etc/tunnelsmith/config.yaml", "database:\n  path: installed\n");
  ScopedChdir in(dir.path());
  // A folder in place of every name of ./config: the installed file is found.
  std::filesystem::create_directories(dir.File("config/config.json"));
  Config config;
  EXPECT_EQ(LoadAndLog(config, ""),
            "Using config file: " + dir.path() + "/etc/tunnelsmith/config.yaml\n");
  EXPECT_EQ(config.GetString("database.path"), "installed");
  // A file that does not parse ends the search all the same.
  dir.Write("config/config.toml", "database: [\n");
  dir.Write("config/config.yaml", "database:\n  path: never\n");
  EXPECT_EQ(LoadAndLog(config, ""), "");
  EXPECT_EQ(config.GetString("database.path"), "");
}

TEST(ConfigTest, EnvironmentWinsUnlessEmpty) {
  TempDir dir;
  const std::string path =
      dir.Write("c.yaml",
                "database:\n  path: file.db\nport_pool:\n  start: 20000\n  end: 20000.9\n"
                "  reserved: [\"20000\", 20001]\n");
  Config config;
  config.Load(path);
  EXPECT_EQ(config.GetString("database.path"), "file.db");
  EXPECT_EQ(config.GetInt("port_pool.end"), 20000);
  {
    ScopedEnv env("DATABASE.PATH", "/tmp/x.db");
    EXPECT_EQ(config.GetString("database.path"), "/tmp/x.db");
    EXPECT_EQ(config.GetString("Database.Path"), "/tmp/x.db");
  }
  {
    ScopedEnv env("DATABASE.PATH", "");
    EXPECT_EQ(config.GetString("database.path"), "file.db");
  }
  {
    ScopedEnv lower("database.path", "/tmp/lower.db");  // only the upper-case name counts
    EXPECT_EQ(config.GetString("database.path"), "file.db");
  }
  for (auto [text, want] :
       {std::pair{"0x2710", 10000}, {"010", 8}, {"abc", 0}, {"21000.5", 21000}}) {
    ScopedEnv env("PORT_POOL.START", text);
    EXPECT_EQ(config.GetInt("port_pool.start"), want) << text;
  }
  EXPECT_EQ(config.GetStringList("port_pool.reserved"),
            (std::vector<std::string>{"20000", "20001"}));
  ScopedEnv env("PORT_POOL.RESERVED", "20000  20990-20999\t20500");
  EXPECT_EQ(config.GetStringList("port_pool.reserved"),
            (std::vector<std::string>{"20000", "20990-20999", "20500"}));
}

TEST(ConfigTest, EnvironmentAloneGivesValuesWhenNoFileIsFound) {
  TempDir dir;
  ScopedChdir in(dir.path());
  ScopedEnv port("SERVER.PORT", "8081");
  Config config;
  config.Load("");
  EXPECT_EQ(config.GetInt("server.port"), 8081);
  EXPECT_EQ(config.GetString("server.host"), "");
  EXPECT_EQ(config.GetInt("port_pool.start"), 0);
  EXPECT_EQ(config.GetStringList("port_pool.reserved"), std::vector<std::string>{});
}

TEST(ConfigTest, KeysMatchIgnoringCaseNestedOrWhole) {
  TempDir dir;
  const std::string path = dir.Write("c.yaml",
                                     "FRP:\n  Server_Addr: 10.0.0.1\n"
                                     "traefik.host_ip: 10.0.0.2\n"
                                     "server.host: whole\n"
                                     "server:\n  host: nested\n  port: ~\n"
                                     "server.port: null\n"
                                     "a:\n  b.c:\n    d: deep\n");
  Config config;
  config.Load(path);
  EXPECT_EQ(config.GetString("frp.server_addr"), "10.0.0.1");
  EXPECT_EQ(config.GetString("FRP.SERVER_ADDR"), "10.0.0.1");
  EXPECT_EQ(config.GetString("traefik.host_ip"), "10.0.0.2");
  // The entry named by the whole key is tried before the nested one.
  EXPECT_EQ(config.GetString("server.host"), "whole");
  // Null entries count as absent.
  EXPECT_EQ(config.GetInt("server.port"), 0);
  EXPECT_EQ(config.GetString("a.b.c.d"), "deep");
  EXPECT_EQ(config.GetString("frp"), "");  // a mapping reads as empty text
  EXPECT_EQ(config.GetString("frp.server_addr.x"), "");
}

TEST(ConfigTest, RepositoryExampleHasWorkingValues) {
  Config config;
  config.Load(testing::TestsDir() + "/../config/config.yaml");
  EXPECT_EQ(config.GetString("database.path"), "data/tunnelsmith.db");
  EXPECT_EQ(config.GetString("traefik.config_path"), "data/traefik-dynamic.yaml");
  EXPECT_EQ(config.GetString("server.host"), "127.0.0.1");
  EXPECT_GT(config.GetInt("server.port"), 0);
  EXPECT_LT(config.GetInt("port_pool.start"), config.GetInt("port_pool.end"));
  EXPECT_FALSE(config.GetStringList("port_pool.reserved").empty());
  EXPECT_GT(config.GetInt("frp.server_port"), 0);
}

}  // namespace
}  // namespace tunnelsmith::config
