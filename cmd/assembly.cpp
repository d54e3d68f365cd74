#include "cmd/assembly.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "internal/base/parse_int.h"
#include "internal/base/quote.h"
#include "internal/base/strings.h"
#include "internal/frpc/port_guard.h"
#include "internal/log/logger.h"
#include "internal/routes/store_factory.h"

namespace tunnelsmith::cmd {
namespace {

constexpr int64_t kMaxSeconds = 1'000'000'000;

// The whole number of seconds of setting `key`, or `fallback` while it is unset.
std::chrono::seconds Seconds(const config::Config& config, std::string_view key,
                             std::chrono::seconds fallback) {
  const std::string text = config.GetString(key);
  if (text.empty()) return fallback;
  base::Result<int64_t> seconds = base::ParseInt(text);
  if (!seconds || *seconds < 1 || *seconds > kMaxSeconds) {
    log::Fatalf("Invalid setting {} {}: want a whole number of seconds from 1 to {}", key,
                base::Quote(text), kMaxSeconds);
  }
  return std::chrono::seconds(*seconds);
}

}  // namespace

bool Switch(const config::Config& config, std::string_view key, bool fallback) {
  const std::string text = base::AsciiLower(config.GetString(key));
  if (text.empty()) return fallback;
  constexpr std::array<std::string_view, 4> kOn = {"true", "1", "yes", "on"};
  constexpr std::array<std::string_view, 4> kOff = {"false", "0", "no", "off"};
  if (std::ranges::find(kOn, text) != kOn.end()) return true;
  if (std::ranges::find(kOff, text) != kOff.end()) return false;
  log::Fatalf("Invalid setting {} {}: want true or false", key, base::Quote(config.GetString(key)));
}

namespace {

[[noreturn]] void InvalidSetting(const config::Config& config, std::string_view key,
                                 std::string_view want) {
  log::Fatalf("Invalid setting {} {}: {}", key, base::Quote(config.GetString(key)), want);
}

// The whole number of setting `key` in [least, most], or `fallback` while it is unset.
int64_t Count(const config::Config& config, std::string_view key, int64_t fallback, int64_t least,
              int64_t most) {
  const std::string text = config.GetString(key);
  if (text.empty()) return fallback;
  base::Result<int64_t> value = base::ParseInt(text);
  if (!value || *value < least || *value > most) {
    log::Fatalf("Invalid setting {} {}: want a whole number from {} to {}", key, base::Quote(text),
                least, most);
  }
  return *value;
}

// Where the public ports must not answer: the frp server's address when Traefik reaches the
// ports elsewhere, and the addresses listed in health.exposure_addrs, each once.
std::vector<std::string> ExposureHosts(const config::Config& config) {
  const std::string hostIP = config.GetString("traefik.host_ip");
  std::vector<std::string> hosts;
  auto add = [&](std::string host) {
    if (host.empty() || host == hostIP || std::ranges::find(hosts, host) != hosts.end()) return;
    hosts.push_back(std::move(host));
  };
  add(config.GetString("frp.server_addr"));
  for (std::string& host : config.GetStringList("health.exposure_addrs")) add(std::move(host));
  return hosts;
}

}  // namespace

std::unique_ptr<routes::RouteStore> RouteStoreOf(const config::Config& config) {
  auto redisSettings = [&config] {
    routes::RedisSettings redis{.addr = config.GetString("traefik.redis.addr"),
                                .password = config.GetString("traefik.redis.password")};
    if (auto address = routes::ParseRedisAddress(redis.addr); !address) {
      InvalidSetting(config, "traefik.redis.addr", address.error().message());
    }
    if (const std::string db = config.GetString("traefik.redis.db"); !db.empty()) {
      base::Result<int64_t> number = base::ParseInt(db);
      if (!number || *number < 0 || *number > 1'000'000) {
        InvalidSetting(config, "traefik.redis.db", "want a database number from 0");
      }
      redis.db = *number;
    }
    if (std::string root = config.GetString("traefik.redis.root_key"); !root.empty()) {
      // Traefik's key levels are separated by "/"; an empty level would be dropped.
      if (root.starts_with('/') || root.ends_with('/') || root.find("//") != std::string::npos) {
        InvalidSetting(config, "traefik.redis.root_key",
                       "want a key without a leading, trailing or "
                       "doubled \"/\"");
      }
      redis.rootKey = std::move(root);
    }
    const auto timeout = Seconds(config, "traefik.redis.timeout", std::chrono::seconds(5));
    redis.connectTimeout = timeout;
    redis.commandTimeout = timeout;
    return redis;
  };
  auto store = routes::NewRouteStore({.provider = config.GetString("traefik.provider"),
                                      .configPath = config.GetString("traefik.config_path"),
                                      .hostIP = config.GetString("traefik.host_ip"),
                                      .redis = redisSettings});
  if (!store) InvalidSetting(config, "traefik.provider", store.error().message());
  // Where tls services' TCP routers listen; an entry point of Traefik's static configuration.
  if (std::string entryPoint = config.GetString("traefik.tls_entrypoint"); !entryPoint.empty()) {
    if (entryPoint.find_first_of(" \t\r\n`\"'/") != std::string::npos) {
      InvalidSetting(config, "traefik.tls_entrypoint", "want the name of a Traefik entry point");
    }
    (*store)->SetTLSEntryPoint(std::move(entryPoint));
  }
  const std::string errorPage = config.GetString("traefik.error_page_url");
  if (!errorPage.empty()) {
    if ((!errorPage.starts_with("http://") && !errorPage.starts_with("https://")) ||
        errorPage.find_first_of(" \t\r\n/", errorPage.find("//") + 2) != std::string::npos) {
      InvalidSetting(config, "traefik.error_page_url",
                     "want the address of serve as Traefik reaches it: http://HOST:PORT");
    }
    (*store)->SetErrorPage(errorPage);
  }
  return std::move(*store);
}

db::StoreAddress StoreAddressOf(const config::Config& config) {
  const std::string driver = base::AsciiLower(config.GetString("database.driver"));
  if (driver.empty() || driver == "sqlite") return {.driver = db::Driver::kSqlite, .path = DatabasePath(config)};
  if (driver != "postgres") {
    InvalidSetting(config, "database.driver", "want sqlite or postgres");
  }
  // Never shown: it may hold a password.
  std::string url = config.GetString("database.url");
  if (url.empty()) {
    log::Fatal(
        "Failed to connect database: database.url is empty: set it in the configuration "
        "(database.driver is postgres)");
  }
  return {.driver = db::Driver::kPostgres, .url = std::move(url)};
}

bool OnPostgres(const config::Config& config) {
  return base::AsciiLower(config.GetString("database.driver")) == "postgres";
}
namespace {

// A probe text as configured: "hex:" and pairs of hex digits for bytes that are no text.
std::string ProbeBytes(const config::Config& config, std::string_view key) {
  std::string text = config.GetString(key);
  if (!text.starts_with("hex:")) return text;
  const std::string_view digits = std::string_view(text).substr(4);
  std::string bytes;
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < digits.size(); i += 2) {
    if (i + 1 >= digits.size() || value(digits[i]) < 0 || value(digits[i + 1]) < 0) {
      InvalidSetting(config, key, "want hex: followed by pairs of hex digits");
    }
    bytes += static_cast<char>(value(digits[i]) * 16 + value(digits[i + 1]));
  }
  return bytes;
}

}  // namespace

