// doctor: finds where the database, the Traefik file and the containers disagree, and with --fix
// repairs what can be repaired while deployments go on in other processes.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cmd/assembly.h"
#include "cmd/commands.h"
#include "cmd/doctor_run.h"
#include "cmd/interrupts.h"
#include "cmd/json_failure.h"
#include "internal/base/output.h"
#include "internal/core/doctor.h"
#include "internal/db/trace.h"
#include "internal/health/probes.h"
#include "internal/log/logger.h"

namespace tunnelsmith::cmd {
namespace {

using core::Finding;
using core::Outcome;

std::string Lines(const std::vector<Finding>& findings) {
  std::string out;
  for (const Finding& f : findings) out += core::FindingLine(f) + "\n";
  return out;
}

std::string Outcomes(const std::vector<Finding>& findings) {
  std::string out;
  for (const Finding& f : findings) {
    const std::string line = core::FindingLine(f);
    switch (f.RepairOutcome) {
      case Outcome::kFixed:
        out += "Fixed: " + line + "\n";
        break;
      case Outcome::kGone:
        out += "Already resolved: " + line + "\n";
        break;
      case Outcome::kFailed:
        out += "Failed: " + line + ": " + f.Error + "\n";
        break;
      case Outcome::kNotTried:
        out += "Not fixed: " + line + "\n";
        break;
    }
  }
  return out;
}

std::string Left(size_t count) {
  if (count == 0) return "No inconsistencies left\n";
  return fmt::format("{} {} left:\n", count, count == 1 ? "inconsistency" : "inconsistencies");
}

}  // namespace

// The findings' JSON document, with `head` (members of the caller) in front when it is not empty.
std::string Document(const std::vector<Finding>& findings, std::string_view head) {
  std::string document = core::FindingsJson(findings);
  if (!head.empty()) document = "{" + std::string(head) + "," + document.substr(1);
  return document;
}

bool RunDoctor(const config::Config& config, bool fix, bool json, std::string_view jsonHead) {
  // Only repairs write frpc.ini; a read-only run does without the port guard's key. A database
  // that does not exist is a typo of database.path, never something to examine or repair.
  const Assembly a =
      Assemble(config, Needs{.writes = fix ? Writes::kYes : Writes::kNo, .existingDatabase = true});
  // Public ports that answer around Traefik, looked for where the health checks look.
  const health::Settings health = HealthSettings(config);
  std::shared_ptr<health::Probes> probes = health::NewProbes(health, a.executor, nullptr);
  core::Doctor doctor(
      *a.deployer, *a.portPool, *a.frpcManager, *a.routeStore, *a.executor, a.database.DB,
      {.hosts = health.exposureHosts,
       .accepts = [probes, &health](const std::string& host, int64_t port) {
         return probes->Accepts(host, port, std::chrono::steady_clock::now() + health.timeout);
       }});
  auto findings = doctor.Examine();
  if (!findings) log::Fatalf("Failed to check for inconsistencies: {}", findings.error().message());
  if (!fix || findings->empty()) {
    if (json) {
      base::WriteStdout(Document(*findings, jsonHead));
    } else if (findings->empty()) {
      base::WriteStdout("No inconsistencies found\n");
    } else {
      base::WriteStdout(Lines(*findings) + "\n" + core::Summary(findings->size()) + "\n");
    }
    return !findings->empty();
  }

  // Ctrl+C or SIGTERM: the repair in progress runs to its end, the others are left for later.
  std::atomic<bool> stop = false;
  {
    const InterruptGuard interrupts(
        [&stop](std::string_view signal) {
          stop = true;
          log::Printf(
              "Received {}: finishing the repair in progress (a second signal stops at once)",
              signal);
        },
        [&a] { a.executor->KillRunning(); });
    doctor.Repair(*findings, &stop);
  }
  auto left = doctor.Examine();
  if (json) {
    base::WriteStdout(Document(*findings, jsonHead));
    FailuresAsJson(false);  // the repairs' document is out; a failure now is only logged
  }
  if (!left) log::Fatalf("Failed to check for inconsistencies: {}", left.error().message());
  if (!json) base::WriteStdout(Outcomes(*findings) + "\n" + Left(left->size()) + Lines(*left));
  return !left->empty();
}

cli::Command NewDoctorCommand(const config::Config& config) {
  cli::Command c;
  c.use = "doctor";
  c.short_description = "Find and repair inconsistencies";
  c.long_description =
      "Compare the ports and services tables, the Traefik configuration and the containers, and\n"
      "print one line per inconsistency: its kind, the names involved and what --fix does.\n"
      "Exits with status 0 when nothing is found (after the repairs, with --fix), 1 otherwise.";
  c.flags = {
      {"fix", '\0', cli::FlagType::kBool, "Repair what can be repaired, then check again", false},
      {"json", '\0', cli::FlagType::kBool, "Print the findings as one JSON document", false},
  };
  c.action = [&config](const cli::Invocation& invocation) {
    if (invocation.GetBool("json")) FailuresAsJson(true);
    if (RunDoctor(config, invocation.GetBool("fix"), invocation.GetBool("json"))) std::exit(1);
  };
  return c;
}

}  // namespace tunnelsmith::cmd
