// The command line as users meet it: the built executable run as a child process, its standard
// output, standard error and exit status checked byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tunnelsmith {
namespace {

using testing::ProcessResult;
using testing::StripLogTimes;
using testing::TempDir;

const std::string kRootUsage = R"(Usage:
  tunnelsmith [command]

Available Commands:
  access      Show or change what stands in front of a service
  apply       Make the host match a services file
  backup      Back up the database and the Traefik file
  check       Check the health of services
  completion  Generate the autocompletion script for the specified shell
  delete      Delete a service
  deploy      Deploy a new service
  doctor      Find and repair inconsistencies
  export      Write the stored services as a services file
  help        Help about any command
  init        Initialize database and port pool
  list        List all services
  plan        Show the steps that make the host match a services file
  ports       Show port pool status
  register    Register service to central server
  remote      Manage services on a central server through its API
  restore     Restore the database and the Traefik entries from a backup
  serve       Start web server
  store       Move the store to PostgreSQL
  token       Manage API tokens

Flags:
      --config string   config file (default is ./config/config.yaml)
  -h, --help            help for tunnelsmith
      --version         version for tunnelsmith

Use "tunnelsmith [command] --help" for more information about a command.
)";

const std::string kRootHelp =
    "A tool to manage FRP Client deployments and Traefik configurations automatically.\n\n" +
    kRootUsage;

const std::string kDeployUsage = R"(Usage:
  tunnelsmith deploy SERVICE_NAME [flags]

Flags:
      --access string      Access options from a JSON file (- for standard input)
  -c, --container string   Container name (required)
  -d, --domain string      Domain name (required)
      --dry-run            Check and show the plan without changing anything
  -h, --help               help for deploy
  -p, --port int           Local port in container (required)
      --protocol string    How the service is published: http (default), tcp, udp or tls
      --proxy string       Send the PROXY protocol header (v1 or v2) to a tcp service
      --tls-mode string    tls: passthrough (default; the service holds the certificate) or terminate

Global Flags:
      --config string   config file (default is ./config/config.yaml)
)";

const std::string kDeployHelp = "Deploy a new service\n\n" + kDeployUsage;

const std::string kDeleteUsage = R"(Usage:
  tunnelsmith delete SERVICE_NAME [flags]

Flags:
      --force   Delete also a service that apply keeps in step with a file or Incus keys
  -h, --help    help for delete

Global Flags:
      --config string   config file (default is ./config/config.yaml)
)";

const std::string kRegisterHelp =
    R"(Register this service to the central FRP management server for automatic deployment

Usage:
  tunnelsmith register SERVICE_NAME [flags]

Flags:
      --access string      Access options from a JSON file (- for standard input)
  -c, --container string   Container name (required)
  -d, --domain string      Domain name (required)
      --dry-run            Have the server check and show the plan only
  -h, --help               help for register
  -p, --port int           Local port in container (required)
      --protocol string    How the service is published: http (default), tcp, udp or tls
      --proxy string       Send the PROXY protocol header (v1 or v2) to a tcp service
  -s, --server string      Central server URL (required)
      --tls-mode string    tls: passthrough (default; the service holds the certificate) or terminate
  -t, --token string       Registration token (or TUNNELSMITH_TOKEN)

Global Flags:
      --config string   config file (default is ./config/config.yaml)
)";

const std::string kCompletionHelp =
    R"(Generate the autocompletion script for tunnelsmith for the shell that a subcommand names.
See the help of each shell's command for how to load the script.

Usage:
  tunnelsmith completion [command]

Available Commands:
  bash        Generate the autocompletion script for bash
  fish        Generate the autocompletion script for fish
  powershell  Generate the autocompletion script for powershell
  zsh         Generate the autocompletion script for zsh

Flags:
  -h, --help   help for completion

Global Flags:
      --config string   config file (default is ./config/config.yaml)

