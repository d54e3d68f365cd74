#include "tests/support/postgres_server.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/process.h"

namespace tunnelsmith::testing {
namespace {

// The newest installed server's programs: /usr/lib/postgresql/N/bin.
std::string BinDir() {
  std::string best;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string bin = entry.path().string() + "/bin";
    if (std::filesystem::exists(bin + "/pg_ctl") && bin > best) best = bin;
  }
  return best;
}

// The user that runs the servers: root may not, so Debian's postgres user does.
const passwd* Owner() {
  if (::geteuid() != 0) return nullptr;
  const passwd* pw = ::getpwnam("postgres");
  if (pw == nullptr) pw = ::getpwnam("nobody");
  return pw;
}

void GiveToOwner(const std::string& path) {
  if (const passwd* pw = Owner()) {
    if (::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      throw std::runtime_error("chown " + path + " failed");
    }
  }
}

std::atomic<int> g_databases{0};

}  // namespace

bool PostgresServer::Available() { return !BinDir().empty(); }

void PostgresServer::RunAsOwner(const std::vector<std::string>& argv) const {
  std::vector<std::string> full;
  if (const passwd* pw = Owner()) full = {"runuser", "-u", pw->pw_name, "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  ProcessOptions options;
  options.cwd = dir_.path();
  options.env = {{"PGPASSWORD", kPassword}};
  ProcessResult r = RunProcess(full, options);
  if (r.status != 0) {
    std::string log;
    try {
      log = ReadFile(dir_.File("log"));
    } catch (...) {
    }
    throw std::runtime_error(argv.front() + " failed: " + r.out + r.err + log);
  }
}

PostgresServer::PostgresServer() {
  const std::string bin = BinDir();
  if (bin.empty()) throw std::runtime_error("PostgreSQL is not installed");
  // The owner must reach the folder.
  ::chmod(dir_.path().c_str(), 0755);
  GiveToOwner(dir_.path());
  data_ = dir_.File("data");
  dir_.Write("pw", kPassword);
  GiveToOwner(dir_.File("pw"));
  RunAsOwner({bin + "/initdb", "-D", data_, "-U", kUser, "--pwfile=" + dir_.File("pw"),
              "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C",
              "--no-sync"});
  port_ = FreePort();
  Start();
}

PostgresServer::PostgresServer(StandbyTag, const PostgresServer& primary) {
  const std::string bin = BinDir();
  ::chmod(dir_.path().c_str(), 0755);
  GiveToOwner(dir_.path());
  data_ = dir_.File("data");
  RunAsOwner({bin + "/pg_basebackup", "-D", data_, "-h", "127.0.0.1", "-p",
              std::to_string(primary.port_), "-U", kUser, "-R", "-X", "stream", "-c", "fast",
              "--no-sync"});
  port_ = FreePort();
  Start();
}

PostgresServer::~PostgresServer() {
  try {
    Stop();
  } catch (...) {
  }
}

void PostgresServer::Start() {
  // A crash of the machine is not what the tests look at: no fsync keeps a CI run short. Commits
  // still reach the operating system before they are reported, so a stopped server keeps them.
  const std::string options = "-p " + std::to_string(port_) + " -k " + dir_.path() +
                              " -c listen_addresses=127.0.0.1 -c fsync=off "
                              "-c full_page_writes=off "
                              "-c max_connections=200 -c shared_buffers=16MB";
  RunAsOwner({BinDir() + "/pg_ctl", "-D", data_, "-l", dir_.File("log"), "-w", "-t", "60", "-o",
              options, "start"});
  running_ = true;
}

void PostgresServer::Stop() {
  if (!running_) return;
  running_ = false;
  RunAsOwner({BinDir() + "/pg_ctl", "-D", data_, "-m", "immediate", "-w", "stop"});
}

void PostgresServer::Promote() {
  RunAsOwner({BinDir() + "/pg_ctl", "-D", data_, "-w", "promote"});
}

std::unique_ptr<PostgresServer> PostgresServer::MakeStandby() {
  auto standby = std::unique_ptr<PostgresServer>(new PostgresServer(StandbyTag{}, *this));
  // Caught up: what the primary has now is on the standby before it is used.
  const std::string lsn = Query("postgres", "SELECT pg_current_wal_lsn()")[0][0];
  for (int i = 0; i < 600; ++i) {
    const auto rows = standby->Query(
        "postgres", "SELECT pg_last_wal_replay_lsn() >= '" + lsn + "'::pg_lsn");
    if (!rows.empty() && rows[0][0] == "t") return standby;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("the standby did not catch up");
}

std::string PostgresServer::CreateDatabase() {
  const std::string name = "db" + std::to_string(++g_databases);
  Query("postgres", "CREATE DATABASE " + name);
  return name;
}

std::string PostgresServer::Url(const std::string& database) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + kUser +
         " password=" + kPassword + " dbname=" + database;
}

std::vector<std::vector<std::string>> PostgresServer::Query(const std::string& database,
                                                            const std::string& sql) const {
  PGconn* conn = PQconnectdb(Url(database).c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string why = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("connect: " + why);
  }
  PGresult* result = PQexec(conn, sql.c_str());
  const ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    std::string why = PQresultErrorMessage(result);
    PQclear(result);
    PQfinish(conn);
    throw std::runtime_error(sql + ": " + why);
  }
  std::vector<std::vector<std::string>> rows;
  for (int r = 0; r < PQntuples(result); ++r) {
    auto& row = rows.emplace_back();
    for (int c = 0; c < PQnfields(result); ++c) row.emplace_back(PQgetvalue(result, r, c));
  }
  PQclear(result);
  PQfinish(conn);
  return rows;
}

}  // namespace tunnelsmith::testing