std::string DatabasePath(const config::Config& config) {
  // On PostgreSQL there is no file; database.url is checked where the store is opened.
  if (OnPostgres(config)) return "";
  std::string path = config.GetString("database.path");
  // SQLite would open a private temporary database that vanishes with the process.
  if (path.empty()) {
    log::Fatal("Failed to connect database: database.path is empty: set it in the configuration");
  }
  return path;
}

db::Database OpenDatabase(const config::Config& config) {
  auto database = db::NewDatabase(StoreAddressOf(config));
  if (!database) log::Fatalf("Failed to connect database: {}", database.error().message());
  return std::move(*database);
}

std::optional<std::string> GuardKey(const config::Config& config, Writes writes) {
  if (!Switch(config, "frp.port_guard")) return std::nullopt;
  std::string key = config.GetString("frp.guard_key");
  if (key.empty() && writes == Writes::kYes) {
    log::Fatal(
        "frp.port_guard is on but frp.guard_key is empty: set frp.guard_key to a long "
        "random secret");
  }
  if (base::Status crypto = frpc::RequireGuardCrypto(); !crypto) {
    log::Fatalf("frp.port_guard is on but its proofs cannot be computed: {}",
                crypto.error().message());
  }
  return key;
}

namespace {

incus::Timeouts ExecutorTimeouts(const config::Config& config) {
  return {.command = Seconds(config, "incus.timeout", incus::Timeouts{}.command),
          .download = Seconds(config, "incus.download_timeout", incus::Timeouts{}.download)};
}

frpc::FRPCVerify VerifySettings(const config::Config& config) {
  return {.enabled = Switch(config, "deploy.verify"),
          .hostIP = config.GetString("traefik.host_ip"),
          .timeout = Seconds(config, "deploy.verify_timeout", frpc::FRPCVerify{}.timeout)};
}

}  // namespace