Use "tunnelsmith completion [command] --help" for more information about a command.
)";

const std::string kHelpHelp = R"(Help shows the help of any command.
Type tunnelsmith help [path to command] for the full details of that command.

Usage:
  tunnelsmith help [command] [flags]

Flags:
  -h, --help   help for help

Global Flags:
      --config string   config file (default is ./config/config.yaml)
)";

testing::ProcessOptions InDir(const std::string& cwd) {
  testing::ProcessOptions options;
  options.cwd = cwd;
  return options;
}

std::string Show(const std::vector<std::string>& args) {
  return "tunnelsmith " + ::testing::PrintToString(args);
}

// Each test runs the program in a folder of its own; WithConfig() puts a configuration where the
// search finds it.
class CliTest : public ::testing::Test {
 protected:
  ProcessResult Run(const std::vector<std::string>& args) {
    return testing::RunTunnelsmith(args, InDir(work_.path()));
  }

  // Writes ./config/config.yaml and returns the line that loading it logs.
  std::string WithConfig() {
    const std::string path = work_.Write("config/config.yaml", "database:\n  path: t.db\n");
    return "Using config file: " + path + "\n";
  }

  TempDir work_;
};

TEST_F(CliTest, RootHelpGoesToStandardOutputWithoutLoadingTheConfiguration) {
  WithConfig();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--config", "other.yaml"}, {"--config=other.yaml"}, {"-h"}, {"--help"}, {""}}) {
    ProcessResult r = Run(args);
    EXPECT_EQ(r.out, kRootHelp) << Show(args);
    EXPECT_EQ(r.err, "") << Show(args);
    EXPECT_EQ(r.status, 0) << Show(args);
  }
}

TEST_F(CliTest, VersionIsPrintedWithoutLoadingTheConfiguration) {
  WithConfig();
  const std::string version = "tunnelsmith " TUNNELSMITH_PROJECT_VERSION "\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--version"}, version},         {{"--config", "c.yaml", "--version"}, version},
      {{"--version=true"}, version},    {{"--version", "--help"}, kRootHelp},  // help wins
      {{"--version=false"}, kRootHelp},
  };
  for (const Case& c : cases) {
    ProcessResult r = Run(c.args);
    EXPECT_EQ(r.out, c.out) << Show(c.args);
    EXPECT_EQ(r.err, "") << Show(c.args);
    EXPECT_EQ(r.status, 0) << Show(c.args);
  }
  // The flag belongs to the root alone.
  ProcessResult r = Run({"list", "--version"});
  EXPECT_TRUE(r.err.starts_with("Error: unknown flag: --version\n")) << r.err;
  EXPECT_EQ(r.status, 1);
}

TEST_F(CliTest, CommandHelpFromFlagsComesBeforeEveryCheck) {
  const std::string loaded = WithConfig();
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"deploy", "--help"},
                                             {"deploy", "-h"},
                                             {"-h", "deploy"},
                                             {"--config", "c.yaml", "deploy", "-h"},
                                             {"deploy", "a", "b", "-h"},
                                             {"deploy", "-p8080", "--help=true"}}) {
    ProcessResult r = Run(args);
    EXPECT_EQ(r.out, kDeployHelp) << Show(args);
    EXPECT_EQ(r.err, "") << Show(args);
    EXPECT_EQ(r.status, 0) << Show(args);
  }
  // The help command has an action, so the configuration is loaded first.
  ProcessResult r = Run({"help", "deploy"});
  EXPECT_EQ(r.out, kDeployHelp);
  EXPECT_EQ(StripLogTimes(r.err), loaded);
  EXPECT_EQ(r.status, 0);
}

