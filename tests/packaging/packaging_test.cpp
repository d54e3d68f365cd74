// What the package installs keeps up with the program: the manual page describes every command,
// flag and setting the program has (the commands and flags come from the built program's own
// help, the settings from the keys the sources read), and the shipped configuration uses only
// settings that exist, with the installed paths.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith {
namespace {

std::string SourceRoot() { return testing::TestsDir() + "/.."; }

// The manual's source as a reader sees its words: font changes dropped, "\-" as "-", quotes gone.
std::vector<std::string> ManualLines() {
  std::string text = testing::ReadFile(SourceRoot() + "/packaging/tunnelsmith.1.in");
  text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
  text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
  text = std::regex_replace(text, std::regex("\""), "");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text of each ".SS" section of the manual by the first word of its heading, and of each
// ".SH" section by its heading.
std::map<std::string, std::string> ManualSections() {
  std::map<std::string, std::string> sections;
  std::string* current = nullptr;
  for (const std::string& line : ManualLines()) {
    if (line.starts_with(".SS ") || line.starts_with(".SH ")) {
      std::string heading = line.substr(4);
      if (line.starts_with(".SS ")) heading = heading.substr(0, heading.find(' '));
      current = &sections[heading];
    }
    if (current != nullptr) *current += line + "\n";
  }
  return sections;
}

// The names listed in a section ("Available Commands:", "Flags:") of a help text.
std::vector<std::string> HelpList(const std::string& help, const std::string& section) {
  std::vector<std::string> names;
  const size_t start = help.find("\n" + section + "\n");
  if (start == std::string::npos) return names;
  std::istringstream in(help.substr(start + section.size() + 2));
  static const std::regex kFlag(R"(--([a-z0-9-]+))");
  for (std::string line; std::getline(in, line) && !line.empty();) {
    if (section == "Flags:") {
      std::smatch m;
      if (std::regex_search(line, m, kFlag)) names.push_back(m[1]);
    } else {
      std::istringstream words(line);
      std::string name;
      words >> name;
      names.push_back(name);
    }
  }
  return names;
}

std::string Help(const std::vector<std::string>& command) {
  std::vector<std::string> args = command;
  args.push_back("--help");
  testing::ProcessResult r = testing::RunTunnelsmith(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(ManualTest, DescribesEveryCommandAndFlag) {
  const std::map<std::string, std::string> sections = ManualSections();
  const std::string rootHelp = Help({});
  const std::vector<std::string> commands = HelpList(rootHelp, "Available Commands:");
  ASSERT_GE(commands.size(), 9u) << rootHelp;

  for (const std::string& flag : HelpList(rootHelp, "Flags:")) {
    EXPECT_NE(sections.at("OPTIONS").find("--" + flag), std::string::npos)
        << "OPTIONS lacks --" << flag;
  }
  for (const std::string& command : commands) {
    auto section = sections.find(command);
    ASSERT_NE(section, sections.end()) << "COMMANDS lacks a .SS for " << command;
    const std::string help = Help({command});
    for (const std::string& flag : HelpList(help, "Flags:")) {
      if (flag == "help") continue;  // under OPTIONS
      EXPECT_NE(section->second.find("--" + flag), std::string::npos)
          << "the section of " << command << " lacks --" << flag;
    }
    // Subcommands (the shells of completion) are named in the heading.
    const std::string heading = section->second.substr(0, section->second.find('\n'));
    for (const std::string& sub : HelpList(help, "Available Commands:")) {
      EXPECT_NE(heading.find(sub), std::string::npos) << command << " " << sub;
    }
  }
}

// The keys of every setting the sources read: the first argument of config.GetString("a.b") and
// its siblings, and the key handed with the configuration to a helper: Seconds(config, "a.b", …).
std::set<std::string> SettingsReadBySources() {
  static const std::regex kRead(
      R"re((?:\bGet[A-Za-z]*\(|\(\s*config\s*,)\s*"([a-z0-9_]+(\.[a-z0-9_]+)+)")re");
  std::set<std::string> keys;
  for (const char* folder : {"cmd", "internal"}) {
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(SourceRoot() + "/" + folder)) {
      const std::string path = entry.path().string();
      if (!path.ends_with(".cpp") && !path.ends_with(".h")) continue;
      const std::string text = testing::ReadFile(path);
      for (std::sregex_iterator it(text.begin(), text.end(), kRead), end; it != end; ++it) {
        keys.insert((*it)[1]);
      }
    }
  }
  return keys;
}

// The keys of packaging/settings.txt, which the manual's SETTINGS section is made of.
std::set<std::string> DocumentedSettings() {
  std::set<std::string> documented;
  std::istringstream table(testing::ReadFile(SourceRoot() + "/packaging/settings.txt"));
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line.starts_with("#")) continue;
    documented.insert(line.substr(0, line.find(' ')));
  }
  return documented;
}

TEST(ManualTest, DescribesEverySettingTheProgramReads) {
  const std::set<std::string> documented = DocumentedSettings();
  const std::string readme = testing::ReadFile(SourceRoot() + "/README.md");
  const std::set<std::string> read = SettingsReadBySources();
  ASSERT_TRUE(read.contains("database.path"));
  for (const std::string& key : read) {
    EXPECT_TRUE(documented.contains(key)) << "packaging/settings.txt lacks " << key;
    EXPECT_NE(readme.find(key), std::string::npos) << "README.md lacks " << key;
  }
}

// The dotted keys of the leaves of a YAML mapping.
void CollectKeys(const YAML::Node& node, const std::string& prefix, std::set<std::string>& keys) {
  if (!node.IsMap()) {
    keys.insert(prefix);
    return;
  }
  for (const auto& entry : node) {
    const std::string key = entry.first.as<std::string>();
    CollectKeys(entry.second, prefix.empty() ? key : prefix + "." + key, keys);
  }
}

TEST(ShippedConfigTest, UsesExistingSettingsAndTheInstalledPaths) {
  const std::string path = SourceRoot() + "/packaging/config.yaml";
  std::set<std::string> keys;
  CollectKeys(YAML::LoadFile(path), "", keys);
  const std::set<std::string> documented = DocumentedSettings();
  for (const std::string& key : keys) {
    EXPECT_TRUE(documented.contains(key)) << "packaging/config.yaml sets an unknown " << key;
  }

  config::Config config;
  config.Load(path);
  EXPECT_EQ(config.GetString("database.path"), "/var/lib/tunnelsmith/tunnelsmith.db");
  EXPECT_EQ(config.GetString("traefik.config_path"), "/etc/traefik/dynamic/tunnelsmith.yml");
  EXPECT_LT(config.GetInt("port_pool.start"), config.GetInt("port_pool.end"));
  EXPECT_GT(config.GetInt("server.port"), 0);
  // Nothing is reachable from elsewhere, and registration stays off, until the operator says so.
  EXPECT_EQ(config.GetString("server.host"), "127.0.0.1");
  EXPECT_EQ(config.GetString("server.token"), "");
}

// The example configuration that scripts/run serves, and that the README's walk-through starts
// from: only existing settings, and an frp server that a container can reach (127.0.0.1 inside a
// container is the container itself).
TEST(ExampleConfigTest, UsesExistingSettingsAndAnFrpServerOutsideTheContainer) {
  const std::string path = SourceRoot() + "/config/config.yaml";
  std::set<std::string> keys;
  CollectKeys(YAML::LoadFile(path), "", keys);
  const std::set<std::string> documented = DocumentedSettings();
  for (const std::string& key : keys) {
    EXPECT_TRUE(documented.contains(key)) << "config/config.yaml sets an unknown " << key;
  }
  config::Config config;
  config.Load(path);
  const std::string frp = config.GetString("frp.server_addr");
  EXPECT_FALSE(frp.empty());
  for (const std::string loopback : {"127.", "localhost", "::1", "[::1]", "0.0.0.0"}) {
    EXPECT_FALSE(frp.starts_with(loopback)) << "frp.server_addr " << frp;
  }
}

// The walk-through's Traefik: HTTP on 80 only redirects to HTTPS on 443, the resolver is the one
// every route names, and the file provider reads the file the shipped configuration writes.
TEST(WalkThroughFilesTest, TraefikServesTheRoutesFileOnHttpsAndRedirectsHttp) {
  const YAML::Node traefik = YAML::LoadFile(SourceRoot() + "/config/traefik.yml");
  const YAML::Node web = traefik["entryPoints"]["web"];
  EXPECT_EQ(web["address"].as<std::string>(""), ":80");
  EXPECT_EQ(web["http"]["redirections"]["entryPoint"]["to"].as<std::string>(""), "websecure");
  EXPECT_EQ(web["http"]["redirections"]["entryPoint"]["scheme"].as<std::string>(""), "https");
  EXPECT_EQ(traefik["entryPoints"]["websecure"]["address"].as<std::string>(""), ":443");
  const YAML::Node acme = traefik["certificatesResolvers"]["letsencrypt"]["acme"];
  EXPECT_EQ(acme["storage"].as<std::string>(""), "/var/lib/traefik/acme.json");
  EXPECT_TRUE(acme["tlsChallenge"].IsMap());
  config::Config shipped;
  shipped.Load(SourceRoot() + "/packaging/config.yaml");
  EXPECT_EQ(traefik["providers"]["file"]["filename"].as<std::string>(""),
            shipped.GetString("traefik.config_path"));
  EXPECT_TRUE(traefik["providers"]["file"]["watch"].as<bool>(false));
}

// The walk-through's units for the frp server and Traefik pass systemd's own check (their
// programs stood in by true, since neither is installed here) and stay well hardened.
TEST(WalkThroughFilesTest, UnitsVerifyAndAreHardened) {
  if (testing::RunProcess({"sh", "-c", "command -v systemd-analyze"}).status != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed";
  }
  testing::TempDir dir;
  for (const std::string program : {"frps", "traefik"}) {
    std::string unit = testing::ReadFile(SourceRoot() + "/config/" + program + ".service");
    unit = std::regex_replace(unit, std::regex("/usr/local/bin/" + program), "/bin/true");
    const std::string path = dir.Write(program + ".service", unit);
    const testing::ProcessResult verify = testing::RunProcess({"systemd-analyze", "verify", path});
    EXPECT_EQ(verify.status, 0) << program << ": " << verify.out << verify.err;
    EXPECT_EQ(verify.out + verify.err, "") << program;
    // Exposure 0 (best) to 10; the threshold is in tenths.
    const testing::ProcessResult security = testing::RunProcess(
        {"systemd-analyze", "security", "--offline=true", "--threshold=20", path});
    EXPECT_EQ(security.status, 0) << program << ": " << security.out << security.err;
  }
}

}  // namespace
}  // namespace tunnelsmith
