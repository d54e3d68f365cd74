// access: shows or changes what stands in front of a service (basic auth, IP allowlist, forward
// auth, security headers, rate limit), and the --access FILE of deploy and register.
#include <fcntl.h>
#include <fmt/format.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/access_options.h"
#include "cmd/assembly.h"
#include "cmd/commands.h"
#include "internal/base/output.h"
#include "internal/base/password_hash.h"
#include "internal/base/read_file.h"
#include "internal/base/strings.h"
#include "internal/log/logger.h"

namespace tunnelsmith::cmd {

using base::Fail;
using base::Result;
using routes::AccessOptions;

namespace {

constexpr std::string_view kGroups[] = {"basic_auth", "ip_allow", "forward_auth", "headers",
                                        "rate_limit"};

std::vector<std::string> List(const std::string& text) {
  std::vector<std::string> items;
  size_t from = 0;
  while (from <= text.size()) {
    const size_t comma = text.find(',', from);
    std::string item = text.substr(from, comma == std::string::npos ? std::string::npos
                                                                     : comma - from);
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) items.push_back(std::move(item));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return items;
}

// Everything on standard input, echo off while it is a terminal; without the final line break.
Result<std::string> ReadPassword(std::string_view user) {
  termios saved{};
  const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  std::string password;
  if (terminal) {
    const std::string prompt = fmt::format("Password for {}: ", user);
    (void)!::write(STDERR_FILENO, prompt.data(), prompt.size());
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') password += c;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    (void)!::write(STDERR_FILENO, "\n", 1);
  } else {
    auto all = base::ReadAll(STDIN_FILENO, "standard input");
    if (!all) return Fail(all.error());
    password = std::move(*all);
    if (password.ends_with('\n')) password.pop_back();
    if (password.ends_with('\r')) password.pop_back();
  }
  if (password.find('\n') != std::string::npos) {
    return Fail("the password on standard input holds more than one line", base::ErrorKind::kInvalid);
  }
  return password;
}

std::string Shown(const AccessOptions& o) {
  std::string out;
  if (o.IPAllow) {
    out += fmt::format("  ip_allow:     {} (trusted proxies: {})\n",
                       fmt::join(o.IPAllow->Ranges, ", "), o.IPAllow->Depth);
  }
  if (o.RateLimit) {
    out += fmt::format("  rate_limit:   {} requests/s on average, bursts of {}\n",
                       o.RateLimit->Average, o.RateLimit->Burst);
  }
  if (o.Headers) {
    out += o.Headers->HSTSSeconds > 0
               ? fmt::format("  headers:      on, HSTS for {} s\n", o.Headers->HSTSSeconds)
               : std::string("  headers:      on, no HSTS\n");
  }
  if (o.ForwardAuth) {
    out += fmt::format("  forward_auth: {} (trust forward headers: {}; response headers: {})\n",
                       o.ForwardAuth->Address, o.ForwardAuth->TrustForwardHeader ? "yes" : "no",
                       o.ForwardAuth->ResponseHeaders.empty()
                           ? std::string("none")
                           : fmt::format("{}", fmt::join(o.ForwardAuth->ResponseHeaders, ", ")));
  }
  if (o.BasicAuth) {
    // The users only: a hash stays where it is kept.
    std::vector<std::string> users;
    for (const std::string& u : o.BasicAuth->Users) users.push_back(u.substr(0, u.find(':')));
    out += fmt::format("  basic_auth:   {}\n", fmt::join(users, ", "));
  }
  return out;
}

}  // namespace

std::vector<cli::FlagSpec> AccessFlags() {
  return {
      {"basic-auth", '\0', cli::FlagType::kString,
       "Basic auth users as USER:HASH[,USER:HASH...], replacing the list", false},
      {"basic-auth-user", '\0', cli::FlagType::kString,
       "Add or replace basic auth user USER, hashing the password read from standard input",
       false},
      {"ip-allow", '\0', cli::FlagType::kString,
       "Allowed client addresses as CIDR[,CIDR...] (IPv4 and IPv6), replacing the list", false},
      {"ip-depth", '\0', cli::FlagType::kInt,
       "Trusted proxies in front of Traefik (0: the connecting address)", false},
      {"forward-auth", '\0', cli::FlagType::kString,
       "Address (http/https URL) of the authentication service to ask", false},
      {"forward-auth-trust", '\0', cli::FlagType::kBool,
       "Trust the X-Forwarded-* headers of the request", false},
      {"forward-auth-headers", '\0', cli::FlagType::kString,
       "Response headers of the authentication service passed on, as H[,H...]", false},
      {"security-headers", '\0', cli::FlagType::kBool,
       "Security headers: HSTS, frame deny, nosniff, referrer policy", false},
      {"hsts-seconds", '\0', cli::FlagType::kInt, "Age of HSTS with --security-headers (0: none)",
       false},
      {"rate-average", '\0', cli::FlagType::kInt, "Requests per second per client, on average",
       false},
      {"rate-burst", '\0', cli::FlagType::kInt, "Requests per client at once beyond the average",
       false},
      {"clear", '\0', cli::FlagType::kString,
       "Remove options: all or GROUP[,GROUP...] (basic_auth, ip_allow, forward_auth, headers, "
       "rate_limit)",
       false},
  };
}

bool AccessFlagsGiven(const cli::Invocation& invocation) {
  for (const cli::FlagSpec& flag : AccessFlags()) {
    if (invocation.Changed(flag.name)) return true;
  }
  return false;
}

Result<AccessOptions> ApplyAccessFlags(const cli::Invocation& in, AccessOptions o) {
  const auto invalid = [](std::string text) {
    return Fail(std::move(text), base::ErrorKind::kInvalid);
  };
  if (in.Changed("clear")) {
    for (const std::string& group : List(in.GetString("clear"))) {
      if (group == "all") {
        o = AccessOptions{};
      } else if (group == "basic_auth") {
        o.BasicAuth.reset();
      } else if (group == "ip_allow") {
        o.IPAllow.reset();
      } else if (group == "forward_auth") {
        o.ForwardAuth.reset();
      } else if (group == "headers") {
        o.Headers.reset();
      } else if (group == "rate_limit") {
        o.RateLimit.reset();
      } else {
        return invalid(fmt::format("unknown option group {} for --clear: want all or {}", group,
                                   fmt::join(kGroups, ", ")));
      }
    }
  }
  if (in.Changed("basic-auth")) o.BasicAuth = routes::BasicAuthOption{.Users = List(in.GetString("basic-auth"))};
  if (in.Changed("basic-auth-user")) {
    const std::string user = in.GetString("basic-auth-user");
    if (user.empty() || user.find(':') != std::string::npos) {
      return invalid("--basic-auth-user wants a user name without \":\"");
    }
    auto password = ReadPassword(user);
    if (!password) return Fail(password.error());
    auto hash = base::HashPassword(*password);
    explicit_bzero(password->data(), password->size());
    if (!hash) return Fail(hash.error());
    if (!o.BasicAuth) o.BasicAuth.emplace();
    std::erase_if(o.BasicAuth->Users,
                  [&](const std::string& u) { return u.substr(0, u.find(':')) == user; });
    o.BasicAuth->Users.push_back(user + ":" + *hash);
  }
  if (in.Changed("ip-allow")) {
    const int64_t depth = o.IPAllow ? o.IPAllow->Depth : 0;
    o.IPAllow = routes::IPAllowOption{.Ranges = List(in.GetString("ip-allow")), .Depth = depth};
  }
  if (in.Changed("ip-depth")) {
    if (!o.IPAllow) return invalid("--ip-depth needs an allowlist: give --ip-allow too");
    o.IPAllow->Depth = in.GetInt("ip-depth");
  }
  if (in.Changed("forward-auth")) {
    if (!o.ForwardAuth) o.ForwardAuth.emplace();
    o.ForwardAuth->Address = in.GetString("forward-auth");
  }
  if (in.Changed("forward-auth-trust") || in.Changed("forward-auth-headers")) {
    if (!o.ForwardAuth) return invalid("forward auth needs an address: give --forward-auth too");
    if (in.Changed("forward-auth-trust")) {
      o.ForwardAuth->TrustForwardHeader = in.GetBool("forward-auth-trust");
    }
    if (in.Changed("forward-auth-headers")) {
      o.ForwardAuth->ResponseHeaders = List(in.GetString("forward-auth-headers"));
    }
  }
  if (in.Changed("security-headers")) {
    if (in.GetBool("security-headers")) {
      if (!o.Headers) o.Headers.emplace();
    } else {
      o.Headers.reset();
    }
  }
  if (in.Changed("hsts-seconds")) {
    if (!o.Headers) return invalid("--hsts-seconds needs --security-headers");
    o.Headers->HSTSSeconds = in.GetInt("hsts-seconds");
  }
  if (in.Changed("rate-average")) {
    const int64_t average = in.GetInt("rate-average");
    // A new limit without a burst lets a client send one second's worth at once.
    o.RateLimit = routes::RateLimitOption{.Average = average,
                                          .Burst = o.RateLimit ? o.RateLimit->Burst : average};
  }
  if (in.Changed("rate-burst")) {
    if (!o.RateLimit) return invalid("--rate-burst needs --rate-average");
    o.RateLimit->Burst = in.GetInt("rate-burst");
  }
  TRY(routes::ValidateAccessOptions(o));
  return o;
}

Result<AccessOptions> ReadAccessFile(const std::string& path) {
  Result<std::string> text =
      path == "-" ? base::ReadAll(STDIN_FILENO, "standard input") : base::ReadFile(path);
  if (!text) return Fail(base::Wrap("cannot read the access options", text.error()));
  return routes::ParseAccessOptions(*text);
}

cli::Command NewAccessCommand(const config::Config& config) {
  cli::Command c;
  c.use = "access SERVICE_NAME";
  c.short_description = "Show or change what stands in front of a service";
  c.long_description =
      "Show the access options of a service (basic auth, IP allowlist, forward auth, security "
      "headers, rate limit), or change them: the given options are set, the others stay. "
      "Traefik applies them as middlewares named after the service.";
  c.exact_args = 1;
  c.flags = AccessFlags();
  c.flags.push_back(
      {"json", '\0', cli::FlagType::kBool, "Print the options as JSON (hashes included)", false});
  c.flags.push_back({"dry-run", '\0', cli::FlagType::kBool,
                     "Check and show the Traefik entries without changing anything", false});
  c.action = [&config](const cli::Invocation& invocation) {
    const std::string serviceName = invocation.args()[0];
    const bool change = AccessFlagsGiven(invocation);
    const bool dryRun = invocation.GetBool("dry-run");
    const Assembly assembly =
        change && !dryRun
            ? Assemble(config, Needs{.frpFailure = "Failed to change access options"})
            : Assemble(config, Needs{.writes = Writes::kNo, .existingDatabase = true});
    auto service =
        assembly.database.DB->First<db::Service>({.where = {"name = ?", {serviceName}}});
    if (!service) log::Fatalf("service not found: {}", service.error().message());
    auto current = assembly.deployer->AccessOf(*service);
    if (!current) log::Fatalf("Failed to read access options: {}", current.error().message());
    if (!change) {
      if (invocation.GetBool("json")) {
        base::WriteStdout(routes::AccessOptionsJson(*current) + "\n");
      } else if (current->Empty()) {
        base::Print("No access options for {}\n", serviceName);
      } else {
        base::Print("Access options of {}:\n{}", serviceName, Shown(*current));
      }
      return;
    }
    auto wanted = ApplyAccessFlags(invocation, *current);
    if (!wanted) log::Fatalf("Failed to change access options: {}", wanted.error().message());
    if (dryRun) {
      auto plan = assembly.deployer->PlanChange({.ServiceName = serviceName, .Access = *wanted});
      if (!plan) log::Fatalf("Failed to change access options: {}", plan.error().message());
      base::Print("\nDry run: nothing was changed. The Traefik entries of {} would be:\n{}",
                  serviceName, plan->TraefikEntries.empty() ? "(unchanged)\n" : plan->TraefikEntries);
      return;
    }
    auto changed = assembly.deployer->Change({.ServiceName = serviceName, .Access = *wanted});
    if (!changed) log::Fatalf("Failed to change access options: {}", changed.error().message());
    base::Print("✓ Access options of '{}' set: {}\n", serviceName, core::AccessSummary(*wanted));
  };
  return c;
}

}  // namespace tunnelsmith::cmd