TEST_F(CliTest, HelpOfTheStandardCommands) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"help"}, kRootHelp},
      {{"help", "help"}, kHelpHelp},
      {{"help", "register"}, kRegisterHelp},
      {{"register", "--help"}, kRegisterHelp},
      {{"completion"}, kCompletionHelp},
      {{"completion", "zsh", "--help"}, "Generate the autocompletion script for the zsh shell.\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = Run(c.args);
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << Show(c.args);
    EXPECT_EQ(r.err, "") << Show(c.args);
    EXPECT_EQ(r.status, 0) << Show(c.args);
  }
}

TEST_F(CliTest, HelpForAnUnknownTopicShowsTheRootUsageOnStandardError) {
  ProcessResult r = Run({"help", "frobnicate"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Unknown help topic [`frobnicate`]\n" + kRootUsage);
  EXPECT_EQ(r.status, 0);
}

TEST_F(CliTest, UnknownCommandIsReportedWithSuggestions) {
  WithConfig();  // never loaded for a command that does not exist
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"frobnicate"}, "unknown command \"frobnicate\" for \"tunnelsmith\""},
      {{"delet", "web"},
       "unknown command \"delet\" for \"tunnelsmith\"\n\nDid you mean this?\n\tdelete\n"},
      {{"--config", "c.yaml", "de"},
       "unknown command \"de\" for \"tunnelsmith\"\n\nDid you mean this?\n\tdeploy\n\tdelete\n"},
      {{"SERVE"}, "unknown command \"SERVE\" for \"tunnelsmith\"\n\nDid you mean this?\n\tserve\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = Run(c.args);
    EXPECT_EQ(r.err, "Error: " + c.message + "\nRun 'tunnelsmith --help' for usage.\n")
        << Show(c.args);
    EXPECT_EQ(r.out, c.message + "\n") << Show(c.args);
    EXPECT_EQ(r.status, 1) << Show(c.args);
  }
}

TEST_F(CliTest, ParserErrorsShowTheUsageOfTheFailingCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string usage;
  } cases[] = {
      {{"deploy"}, "accepts 1 arg(s), received 0", kDeployUsage},
      {{"deploy", "a", "b", "-c", "c", "-d", "d", "-p", "1"},
       "accepts 1 arg(s), received 2",
       kDeployUsage},
      {{"deploy", "web"},
       R"(required flag(s) "container", "domain", "port" not set)",
       kDeployUsage},
      {{"deploy", "-c", "", "web", "-p0"}, R"(required flag(s) "domain" not set)", kDeployUsage},
      {{"deploy", "web", "-p", "abc"},
       R"(invalid argument "abc" for "-p, --port" flag: parsing "abc": invalid syntax)",
       kDeployUsage},
      {{"deploy", "web", "--port=80.5"},
       R"(invalid argument "80.5" for "-p, --port" flag: parsing "80.5": invalid syntax)",
       kDeployUsage},
      {{"deploy", "web", "--bogus"}, "unknown flag: --bogus", kDeployUsage},
      {{"deploy", "web", "-cx", "-z"}, "unknown shorthand flag: 'z' in -z", kDeployUsage},
      {{"deploy", "web", "-p"}, "flag needs an argument: 'p' in -p", kDeployUsage},
      {{"deploy", "web", "--domain"}, "flag needs an argument: --domain", kDeployUsage},
      {{"deploy", "web", "---x"}, "bad flag syntax: ---x", kDeployUsage},
      {{"delete"}, "accepts 1 arg(s), received 0", kDeleteUsage},
      {{"--bogus"}, "unknown flag: --bogus", kRootUsage},
      {{"--config"}, "flag needs an argument: --config", kRootUsage},
      {{"register", "web", "-p", "8080"},
       R"(required flag(s) "container", "domain", "server" not set)",
       kRegisterHelp.substr(kRegisterHelp.find("Usage:"))},
  };
  for (const Case& c : cases) {
    ProcessResult r = Run(c.args);
    EXPECT_EQ(r.err, "Error: " + c.message + "\n" + c.usage + "\n") << Show(c.args);
    EXPECT_EQ(r.out, c.message + "\n") << Show(c.args);
    EXPECT_EQ(r.status, 1) << Show(c.args);
  }
}