frpc::FRPCRelease ReleaseSettings(const config::Config& config) {
  frpc::FRPCRelease release;
  const std::string version = config.GetString("frp.version");
  const std::string format = base::AsciiLower(config.GetString("frp.config_format"));
  release.configured = !version.empty() || !format.empty();
  if (!version.empty()) {
    if (!frpc::ValidVersion(version)) {
      InvalidSetting(config, "frp.version",
                     "want a release number MAJOR.MINOR.PATCH such as 0.52.0");
    }
    release.release.Version = version;
  }
  release.release.Format = frpc::DefaultFormat(release.release.Version);
  if (format == "ini") {
    release.release.Format = frpc::ConfigFormat::kIni;
  } else if (format == "toml") {
    // TOML came with frp 0.52.0; older releases read only INI.
    if (frpc::CompareVersions(release.release.Version, "0.52.0") < 0) {
      InvalidSetting(config, "frp.config_format",
                     fmt::format("frp {} reads only ini; toml needs frp 0.52.0 or later",
                                 release.release.Version));
    }
    release.release.Format = frpc::ConfigFormat::kToml;
  } else if (!format.empty()) {
    InvalidSetting(config, "frp.config_format", "want ini or toml");
  }
  return release;
}

namespace {

std::unique_ptr<frpc::FRPCManager> FRPCManagerOf(const config::Config& config,
                                                 std::shared_ptr<incus::Executor> executor,
                                                 const frpc::FRPCVerify& verify,
                                                 const std::optional<std::string>& guardKey,
                                                 frpc::FRPCLocal local = {}) {
  local.adminPort = Count(config, "frp.admin_port", frpc::kDefaultAdminPort, 1, 65535);
  return frpc::NewFRPCManager(std::move(executor), config.GetString("frp.server_addr"),
                              config.GetInt("frp.server_port"), config.GetString("frp.token"),
                              config.GetString("frp.download_base"), verify, guardKey,
                              std::move(local), ReleaseSettings(config));
}

}  // namespace

ContainerParts AssembleContainerParts(const config::Config& config, Writes writes) {
  const incus::Timeouts timeouts = ExecutorTimeouts(config);
  const frpc::FRPCVerify verify = VerifySettings(config);
  const std::optional<std::string> guardKey = GuardKey(config, writes);
  ContainerParts parts{.executor = incus::NewExecutor(timeouts)};
  parts.frpcManager = FRPCManagerOf(config, parts.executor, verify, guardKey);
  return parts;
}

Assembly Assemble(const config::Config& config, Writes writes) {
  return Assemble(config, Needs{.writes = writes});
}

