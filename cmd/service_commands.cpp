// deploy, list and delete: thin shells around the deployer.
#include <fmt/format.h>

#include <map>
#include <string>
#include <string_view>

#include "cmd/access_options.h"
#include "cmd/assembly.h"
#include "cmd/columns.h"
#include "cmd/commands.h"
#include "cmd/interrupts.h"
#include "cmd/json_failure.h"
#include "cmd/service_details.h"
#include "internal/base/output.h"
#include "internal/db/managed_services.h"
#include "internal/db/service_projects.h"
#include "internal/db/service_protocols.h"
#include "internal/incus/executor.h"
#include "internal/log/logger.h"
#include "internal/web/read_documents.h"

namespace tunnelsmith::cmd {
namespace {

// One line of the table `list` prints: columns of fixed widths, wider values as they are.
void AppendServiceLine(std::string& out, std::string_view name, std::string_view container,
                       std::string_view domain, std::string_view local, std::string_view remote,
                       std::string_view status) {
  AppendPadded(out, name, 15);
  out += ' ';
  AppendPadded(out, container, 15);
  out += ' ';
  AppendPadded(out, domain, 30);
  out += ' ';
  AppendPadded(out, local, 10);
  out += ' ';
  AppendPadded(out, remote, 10);
  out += ' ';
  AppendPadded(out, status, 10);
  out += '\n';
}

// Ctrl+C or SIGTERM while a deployment or deletion runs: cutting it off would leave a port taken
// for nobody or a service half removed, so it runs to its end (its own undo included) first.
InterruptGuard FinishFirst(std::string_view operation, incus::Executor& executor) {
  return InterruptGuard(
      [operation](std::string_view signal) {
        log::Printf("Received {}: finishing the {} in progress (a second signal stops at once)",
                    signal, operation);
      },
      [&executor] { executor.KillRunning(); });
}

}  // namespace

cli::Command NewDeployCommand(const config::Config& config) {
  cli::Command c;
  c.use = "deploy SERVICE_NAME";
  c.short_description = "Deploy a new service";
  c.exact_args = 1;
  c.flags = {
      {"container", 'c', cli::FlagType::kString, "Container name (required)", true},
      {"domain", 'd', cli::FlagType::kString, "Domain name (required)", true},
      {"port", 'p', cli::FlagType::kInt, "Local port in container (required)", true},
      {"dry-run", '\0', cli::FlagType::kBool, "Check and show the plan without changing anything",
       false},
      {"access", '\0', cli::FlagType::kString,
       "Access options from a JSON file (- for standard input)", false},
      {"protocol", '\0', cli::FlagType::kString,
       "How the service is published: http (default), tcp, udp or tls", false},
      {"proxy", '\0', cli::FlagType::kString,
       "Send the PROXY protocol header (v1 or v2) to a tcp service", false},
      {"tls-mode", '\0', cli::FlagType::kString,
       "tls: passthrough (default; the service holds the certificate) or terminate", false},
  };
  // A tcp or udp service is reached at its public port: its domain is only an optional label.
  c.flags[1].waived = [](const cli::Invocation& invocation) {
    const std::string protocol = invocation.GetString("protocol");
    return protocol == db::kProtocolTCP || protocol == db::kProtocolUDP;
  };
  c.action = [&config](const cli::Invocation& invocation) {
    const std::string serviceName = invocation.args()[0];
    KeepFreedMemory();
    routes::AccessOptions access;
    if (invocation.Changed("access")) {
      auto read = ReadAccessFile(invocation.GetString("access"));
      if (!read) log::Fatalf("Deployment failed: {}", read.error().message());
      access = std::move(*read);
    }
    const bool dryRun = invocation.GetBool("dry-run");
    const Assembly assembly =
        Assemble(config, Needs{.existingDatabase = dryRun, .frpFailure = "Deployment failed"});
    const core::DeployRequest request{
        .ServiceName = serviceName,
        .ContainerName = invocation.GetString("container"),
        .Domain = invocation.GetString("domain"),
        .LocalPort = invocation.GetInt("port"),
        .Protocol = {.Protocol = invocation.Changed("protocol") ? invocation.GetString("protocol")
                                                                : std::string(db::kProtocolHTTP),
                     .ProxyProtocol = invocation.GetString("proxy"),
                     .TLSMode = invocation.GetString("tls-mode")},
        .Access = std::move(access)};
    if (dryRun) {
      auto plan = assembly.deployer->Plan(request);
      if (!plan) log::Fatalf("Deployment failed: {}", plan.error().message());
      base::WriteStdout(PlanText(*plan));
      return;
    }
    const InterruptGuard interrupts = FinishFirst("deployment", *assembly.executor);
    auto service = assembly.deployer->Deploy(request);
    if (!service) log::Fatalf("Deployment failed: {}", service.error().message());
    base::WriteStdout("\n✓ Service deployed successfully!\n");
    const db::ServiceProtocol protocol = db::Normalized(request.Protocol);
    if (protocol.IsHTTP()) {
      PrintServiceDetails(service->Name, service->ContainerName, service->Domain,
                          std::to_string(service->LocalPort), std::to_string(service->RemotePort));
      return;
    }
    PrintProtocolDetails(
        *service, protocol,
        core::PublicAddress(*service, protocol, assembly.frpcManager->ServerAddr()));
  };
  return c;
}

cli::Command NewListCommand(const config::Config& config) {
  cli::Command c;
  c.use = "list";
  c.short_description = "List all services";
  c.flags = {{"json", '\0', cli::FlagType::kBool, "Print the services as JSON", false}};
  c.action = [&config](const cli::Invocation& invocation) {
    const bool json = invocation.GetBool("json");
    if (json) FailuresAsJson(true);
    const Assembly assembly = Assemble(config, Writes::kNo);
    // The services are turned into the output as they are read, without a list of them (at
    // 50,000 the records take twice the memory of their text); the output is held until the
    // read has finished, so that a failing read prints only its failure.
    base::HeldOutput out;
    size_t count = 0;
    if (json) {
      auto read = assembly.deployer->EachService(
          [&] {
            out.Clear();
            count = 0;
            web::OpenServicesDocument(out.Piece());
          },
          [&](db::Service& s) -> base::Status {
            web::AppendToServicesDocument(out.Piece(), s, count++);
            out.Settle();
            return {};
          });
      if (!read) log::Fatalf("Failed to list services: {}", read.error().message());
      web::CloseServicesDocument(out.Piece(), count);
      out.Piece() += '\n';
      if (!out.WriteStdout())
        log::Fatalf("Failed to list services: the output could not be read back");
      return;
    }
    // A container outside the default project shows as PROJECT/NAME, and a tcp or udp service
    // is reached at HOST:PORT of the frp server, shown where a domain is. Either read failing
    // leaves the names and domains as stored.
    std::map<uint64_t, std::string> projects;
    if (auto read = db::ServiceProjects(*assembly.database.DB); read) projects = std::move(*read);
    std::map<uint64_t, db::ServiceProtocol> protocols;
    if (auto read = db::ServiceProtocols(*assembly.database.DB); read) {
      protocols = std::move(*read);
    }
    auto read = assembly.deployer->EachService(
        [&] {
          out.Clear();
          count = 0;
          out.Piece() += '\n';
          AppendServiceLine(out.Piece(), "NAME", "CONTAINER", "DOMAIN", "LOCAL", "REMOTE",
                            "STATUS");
          out.Piece().append(80, '-');
          out.Piece() += '\n';
        },
        [&](db::Service& s) -> base::Status {
          ++count;
          if (!projects.empty()) {
            const auto recorded = projects.find(s.ID);
            s.ContainerName =
                incus::TargetOf(recorded == projects.end() ? db::kDefaultProject : recorded->second,
                                s.ContainerName, db::kDefaultProject);
          }
          if (!protocols.empty()) {
            const db::ServiceProtocol protocol = db::ProtocolOf(protocols, s.ID);
            if (protocol.IsRaw()) {
              std::string address =
                  core::PublicAddress(s, protocol, assembly.frpcManager->ServerAddr());
              s.Domain = address.substr(address.find("://") + 3);
            }
          }
          AppendServiceLine(out.Piece(), s.Name, s.ContainerName, s.Domain,
                            std::to_string(s.LocalPort), std::to_string(s.RemotePort), s.Status);
          out.Settle();
          return {};
        });
    if (!read) log::Fatalf("Failed to list services: {}", read.error().message());
    if (count == 0) {
      base::WriteStdout("No services found\n");
      return;
    }
    out.Piece() += fmt::format("\nTotal: {} services\n", count);
    if (!out.WriteStdout())
      log::Fatalf("Failed to list services: the output could not be read back");
  };
  return c;
}

cli::Command NewDeleteCommand(const config::Config& config) {
  cli::Command c;
  c.use = "delete SERVICE_NAME";
  c.short_description = "Delete a service";
  c.exact_args = 1;
  c.flags = {{"force", '\0', cli::FlagType::kBool,
              "Delete also a service that apply keeps in step with a file or Incus keys", false}};
  c.action = [&config](const cli::Invocation& invocation) {
    const std::string serviceName = invocation.args()[0];
    KeepFreedMemory();
    const Assembly assembly = Assemble(config, Needs{.frpFailure = "Failed to delete service"});
    // The next apply would deploy it again: the source is where it goes.
    if (!invocation.GetBool("force")) {
      auto managed = db::ManagedSource(*assembly.database.DB, serviceName);
      if (!managed) log::Fatalf("Failed to delete service: {}", managed.error().message());
      if (*managed) {
        log::Fatalf(
            "Failed to delete service: service {} is managed by apply (from {}): remove it "
            "there and apply, or give --force",
            serviceName,
            **managed == db::kManagedByIncus ? "the container's Incus keys" : "a services file");
      }
    }
    const InterruptGuard interrupts = FinishFirst("deletion", *assembly.executor);
    if (auto deleted = assembly.deployer->Delete(serviceName); !deleted) {
      log::Fatalf("Failed to delete service: {}", deleted.error().message());
    }
    base::Print("✓ Service '{}' deleted successfully\n", serviceName);
  };
  return c;
}

}  // namespace tunnelsmith::cmd