TEST_F(CliTest, ConfigurationLoadsBeforeArgumentChecksButNotBeforeFlagParsing) {
  const std::string loaded = WithConfig();
  ProcessResult r = Run({"deploy"});
  EXPECT_EQ(StripLogTimes(r.err),
            loaded + "Error: accepts 1 arg(s), received 0\n" + kDeployUsage + "\n");
  EXPECT_EQ(r.out, "accepts 1 arg(s), received 0\n");
  EXPECT_EQ(r.status, 1);

  r = Run({"deploy", "web", "--port", "x"});
  EXPECT_TRUE(r.err.starts_with("Error: invalid argument \"x\"")) << r.err;
}

TEST_F(CliTest, ReadsTheExampleConfigurationFromTheRepositoryRoot) {
  const std::string root = std::filesystem::canonical(testing::TestsDir() + "/..").string();
  ProcessResult r = testing::RunTunnelsmith({"help", "list"}, InDir(root));
  EXPECT_EQ(StripLogTimes(r.err), "Using config file: " + root + "/config/config.yaml\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(CliTest, ConfigurationFileChoiceIsLoggedAndProblemsAreSilent) {
  // config.json is taken before config.yaml and read as YAML whatever its name.
  const std::string json = work_.Write("config/config.json", "database:\n  path: t.db\n");
  work_.Write("config/config.yaml", "database:\n  path: t.db\n");
  ProcessResult r = Run({"help"});
  EXPECT_EQ(StripLogTimes(r.err), "Using config file: " + json + "\n");

  const std::string given = work_.Write("given.toml", "[database]\npath = \"t.db\"\n");
  r = Run({"help", "--config", given});
  EXPECT_EQ(StripLogTimes(r.err), "Using config file: " + given + "\n");

  work_.Write("settings.conf", "database:\n  path: t.db\n");
  work_.Write("broken.yaml", "database: [\n");
  for (const char* file : {"settings.conf", "missing.yaml", "broken.yaml"}) {
    r = Run({"help", "--config", file});
    EXPECT_EQ(r.err, "") << file;
    EXPECT_EQ(r.out, kRootHelp) << file;
    EXPECT_EQ(r.status, 0) << file;
  }
}

// A configuration file that an operator names must load: a missing or broken one stops the
// command before it runs, naming the file and the parser's reason. One found by the search that
// does not load is named in a warning, and the command runs without it as before.
TEST_F(CliTest, ConfigurationFileThatDoesNotLoadIsNamed) {
  const std::string broken = work_.Write("broken.yaml", "database: [\n");
  const std::string folder = work_.File("folder.yaml");
  std::filesystem::create_directory(folder);
  const std::string parser =
      "yaml: yaml-cpp: error at line 2, column 1: end of sequence flow not found";
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the last log line
    std::string out;
  } cases[] = {
      {{"list", "--config", "missing.yaml"},
       "Failed to read config file: open missing.yaml: no such file or directory\n",
       ""},
      {{"list", "--config", broken},
       "Failed to read config file: " + broken + ": " + parser + "\n",
       ""},
      {{"ports", "--json", "--config", folder},
       "Failed to read config file: read " + folder + ": is a directory\n",
       "{\"error\":\"Failed to read config file: read " + folder +
           ": is a directory\",\"success\":false}\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = Run(c.args);
    EXPECT_EQ(StripLogTimes(r.err), c.err) << Show(c.args);
    EXPECT_EQ(r.out, c.out) << Show(c.args);
    EXPECT_EQ(r.status, 1) << Show(c.args);
  }

  const std::string found = work_.Write("config/config.yaml", "database: [\n");
  ProcessResult r = Run({"list"});
  EXPECT_EQ(StripLogTimes(r.err), "Warning: failed to read config file: " + found + ": " + parser +
                                      "\nFailed to connect database: database.path is empty: set "
                                      "it in the configuration\n");
  EXPECT_EQ(r.status, 1);
}

// With --json, standard output holds one document even when the command fails: the error.
TEST_F(CliTest, FailuresWithJsonPrintAnErrorDocument) {
  const std::string empty =
      "Failed to connect database: database.path is empty: set it in the "
      "configuration";
  const std::string missing = work_.File("typo.db");
  work_.Write("config/config.yaml", "database:\n  path: " + missing + "\n");
  const std::string noFile = "Failed to connect database: open " + missing +
                             ": no such file or directory: check database.path (tunnelsmith init "
                             "creates the database)";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"list", "--json", "--config", work_.Write("empty.yaml", "port_pool:\n  start: 1\n")},
       empty},
      {{"ports", "--json", "--config", work_.File("empty.yaml")}, empty},
      {{"check", "--json", "--config", work_.File("empty.yaml")}, empty},
      {{"doctor", "--json"}, noFile},
      {{"doctor", "--fix", "--json"}, noFile},
      {{"backup", work_.File("saved"), "--json"},
       "Backup failed: failed to copy database " + missing + " to " + work_.File("saved") +
           "/tunnelsmith.db: open " + missing + ": unable to open database file"},
  };
  for (const Case& c : cases) {
    ProcessResult r = Run(c.args);
    EXPECT_EQ(r.out, "{\"error\":\"" + c.error + "\",\"success\":false}\n") << Show(c.args);
    EXPECT_THAT(StripLogTimes(r.err), ::testing::EndsWith(c.error + "\n")) << Show(c.args);
    EXPECT_EQ(r.status, 1) << Show(c.args);
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(CliTest, CompletionForAnUnknownShellIsAnError) {
  ProcessResult r = Run({"completion", "tcsh"});
  EXPECT_EQ(r.err,
            "Error: unknown command \"tcsh\" for \"tunnelsmith completion\"\n"
            "Run 'tunnelsmith completion --help' for usage.\n");
  EXPECT_EQ(r.out, "unknown command \"tcsh\" for \"tunnelsmith completion\"\n");
  EXPECT_EQ(r.status, 1);
}

// What bash offers for `line` (words split at blanks; a trailing blank starts a new word), by
// sourcing the generated script and calling its completion function as bash would.
std::vector<std::string> BashCompletions(const std::string& line, const std::string& cwd) {
  std::vector<std::string> argv = {
      "bash",
      "--norc",
      "--noprofile",
      "-c",
      R"(source <("$0" completion bash) && COMP_WORDS=("$0" "$@") && COMP_CWORD=$# &&
         _tunnelsmith_complete && printf '%s\n' "${COMPREPLY[@]}")",
      testing::TunnelsmithBinary()};
  std::istringstream words(line);
  for (std::string w; words >> w;) argv.push_back(w);
  if (line.empty() || line.back() == ' ') argv.push_back("");
  ProcessResult r = testing::RunProcess(argv, InDir(cwd));
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> offered;
  std::istringstream out(r.out);
  for (std::string l; std::getline(out, l);) {
    if (!l.empty()) offered.push_back(l);
  }
  return offered;
}