Assembly Assemble(const config::Config& config, const Needs& needs) {
  // Settings are checked before anything is opened, so a typo never gets as far as a container.
  const incus::Timeouts timeouts = ExecutorTimeouts(config);
  const frpc::FRPCVerify verify = VerifySettings(config);
  std::unique_ptr<routes::RouteStore> routeStore = RouteStoreOf(config);

  std::optional<std::string> guardKey = GuardKey(config, needs.writes);
  frpc::FRPCLocal local;
  // The database's id is read (or made) only when a unit is written or compared, never by
  // commands that touch no container, and then once: serve's threads share it. The database is
  // opened below, after the frp settings are checked.
  struct OwnerCache {
    std::mutex mu;
    std::optional<db::Database> database;  // set once the database is open
    std::string id;                        // guarded by mu; empty until known
  };
  const auto owner = std::make_shared<OwnerCache>();
  local.owner = [owner](bool create) -> base::Result<std::string> {
    std::lock_guard lock(owner->mu);
    if (owner->id.empty()) {
      if (!owner->database) return base::Fail("the database is not open");
      base::Result<std::string> id = owner->database->OwnerID(create);
      if (!id) return id;
      owner->id = std::move(*id);
    }
    return owner->id;
  };

  // Neither needs the database: built first, so that the frp settings are checked before the
  // database is opened (and perhaps created).
  std::shared_ptr<incus::Executor> executor = incus::NewExecutor(timeouts);
  std::unique_ptr<frpc::FRPCManager> frpcManager =
      FRPCManagerOf(config, executor, verify, guardKey, std::move(local));
  // An empty database.path is reported first, as by every command that opens the database.
  (void)StoreAddressOf(config);
  if (!needs.frpFailure.empty()) {
    if (base::Status settings = frpcManager->CheckSettings(); !settings) {
      log::Fatalf("{}: {}", needs.frpFailure, settings.error().message());
    }
  }
  if (needs.existingDatabase && !OnPostgres(config)) {
    const std::string path = DatabasePath(config);
    // SQLite would create the file: a dry run and the read-only doctor never make one.
    if (struct stat st{}; ::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      log::Fatalf(
          "Failed to connect database: {}: check database.path (tunnelsmith init creates "
          "the database)",
          base::SystemError("open " + path, ENOENT).message());
    }
  }

  Assembly a{.guardKey = std::move(guardKey), .database = OpenDatabase(config)};
  {
    std::lock_guard lock(owner->mu);
    owner->database = a.database;
  }
  a.executor = std::move(executor);
  a.portPool = core::NewPortPool(a.database);
  a.frpcManager = std::move(frpcManager);
  a.routeStore = std::move(routeStore);
  a.deployer = core::NewDeployer(*a.portPool, *a.frpcManager, *a.routeStore, a.database);
  return a;
}

bool DatabaseTrace(const config::Config& config) {
  // Read before every command, help and completion included, so a bad value is no reason to
  // fail: only a clear "off" turns the trace off.
  const std::string text = base::AsciiLower(config.GetString("database.trace"));
  return text != "false" && text != "0" && text != "no" && text != "off";
}

void KeepFreedMemory() {
  // Blocks up to 32 MiB (the most glibc allows) come from the heap rather than from mappings of
  // their own, and the heap is never trimmed.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  // The heap grows once, by enough for the tree of a Traefik file of some 30,000 services, and
  // the kernel may back that with huge pages: each first touch of a small page is a page fault,
  // which made up most of the time of a deployment next to a large file. Only what is touched
  // becomes resident. Where the heap cannot grow (it then lives in mappings), nothing changes.
  constexpr size_t kHeap = size_t{128} << 20;
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  ::mallopt(M_TOP_PAD, static_cast<int>(kHeap));
  const auto before = reinterpret_cast<uintptr_t>(::sbrk(0));
  void* volatile grown = ::malloc(1 << 20);  // volatile: the pair must not be optimised away
  ::free(grown);
  const auto after = reinterpret_cast<uintptr_t>(::sbrk(0));
  const uintptr_t start = (before + kHugePage - 1) & ~(kHugePage - 1);
  if (after > start) {
    ::madvise(reinterpret_cast<void*>(start), after - start, MADV_HUGEPAGE);
  }
  ::mallopt(M_TOP_PAD, 16 << 20);
}

std::string TraefikProviderName(const config::Config& config) {
  return routes::TraefikProviderName(config.GetString("traefik.provider"));
}

health::Settings HealthSettings(const config::Config& config) {
  const health::Settings defaults;
  return {
      .interval = std::chrono::seconds(
          Count(config, "health.interval", defaults.interval.count(), 0, kMaxSeconds)),
      .timeout = Seconds(config, "health.timeout",
                         std::chrono::duration_cast<std::chrono::seconds>(defaults.timeout)),
      .parallel = static_cast<int>(Count(config, "health.parallel", defaults.parallel, 1, 256)),
      .retentionDays = static_cast<int>(
          Count(config, "health.retention_days", defaults.retentionDays, 1, 36500)),
      .apiURL = config.GetString("traefik.api_url"),
      .apiProvider = TraefikProviderName(config),
      .tls = Switch(config, "health.tls"),
      .caFile = config.GetString("health.ca_file"),
      .webhook = config.GetString("health.webhook"),
      .exposureHosts = ExposureHosts(config),
      .udpPayload = ProbeBytes(config, "health.udp_payload"),
      .udpExpect = ProbeBytes(config, "health.udp_expect"),
  };
}

std::shared_ptr<incus::Executor> HealthExecutor(const health::Settings& settings) {
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(settings.timeout);
  return incus::NewExecutor({.command = limit, .download = limit});
}

}  // namespace tunnelsmith::cmd
