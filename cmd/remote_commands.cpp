// remote delete and remote change: the management API's clients for another machine, with a
// token from TUNNELSMITH_TOKEN (never a command-line argument, which other users can read).
#include <cstdlib>
#include <string>

#include "cmd/commands.h"
#include "internal/base/json_text.h"
#include "internal/base/output.h"
#include "internal/log/logger.h"
#include "internal/web/api_client.h"
#include "internal/web/routing.h"

namespace tunnelsmith::cmd {
namespace {

std::string EnvironmentToken() {
  const char* token = std::getenv("TUNNELSMITH_TOKEN");
  std::string out = token == nullptr ? "" : token;
  if (out.empty()) log::Fatal("No token: set TUNNELSMITH_TOKEN to an API token");
  for (const char c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      log::Fatal("Invalid token: it contains a control character");
    }
  }
  return out;
}

// "/api/services/NAME" with the name percent-encoded byte by byte where it must be.
std::string ServicePath(const std::string& name) {
  std::string out = "/api/services/";
  for (const unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Sends the request and prints the reply: with --json the body as it came, else `done`.
void Call(const cli::Invocation& invocation, std::string_view method, const std::string& path,
          const std::string& body, std::string_view what, const std::string& done) {
  const std::string token = EnvironmentToken();
  const std::string query = invocation.GetBool("dry-run") ? "?dry_run=true" : "";
  auto reply =
      web::SendApiRequest(invocation.GetString("server"), method, path + query, body, token);
  if (!reply) log::Fatalf("Failed to connect to server: {}", reply.error().message());
  if (invocation.GetBool("json")) {
    base::WriteStdout(reply->body.ends_with('\n') ? reply->body : reply->body + "\n");
    if (reply->status != 200) std::exit(1);
    return;
  }
  if (reply->status != 200) {
    log::Fatalf("Failed to {}: {} ({})", what, web::ApiErrorOf(*reply), reply->status);
  }
  if (invocation.GetBool("dry-run")) {
    base::WriteStdout(reply->body.ends_with('\n') ? reply->body : reply->body + "\n");
    return;
  }
  base::Print("{}\n", done);
}

const cli::FlagSpec kServerFlag{"server", 's', cli::FlagType::kString,
                                "Central server URL (required)", true};
const cli::FlagSpec kJsonFlag{"json", '\0', cli::FlagType::kBool, "Print the server's JSON reply",
                              false};
const cli::FlagSpec kDryRunFlag{"dry-run", '\0', cli::FlagType::kBool,
                                "Have the server check and show the plan only", false};

cli::Command NewRemoteDeleteCommand() {
  cli::Command c;
  c.use = "delete SERVICE_NAME";
  c.short_description = "Delete a service on a remote server";
  c.exact_args = 1;
  c.flags = {kServerFlag, kJsonFlag, kDryRunFlag};
  c.action = [](const cli::Invocation& invocation) {
    const std::string name = invocation.args()[0];
    Call(invocation, "DELETE", ServicePath(name), "", "delete service",
         "✓ Service '" + name + "' deleted successfully");
  };
  return c;
}

cli::Command NewRemoteChangeCommand() {
  cli::Command c;
  c.use = "change SERVICE_NAME";
  c.short_description = "Change the domain or local port of a service on a remote server";
  c.exact_args = 1;
  c.flags = {kServerFlag,
             {"domain", 'd', cli::FlagType::kString, "New domain name", false},
             {"port", 'p', cli::FlagType::kInt, "New local port in container", false},
             kJsonFlag,
             kDryRunFlag};
  c.action = [](const cli::Invocation& invocation) {
    const std::string name = invocation.args()[0];
    if (!invocation.Changed("domain") && !invocation.Changed("port")) {
      log::Fatal("Nothing to change: give --domain and/or --port");
    }
    std::string body = "{";
    if (invocation.Changed("domain")) {
      body += "\"domain\":";
      base::AppendJsonString(body, invocation.GetString("domain"));
    }
    if (invocation.Changed("port")) {
      if (body.size() > 1) body += ',';
      body += "\"local_port\":" + std::to_string(invocation.GetInt("port"));
    }
    body += '}';
    Call(invocation, "PATCH", ServicePath(name), body, "change service",
         "✓ Service '" + name + "' changed successfully");
  };
  return c;
}

}  // namespace

cli::Command NewRemoteCommand(const config::Config&) {
  cli::Command c;
  c.use = "remote";
  c.short_description = "Manage services on a central server through its API";
  c.long_description =
      "Delete or change services on a central server with an API token from TUNNELSMITH_TOKEN";
  c.commands = {NewRemoteDeleteCommand(), NewRemoteChangeCommand()};
  return c;
}

}  // namespace tunnelsmith::cmd