TEST_F(CliTest, BashCompletionCompletesCommandsFlagsAndFiles) {
  using Offered = std::vector<std::string>;
  work_.Write("conf.yaml", "");
  work_.Write("other.txt", "");
  struct Case {
    std::string line;
    Offered want;
  } cases[] = {
      {"",
       {"access", "apply", "backup", "check", "completion", "delete", "deploy", "doctor", "export",
        "help", "init", "list", "plan", "ports", "register", "remote", "restore", "serve",
        "store", "token"}},
      {"token ", {"create", "list", "revoke"}},
      {"remote ", {"change", "delete"}},
      {"de", {"delete", "deploy"}},
      {"reg", {"register"}},
      {"re", {"register", "remote", "restore"}},
      {"--", {"--config", "--help", "--version"}},
      {"completion ", {"bash", "fish", "powershell", "zsh"}},
      {"help comp", {"completion"}},
      {"deploy --c", {"--config", "--container"}},
      {"register web -s https://x --",
       {"--access", "--config", "--container", "--domain", "--dry-run", "--help", "--port",
        "--protocol", "--proxy", "--tls-mode", "--token"}},
      {"deploy web ", {"--container", "--domain", "--port"}},
      {"deploy web -c box -d example.org ", {"--port"}},
      {"--config co", {"conf.yaml"}},
      {"deploy web -p ", {}},
      {"frobnicate ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(BashCompletions(c.line, work_.path()), c.want) << c.line;
}

// zsh and fish are not on every machine; where they are, their scripts are driven as well.
TEST_F(CliTest, ZshAndFishCompletionWhereInstalled) {
  const std::string program = testing::TunnelsmithBinary();
  const std::string bin = work_.path() + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(program, bin + "/tunnelsmith");
  testing::ProcessOptions options = InDir(work_.path());
  options.env = {{"PATH", bin + ":" + std::getenv("PATH")}};  // the test's PATH, tripwire first
  bool ran = false;
  if (std::filesystem::exists("/usr/bin/fish")) {
    ran = true;
    ProcessResult r =
        testing::RunProcess({"fish", "--no-config", "-c",
                             "tunnelsmith completion fish | source; complete -C 'tunnelsmith de'; "
                             "complete -C 'tunnelsmith deploy web -c box '"},
                            options);
    EXPECT_EQ(r.out,
              "delete\tDelete a service\ndeploy\tDeploy a new service\n"
              "--domain\tDomain name (required)\n--port\tLocal port in container (required)\n");
  }
  if (std::filesystem::exists("/usr/bin/zsh")) {
    ran = true;
    // _describe and _files stand in for the completion system's own functions.
    ProcessResult r = testing::RunProcess(
        {"zsh", "-f", "-c",
         "autoload -U compinit && compinit -u -D && source <(tunnelsmith completion zsh) && "
         "_describe() { print -l -- \"${(@P)2}\"; }; _files() { print FILES; }; "
         "words=(tunnelsmith completion ''); CURRENT=3; _tunnelsmith; "
         "words=(tunnelsmith --config ''); CURRENT=3; _tunnelsmith"},
        options);
    EXPECT_EQ(r.out,
              "bash:Generate the autocompletion script for bash\n"
              "fish:Generate the autocompletion script for fish\n"
              "powershell:Generate the autocompletion script for powershell\n"
              "zsh:Generate the autocompletion script for zsh\nFILES\n");
  }
  if (!ran) GTEST_SKIP() << "neither zsh nor fish is installed";
}

// libcurl, and the thirty libraries it needs, are loaded by the command that sends a request, not
// at the start of every command.
TEST_F(CliTest, OnlyRegisterLoadsLibcurl) {
  work_.Write("config/config.yaml",
              "database:\n  path: t.db\nport_pool:\n  start: 20000\n  end: 20099\n");
  testing::ProcessOptions traced = InDir(work_.path());
  traced.env.emplace_back("LD_DEBUG", "files");  // the loader names every library it loads
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"init"}, {"list"}, {"ports"}}) {
    ProcessResult r = testing::RunTunnelsmith(args, traced);
    EXPECT_EQ(r.status, 0) << Show(args) << r.err;
    EXPECT_EQ(r.err.find("libcurl"), std::string::npos) << Show(args);
  }
  ProcessResult r =
      testing::RunTunnelsmith({"register", "web", "-c", "c", "-d", "web.example.com", "-p", "80",
                               "-s", "http://127.0.0.1:" + std::to_string(testing::FreePort())},
                              traced);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("file=libcurl.so.4"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tunnelsmith
