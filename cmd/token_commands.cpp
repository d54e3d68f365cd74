// token create, list and revoke: the API tokens that `serve` accepts beside server.token.
#include <fmt/format.h>

#include <ranges>
#include <string>
#include <vector>

#include "cmd/assembly.h"
#include "cmd/columns.h"
#include "cmd/commands.h"
#include "internal/base/output.h"
#include "internal/base/time.h"
#include "internal/db/tokens.h"
#include "internal/log/logger.h"

namespace tunnelsmith::cmd {
namespace {

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  for (auto part : std::views::split(text, ',')) {
    std::string item(part.begin(), part.end());
    if (!item.empty()) items.push_back(std::move(item));
  }
  return items;
}

std::string Limits(const db::Token& t) {
  std::string out;
  auto add = [&out](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}={}", key, value);
  };
  add("services", t.Services);
  add("containers", t.Containers);
  add("domains", t.Domains);
  return out.empty() ? "-" : out;
}

std::string TokenTable(const std::vector<db::Token>& tokens) {
  std::string out = "\n";
  const auto row = [&out](std::string_view name, std::string_view scopes, std::string_view limits,
                          std::string_view expires, std::string_view used) {
    AppendPadded(out, name, 15);
    out += ' ';
    AppendPadded(out, scopes, 22);
    out += ' ';
    AppendPadded(out, limits, 30);
    out += ' ';
    AppendPadded(out, expires, 25);
    out += ' ';
    out += used;
    out += '\n';
  };
  row("NAME", "SCOPES", "LIMITS", "EXPIRES", "LAST USED");
  out.append(100, '-');
  out += '\n';
  for (const db::Token& t : tokens) {
    row(t.Name, t.Scopes, Limits(t), t.ExpiresAt ? t.ExpiresAt->Rfc3339() : "never",
        t.LastUsedAt ? t.LastUsedAt->Rfc3339() : "never");
  }
  out += fmt::format("\nTotal: {} tokens\n", tokens.size());
  return out;
}

cli::Command NewTokenCreateCommand(const config::Config& config) {
  cli::Command c;
  c.use = "create NAME";
  c.short_description = "Create an API token and print its secret once";
  c.exact_args = 1;
  c.flags = {
      {"scope", '\0', cli::FlagType::kString,
       "Scopes, comma-separated: read, deploy, change, delete, check, admin (required)", true},
      {"services", '\0', cli::FlagType::kString, "Only services whose name matches this pattern",
       false},
      {"containers", '\0', cli::FlagType::kString,
       "Only containers matching this pattern (\"remote:*\" for a remote)", false},
      {"domains", '\0', cli::FlagType::kString, "Only domains ending in this suffix", false},
      {"expires", '\0', cli::FlagType::kString, "Expire after this long (30d, 12h, 90m)", false},
  };
  c.action = [&config](const cli::Invocation& invocation) {
    db::TokenSpec spec{.Name = invocation.args()[0],
                       .Scopes = SplitList(invocation.GetString("scope")),
                       .Services = invocation.GetString("services"),
                       .Containers = invocation.GetString("containers"),
                       .Domains = invocation.GetString("domains")};
    if (invocation.Changed("expires")) {
      auto seconds = db::ParseDuration(invocation.GetString("expires"));
      if (!seconds) log::Fatalf("Failed to create token: {}", seconds.error().message());
      const base::Time now = base::Time::Now();
      spec.ExpiresAt = base::Time::FromUnix(now.UnixSeconds() + *seconds);
    }
    if (auto valid = db::ValidateTokenSpec(spec); !valid) {
      log::Fatalf("Failed to create token: {}", valid.error().message());
    }
    const db::Database database = OpenDatabase(config);
    auto secret = db::CreateToken(database, spec);
    if (!secret) log::Fatalf("Failed to create token: {}", secret.error().message());
    base::Print("✓ Token '{}' created\n", spec.Name);
    base::Print("Secret (shown only this once, keep it safe): {}\n", *secret);
  };
  return c;
}

cli::Command NewTokenListCommand(const config::Config& config) {
  cli::Command c;
  c.use = "list";
  c.short_description = "List API tokens (never their secrets)";
  c.flags = {{"json", '\0', cli::FlagType::kBool, "Print the tokens as JSON", false}};
  c.action = [&config](const cli::Invocation& invocation) {
    const db::Database database = OpenDatabase(config);
    auto tokens = db::ListTokens(database);
    if (!tokens) log::Fatalf("Failed to list tokens: {}", tokens.error().message());
    if (invocation.GetBool("json")) {
      std::string out = "{\"tokens\":[";
      for (size_t i = 0; i < tokens->size(); ++i) {
        if (i > 0) out += ',';
        out += db::TokenJson((*tokens)[i]);
      }
      out += fmt::format("],\"total\":{}}}\n", tokens->size());
      base::WriteStdout(out);
      return;
    }
    if (tokens->empty()) {
      base::WriteStdout("No tokens found\n");
      return;
    }
    base::WriteStdout(TokenTable(*tokens));
  };
  return c;
}

cli::Command NewTokenRevokeCommand(const config::Config& config) {
  cli::Command c;
  c.use = "revoke NAME";
  c.short_description = "Revoke an API token";
  c.exact_args = 1;
  c.action = [&config](const cli::Invocation& invocation) {
    const std::string name = invocation.args()[0];
    const db::Database database = OpenDatabase(config);
    if (auto revoked = db::RevokeToken(database, name); !revoked) {
      log::Fatalf("Failed to revoke token: {}", revoked.error().message());
    }
    base::Print("✓ Token '{}' revoked\n", name);
  };
  return c;
}

}  // namespace

cli::Command NewTokenCommand(const config::Config& config) {
  cli::Command c;
  c.use = "token";
  c.short_description = "Manage API tokens";
  c.long_description =
      "Create, list and revoke the API tokens that serve accepts, each with scopes and optional "
      "limits";
  c.commands = {NewTokenCreateCommand(config), NewTokenListCommand(config),
                NewTokenRevokeCommand(config)};
  return c;
}

}  // namespace tunnelsmith::cmd
