// plan, apply and export: the services of a host as a file under version control (or as the
// Incus keys of its containers), the steps that make the host match it, and carrying them out.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "cmd/assembly.h"
#include "cmd/commands.h"
#include "cmd/interrupts.h"
#include "cmd/json_failure.h"
#include "internal/base/output.h"
#include "internal/base/read_file.h"
#include "internal/core/desired_state.h"
#include "internal/core/reconcile.h"
#include "internal/db/managed_services.h"
#include "internal/db/service_projects.h"
#include "internal/db/service_protocols.h"
#include "internal/db/trace.h"
#include "internal/incus/container_name.h"
#include "internal/log/logger.h"

namespace tunnelsmith::cmd {
namespace {

// Exit statuses of plan and apply besides 0 and 1: steps are (still) needed.
constexpr int kStepsLeft = 2;

// The documents of these commands are read by people and programs alike (`export | apply -`):
// the statement trace goes to standard error, with or without --json.
void TraceToStderr(const config::Config& config) {
  if (DatabaseTrace(config)) db::trace::SetSink(db::trace::Sink::kStderr);
}

struct Sources {
  core::DesiredState desired;
  std::string name;  // how reports name them
};

// At most one FILE, and a source at all; checked before anything is opened.
void CheckSources(const cli::Invocation& invocation, std::string_view failure) {
  const size_t files = invocation.args().size();
  if (files > 1) log::Fatalf("{}: accepts one FILE, received {}", failure, files);
  if (files == 0 && !invocation.GetBool("from-incus")) {
    log::Fatalf("{}: name a FILE (- for standard input) or give --from-incus", failure);
  }
}

// Reads FILE ("-": standard input) and, with --from-incus, the containers' keys.
Sources ReadSources(const cli::Invocation& invocation, const Assembly& assembly,
                    std::string_view failure) {
  const std::vector<std::string>& args = invocation.args();
  const bool fromIncus = invocation.GetBool("from-incus");
  Sources sources;
  if (!args.empty()) {
    const std::string& path = args[0];
    std::string text;
    if (path == "-") {
      text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
      sources.name = "standard input";
    } else {
      base::Result<std::string> read = base::ReadFile(path);
      if (!read) log::Fatalf("{}: {}", failure, read.error().message());
      text = std::move(*read);
      sources.name = path;
    }
    sources.desired = core::ReadDesiredState(text, sources.name);
  }
  if (fromIncus) {
    base::Result<std::vector<incus::InstanceConfig>> instances =
        assembly.executor->ListInstanceConfigs();
    if (!instances) log::Fatalf("{}: {}", failure, instances.error().message());
    core::DesiredState keys = core::ReadInstanceKeys(*instances);
    sources.desired =
        args.empty() ? std::move(keys) : core::Combine(std::move(sources.desired), std::move(keys));
    sources.name = args.empty() ? "the Incus keys" : sources.name + " and the Incus keys";
  }
  return sources;
}

core::ReconcilePlan PlanFor(const Sources& sources, bool prune, const Assembly& a,
                            std::string_view failure) {
  core::HostState host;
  base::Result<std::vector<db::Service>> services = a.deployer->ListServices();
  if (!services)
    log::Fatalf("{}: failed to list services: {}", failure, services.error().message());
  host.Services = std::move(*services);
  base::Result<std::map<uint64_t, std::string>> projects = db::ServiceProjects(*a.database.DB);
  if (!projects) log::Fatalf("{}: {}", failure, projects.error().message());
  host.Projects = std::move(*projects);
  base::Result<std::map<uint64_t, routes::AccessOptions>> access =
      core::StoredAccess(*a.database.DB);
  if (!access) log::Fatalf("{}: {}", failure, access.error().message());
  host.Access = std::move(*access);
  base::Result<std::map<uint64_t, db::ServiceProtocol>> protocols =
      db::ServiceProtocols(*a.database.DB);
  if (!protocols) log::Fatalf("{}: {}", failure, protocols.error().message());
  host.Protocols = std::move(*protocols);
  host.CurrentProject = a.frpcManager->CurrentProject();
  host.Routes = a.routeStore.get();
  if (a.routeStore->KeepsRoutes()) {
    base::Result<std::vector<routes::RouteEntry>> entries = a.routeStore->ListEntries();
    if (!entries) {
      log::Fatalf("{}: failed to read {}: {}", failure, a.routeStore->ReadName(),
                  entries.error().message());
    }
    host.Entries = std::move(*entries);
  }
  incus::Executor* executor = a.executor.get();
  host.CanonicalName = [executor](const std::string& name) {
    return incus::CanonicalContainerName(name, executor->Client());
  };
  return core::MakePlan(sources.desired, sources.name, prune, host);
}

// Every problem on its own line on standard error (or as the JSON document), then the end.
[[noreturn]] void FailWithProblems(const core::ReconcilePlan& plan, bool json,
                                   std::string_view failure) {
  if (json) {
    FailuresAsJson(false);
    base::WriteStdout(core::ProblemsJson(plan.Problems) + "\n");
  }
  for (const core::SourceProblem& p : plan.Problems) log::Print(core::ProblemText(p));
  log::Fatalf("{}: {} {} in {}", failure, plan.Problems.size(),
              plan.Problems.size() == 1 ? "error" : "errors", plan.Source);
}

const std::vector<cli::FlagSpec> kSourceFlags = {
    {"from-incus", '\0', cli::FlagType::kBool,
     "Read the services declared in the containers' keys user.tunnelsmith.SERVICE.*", false},
    {"prune", '\0', cli::FlagType::kBool, "Delete the stored services that are not listed", false},
    {"json", '\0', cli::FlagType::kBool, "Print the plan as one JSON document", false},
};

// The sources of the listed services that exist now, by service id, for the managed marks.
void MarkManaged(const Assembly& a, const core::DesiredState& desired) {
  base::Result<std::vector<db::Service>> services = a.deployer->ListServices();
  if (!services) {
    log::Printf("Warning: failed to mark the services as managed: {}", services.error().message());
    return;
  }
  std::map<std::string, const core::DesiredService*> listed;
  for (const core::DesiredService& s : desired.Services) listed.emplace(s.Name, &s);
  std::map<uint64_t, std::string> sources;
  for (const db::Service& s : *services) {
    auto at = listed.find(s.Name);
    if (at == listed.end()) continue;
    sources[s.ID] = at->second->Origin.empty() ? db::kManagedByFile : db::kManagedByIncus;
  }
  if (base::Status marked = db::SetManaged(*a.database.DB, sources); !marked) {
    log::Printf("Warning: {}", marked.error().message());
  }
}

// Whether the operator agrees, asked on the terminal: "y" or "yes".
bool Confirmed(size_t steps, bool json) {
  const std::string question =
      fmt::format("\nCarry out {} {}? Only 'yes' goes on: ", steps, steps == 1 ? "step" : "steps");
  if (json) {
    base::WriteFd(STDERR_FILENO, question);
  } else {
    base::WriteStdout(question);
  }
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "yes" || answer == "y";
}

}  // namespace

cli::Command NewPlanCommand(const config::Config& config) {
  cli::Command c;
  c.use = "plan [FILE]";
  c.short_description = "Show the steps that make the host match a services file";
  c.long_description =
      "Read the services listed in FILE (YAML or JSON; - reads standard input) and, with\n"
      "--from-incus, those declared in the containers' keys, compare them with the stored\n"
      "services and the route store, and print the steps apply would carry out. Changes nothing.\n"
      "Exits with status 0 when the host matches, 2 when there are steps, 1 on errors.";
  c.flags = kSourceFlags;
  c.action = [&config](const cli::Invocation& invocation) {
    const bool json = invocation.GetBool("json");
    if (json) FailuresAsJson(true);
    TraceToStderr(config);
    CheckSources(invocation, "Failed to plan");
    KeepFreedMemory();
    const Assembly a = Assemble(config, Needs{.writes = Writes::kNo, .existingDatabase = true});
    const Sources sources = ReadSources(invocation, a, "Failed to plan");
    const core::ReconcilePlan plan =
        PlanFor(sources, invocation.GetBool("prune"), a, "Failed to plan");
    if (!plan.Problems.empty()) FailWithProblems(plan, json, "Failed to plan");
    base::WriteStdout(json ? core::PlanJson(plan) + "\n" : core::PlanText(plan));
    if (!plan.Steps.empty()) std::exit(kStepsLeft);
  };
  return c;
}

cli::Command NewApplyCommand(const config::Config& config) {
  cli::Command c;
  c.use = "apply [FILE]";
  c.short_description = "Make the host match a services file";
  c.long_description =
      "Print the plan for FILE (and with --from-incus the containers' keys) as plan does, ask\n"
      "for confirmation on the terminal unless --yes is given, then carry the steps out, each as\n"
      "deploy, a change or delete would. A step that fails is undone and the others still run.\n"
      "Exits with status 0 when the host matches, 2 when steps failed, 1 when nothing was done.";
  c.flags = kSourceFlags;
  c.flags.back().description = "Print the plan and the outcome of each step as one JSON document";
  c.flags.push_back(
      {"yes", 'y', cli::FlagType::kBool, "Carry the steps out without asking", false});
  c.action = [&config](const cli::Invocation& invocation) {
    const bool json = invocation.GetBool("json");
    if (json) FailuresAsJson(true);
    TraceToStderr(config);
    KeepFreedMemory();
    CheckSources(invocation, "Failed to apply");
    const Assembly a =
        Assemble(config, Needs{.existingDatabase = true, .frpFailure = "Failed to apply"});
    const Sources sources = ReadSources(invocation, a, "Failed to apply");
    const core::ReconcilePlan plan =
        PlanFor(sources, invocation.GetBool("prune"), a, "Failed to apply");
    if (!plan.Problems.empty()) FailWithProblems(plan, json, "Failed to apply");
    if (plan.Steps.empty()) {
      MarkManaged(a, sources.desired);
      const std::vector<core::StepOutcome> none;
      base::WriteStdout(json ? core::PlanJson(plan, &none) + "\n" : core::PlanText(plan));
      return;
    }
    if (!invocation.GetBool("yes")) {
      if (::isatty(STDIN_FILENO) != 1) {
        log::Fatalf(
            "Failed to apply: standard input is not a terminal to confirm on; nothing was "
            "changed (give --yes to apply without asking)");
      }
      const std::string text = core::PlanText(plan);
      if (json) {
        base::WriteFd(STDERR_FILENO, text);
      } else {
        base::WriteStdout(text);
      }
      if (!Confirmed(plan.Steps.size(), json)) log::Fatalf("Apply cancelled: nothing was changed");
    } else if (!json) {
      base::WriteStdout(core::PlanText(plan));
    }
    if (!json) base::WriteStdout("\n");

    std::atomic<bool> stop = false;
    std::vector<core::StepOutcome> outcomes;
    {
      const InterruptGuard interrupts(
          [&stop](std::string_view signal) {
            stop = true;
            log::Printf(
                "Received {}: finishing the step in progress, the others are left (a second "
                "signal stops at once)",
                signal);
          },
          [&a] { a.executor->KillRunning(); });
      outcomes = core::ApplyPlan(
          *a.deployer, plan,
          [json](const core::PlanStep& step, const core::StepOutcome& outcome) {
            if (json) return;
            const std::string what =
                fmt::format("{} {}", core::ActionName(step.Action), step.Service);
            if (outcome.Done) {
              base::WriteStdout(
                  fmt::format("✓ {}{}\n", what, outcome.Note.empty() ? "" : ": " + outcome.Note));
            } else {
              base::WriteStdout(fmt::format("✗ {}: {}\n", what, outcome.Error));
            }
          },
          &stop);
    }
    MarkManaged(a, sources.desired);
    const size_t failed = static_cast<size_t>(
        std::ranges::count_if(outcomes, [](const core::StepOutcome& o) { return !o.Done; }));
    if (json) {
      FailuresAsJson(false);
      base::WriteStdout(core::PlanJson(plan, &outcomes) + "\n");
    } else if (failed == 0) {
      base::WriteStdout(fmt::format("\nApply complete: {} {} carried out.\n", outcomes.size(),
                                    outcomes.size() == 1 ? "step" : "steps"));
    } else {
      base::WriteStdout(fmt::format(
          "\nApply incomplete: {} of {} steps failed and were undone; plan shows what is left.\n",
          failed, outcomes.size()));
    }
    if (failed > 0) std::exit(kStepsLeft);
  };
  return c;
}

cli::Command NewExportCommand(const config::Config& config) {
  cli::Command c;
  c.use = "export";
  c.short_description = "Write the stored services as a services file";
  c.long_description =
      "Write every stored service, by name, in the format that plan and apply read (YAML, or\n"
      "JSON with --json): `tunnelsmith export > services.yaml` starts a file under version\n"
      "control, `tunnelsmith export | tunnelsmith apply --yes -` rebuilds the services elsewhere.";
  c.flags = {
      {"json", '\0', cli::FlagType::kBool, "Write the services as one JSON document", false}};
  c.action = [&config](const cli::Invocation& invocation) {
    const bool json = invocation.GetBool("json");
    if (json) FailuresAsJson(true);
    TraceToStderr(config);
    const Assembly a = Assemble(config, Needs{.writes = Writes::kNo, .existingDatabase = true});
    base::Result<std::vector<db::Service>> services = a.deployer->ListServices();
    if (!services) log::Fatalf("Failed to export services: {}", services.error().message());
    base::Result<std::map<uint64_t, std::string>> projects = db::ServiceProjects(*a.database.DB);
    if (!projects) log::Fatalf("Failed to export services: {}", projects.error().message());
    base::Result<std::map<uint64_t, routes::AccessOptions>> access =
        core::StoredAccess(*a.database.DB);
    if (!access) log::Fatalf("Failed to export services: {}", access.error().message());
    // A services file holds HTTP services only: one of another protocol written into it would
    // come back as an HTTP service on the host that applies it.
    base::Result<std::map<uint64_t, db::ServiceProtocol>> protocols =
        db::ServiceProtocols(*a.database.DB);
    if (!protocols) log::Fatalf("Failed to export services: {}", protocols.error().message());
    for (const db::Service& s : *services) {
      if (const db::ServiceProtocol p = db::ProtocolOf(*protocols, s.ID); !p.IsHTTP()) {
        log::Fatalf(
            "Failed to export services: service {} is a {} service; a services file "
            "holds http services only",
            s.Name, p.Protocol);
      }
    }
    core::ApplyProjects(*services, *projects, a.frpcManager->CurrentProject());
    std::vector<core::DesiredService> listed;
    listed.reserve(services->size());
    for (const db::Service& s : *services) {
      const auto options = access->find(s.ID);
      listed.push_back(
          {.Name = s.Name,
           .Container = s.ContainerName,
           .Domain = s.Domain,
           .Port = s.LocalPort,
           .Access = options == access->end() ? routes::AccessOptions{} : options->second});
    }
    std::ranges::sort(listed, {}, &core::DesiredService::Name);
    base::WriteStdout(core::WriteDesiredState(listed, json));
  };
  return c;
}

}  // namespace tunnelsmith::cmd
