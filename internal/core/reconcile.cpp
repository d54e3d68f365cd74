#include "internal/core/reconcile.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "internal/base/domain.h"
#include "internal/base/json_text.h"
#include "internal/db/service_projects.h"
#include "internal/incus/container_name.h"
#include "internal/routes/route_check.h"

namespace tunnelsmith::core {
namespace {

using base::Result;

// The container's key (the same in every process): "NAME" in the default project, "PROJECT/NAME"
// in another one.
std::string KeyOf(const std::string& project, const std::string& name) {
  return incus::TargetOf(project.empty() ? db::kDefaultProject : project, name,
                         db::kDefaultProject);
}

struct StoredView {
  const db::Service* record = nullptr;
  std::string key;     // KeyOf its recorded project and name
  std::string target;  // how the current project's client names it
};

// How the route store's entries of `s` (`entry`, nullptr: none) differ from what a deployment
// writes: nothing when they match, or the store keeps no routes.
std::optional<std::string> RouteDrift(const HostState& host, const routes::RouteEntry* entry,
                                      const db::Service& s, const routes::AccessOptions& access) {
  if (!host.Entries || host.Routes == nullptr) return std::nullopt;
  const routes::RouteDifference diff = routes::CompareRoute(
      entry, host.Routes->ExpectedEntry(s.Name, s.Domain, s.RemotePort, access));
  if (diff.Matches()) return std::nullopt;
  if (diff.RouterMissing && diff.ServiceMissing) return "missing";
  return "differs";
}

}  // namespace

std::string_view ActionName(StepAction action) {
  switch (action) {
    case StepAction::kCreate:
      return "create";
    case StepAction::kChange:
      return "change";
    case StepAction::kReplace:
      return "replace";
    case StepAction::kDelete:
      return "delete";
  }
  return "";
}

ReconcilePlan MakePlan(const DesiredState& desired, const std::string& source, bool prune,
                       const HostState& host) {
  ReconcilePlan plan{.Source = source, .Prune = prune, .Problems = desired.Problems};
  if (!plan.Problems.empty()) return plan;

  std::map<std::string, StoredView> stored;
  for (const db::Service& s : host.Services) {
    const auto recorded = host.Projects.find(s.ID);
    const std::string project =
        recorded == host.Projects.end() ? db::kDefaultProject : recorded->second;
    stored[s.Name] = {.record = &s,
                      .key = KeyOf(project, s.ContainerName),
                      .target = incus::TargetOf(
                          project, s.ContainerName,
                          host.CurrentProject.empty() ? db::kDefaultProject : host.CurrentProject)};
  }
  auto problem = [&](const DesiredService& s, int line, std::string message) {
    plan.Problems.push_back({.Source = s.Source, .Line = line, .Message = std::move(message)});
  };

  // The desired container's key, as a deployment would record it.
  auto desiredKey = [&](const DesiredService& s) -> Result<std::string> {
    incus::Target target = incus::ParseTarget(s.Container);
    if (target.Name.find(':') != std::string::npos && host.CanonicalName) {
      Result<std::string> canonical = host.CanonicalName(target.Name);
      if (!canonical) return std::unexpected(canonical.error());
      target.Name = std::move(*canonical);
    }
    const std::string project = !target.Project.empty()        ? target.Project
                                : !host.CurrentProject.empty() ? host.CurrentProject
                                                               : db::kDefaultProject;
    return KeyOf(project, target.Name);
  };

  std::map<std::string_view, const routes::RouteEntry*> entries;
  if (host.Entries) {
    for (const routes::RouteEntry& e : *host.Entries) entries[e.Name] = &e;
  }
  auto entryOf = [&](const std::string& name) -> const routes::RouteEntry* {
    const auto at = entries.find(name);
    return at == entries.end() ? nullptr : at->second;
  };

  std::vector<PlanStep> deletes, replaces, changes, creates;
  std::set<std::string> listed;
  for (const DesiredService& want : desired.Services) {
    listed.insert(want.Name);
    const auto at = stored.find(want.Name);
    if (at == stored.end()) {
      creates.push_back({.Action = StepAction::kCreate, .Service = want.Name, .Want = want});
      continue;
    }
    const db::Service& have = *at->second.record;
    if (const db::ServiceProtocol protocol = db::ProtocolOf(host.Protocols, have.ID);
        !protocol.IsHTTP()) {
      problem(want, want.Line,
              fmt::format("service {} is a {} service; a services file holds http services only",
                          want.Name, protocol.Protocol));
      continue;
    }
    const auto accessAt = host.Access.find(have.ID);
    const routes::AccessOptions haveAccess =
        accessAt == host.Access.end() ? routes::AccessOptions{} : accessAt->second;
    db::Service shown = have;
    shown.ContainerName = at->second.target;
    Result<std::string> key = desiredKey(want);
    if (!key) {
      problem(want, want.ContainerLine,
              fmt::format("service {}: {}", want.Name, key.error().message()));
      continue;
    }
    std::vector<FieldChange> fields;
    if (*key != at->second.key) {
      fields.push_back({.Field = "container", .From = at->second.target, .To = want.Container});
    }
    if (base::CanonicalDomain(want.Domain) != base::CanonicalDomain(have.Domain)) {
      fields.push_back({.Field = "domain", .From = have.Domain, .To = want.Domain});
    }
    if (want.Port != have.LocalPort) {
      fields.push_back({.Field = "port",
                        .From = std::to_string(have.LocalPort),
                        .To = std::to_string(want.Port),
                        .Number = true});
    }
    if (want.Access != haveAccess) {
      // The summary names no user, hash or address; options of the same kinds differ in them.
      std::string from = AccessSummary(haveAccess);
      std::string to = AccessSummary(want.Access);
      if (from == to) to += " (settings changed)";
      fields.push_back({.Field = "access", .From = std::move(from), .To = std::move(to)});
    }
    if (!fields.empty() && fields.front().Field == "container") {
      replaces.push_back({.Action = StepAction::kReplace,
                          .Service = want.Name,
                          .Want = want,
                          .Stored = shown,
                          .StoredAccess = haveAccess,
                          .Changes = std::move(fields)});
    } else if (!fields.empty()) {
      changes.push_back({.Action = StepAction::kChange,
                         .Service = want.Name,
                         .Want = want,
                         .Stored = shown,
                         .StoredAccess = haveAccess,
                         .Changes = std::move(fields)});
    } else if (std::optional<std::string> drift =
                   RouteDrift(host, entryOf(have.Name), have, haveAccess)) {
      changes.push_back({.Action = StepAction::kChange,
                         .Service = want.Name,
                         .Want = want,
                         .Stored = shown,
                         .StoredAccess = haveAccess,
                         .Changes = {{.Field = "route",
                                      .From = *drift,
                                      .To = host.Routes->BackendURL(have.RemotePort)}}});
    } else {
      plan.Unchanged.push_back(want.Name);
    }
  }
  for (const auto& [name, view] : stored) {
    if (listed.contains(name)) continue;
    if (!prune) {
      plan.NotListed.push_back(name);
      continue;
    }
    db::Service shown = *view.record;
    shown.ContainerName = view.target;
    deletes.push_back({.Action = StepAction::kDelete, .Service = name, .Stored = shown});
  }

  // Where every domain ends up: the listed services' and those of the stored ones that stay
  // unlisted.
  std::map<std::string, std::string> keptHosts;  // canonical domain -> unlisted kept service
  for (const std::string& name : plan.NotListed) {
    keptHosts[base::CanonicalDomain(stored[name].record->Domain)] = name;
  }
  // Routers that no stored service owns were written by someone else; they are never taken over.
  std::vector<routes::RouteEntry> foreign;
  if (host.Entries) {
    for (const routes::RouteEntry& e : *host.Entries) {
      if (!stored.contains(e.Name)) foreign.push_back(e);
    }
  }
  auto checkHost = [&](const DesiredService& want, bool newName) {
    if (auto kept = keptHosts.find(base::CanonicalDomain(want.Domain)); kept != keptHosts.end()) {
      problem(want, want.DomainLine,
              fmt::format("service {}: domain {} is already used by service {}, which {} does not "
                          "list (--prune deletes it)",
                          want.Name, want.Domain, kept->second, source));
    }
    if (host.Routes == nullptr || !host.Entries) return;
    // A changed service's own name is its own router.
    if (base::Status free = host.Routes->CheckNewRouteAmong(
            foreign, newName ? want.Name : std::string(), want.Domain);
        !free) {
      problem(want, newName ? want.Line : want.DomainLine,
              fmt::format("service {}: {}", want.Name, free.error().message()));
    }
  };
  for (const PlanStep& s : creates) checkHost(s.Want, true);
  for (const PlanStep& s : replaces) checkHost(s.Want, false);
  for (const PlanStep& s : changes) {
    const bool domainChanges =
        std::ranges::any_of(s.Changes, [](const FieldChange& f) { return f.Field == "domain"; });
    if (domainChanges) checkHost(s.Want, false);
  }

  auto byName = [](const PlanStep& a, const PlanStep& b) { return a.Service < b.Service; };
  std::ranges::sort(changes, byName);
  // A change to a domain that another changing service holds now waits for that one.
  std::map<std::string, size_t> holder;  // canonical domain now -> index in `changes`
  for (size_t i = 0; i < changes.size(); ++i) {
    holder[base::CanonicalDomain(changes[i].Stored.Domain)] = i;
  }
  std::vector<size_t> order;
  std::vector<int> state(changes.size(), 0);  // 0 new, 1 being placed, 2 placed
  std::function<bool(size_t)> place = [&](size_t i) {
    if (state[i] == 2) return true;
    if (state[i] == 1) return false;
    state[i] = 1;
    const std::string wanted = base::CanonicalDomain(changes[i].Want.Domain);
    if (auto h = holder.find(wanted);
        h != holder.end() && h->second != i &&
        base::CanonicalDomain(changes[h->second].Want.Domain) != wanted) {
      if (!place(h->second)) return false;
    }
    state[i] = 2;
    order.push_back(i);
    return true;
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    if (state[i] == 2) continue;
    if (!place(i)) {
      problem(changes[i].Want, changes[i].Want.DomainLine,
              fmt::format("service {}: domain {} is held by a service that takes over another "
                          "domain of this change in turn; domains cannot go round in one apply "
                          "(move one of them to a new domain first)",
                          changes[i].Service, changes[i].Want.Domain));
      break;
    }
  }
  if (!plan.Problems.empty()) return plan;

  std::ranges::sort(deletes, byName);
  std::ranges::sort(replaces, byName);
  std::ranges::sort(creates, byName);
  std::ranges::sort(plan.Unchanged);
  // Deletions first, then the replacements' deletions (apply deletes those before their
  // deployment), the changes in their order, the creations.
  for (PlanStep& s : deletes) plan.Steps.push_back(std::move(s));
  for (PlanStep& s : replaces) plan.Steps.push_back(std::move(s));
  for (size_t i : order) plan.Steps.push_back(std::move(changes[i]));
  for (PlanStep& s : creates) plan.Steps.push_back(std::move(s));
  return plan;
}

namespace {

DeployRequest RequestOf(const DesiredService& s) {
  return {.ServiceName = s.Name,
          .ContainerName = s.Container,
          .Domain = s.Domain,
          .LocalPort = s.Port,
          .Access = s.Access};
}

StepOutcome Carry(Deployer& deployer, const PlanStep& step) {
  switch (step.Action) {
    case StepAction::kCreate: {
      Result<db::Service> deployed = deployer.Deploy(RequestOf(step.Want));
      if (!deployed) return {.Error = deployed.error().message()};
      return {.Done = true, .Note = fmt::format("public port {}", deployed->RemotePort)};
    }
    case StepAction::kChange: {
      if (step.RouteOnly()) {
        if (base::Status s = deployer.RewriteRoute(step.Service); !s) {
          return {.Error = s.error().message()};
        }
        return {.Done = true, .Note = "route written again"};
      }
      ChangeRequest req{.ServiceName = step.Service};
      for (const FieldChange& f : step.Changes) {
        if (f.Field == "domain") req.Domain = step.Want.Domain;
        if (f.Field == "port") req.LocalPort = step.Want.Port;
        if (f.Field == "access") req.Access = step.Want.Access;
      }
      Result<db::Service> changed = deployer.Change(req);
      if (!changed) return {.Error = changed.error().message()};
      return {.Done = true};
    }
    case StepAction::kReplace: {
      if (base::Status deleted = deployer.Delete(step.Service); !deleted) {
        return {.Error = deleted.error().message()};
      }
      Result<db::Service> deployed = deployer.Deploy(RequestOf(step.Want));
      if (deployed) {
        return {.Done = true, .Note = fmt::format("public port {}", deployed->RemotePort)};
      }
      // Undone: the service goes back to where it was.
      Result<db::Service> back = deployer.Deploy({.ServiceName = step.Stored.Name,
                                                  .ContainerName = step.Stored.ContainerName,
                                                  .Domain = step.Stored.Domain,
                                                  .LocalPort = step.Stored.LocalPort,
                                                  .Access = step.StoredAccess});
      if (back) {
        return {.Error = fmt::format("{}; the service was deployed back into container {} "
                                     "(public port {})",
                                     deployed.error().message(), step.Stored.ContainerName,
                                     back->RemotePort)};
      }
      return {.Error = fmt::format("{}; deploying it back into container {} failed too: {}",
                                   deployed.error().message(), step.Stored.ContainerName,
                                   back.error().message())};
    }
    case StepAction::kDelete: {
      if (base::Status deleted = deployer.Delete(step.Service); !deleted) {
        return {.Error = deleted.error().message()};
      }
      return {.Done = true};
    }
  }
  return {.Error = "unknown step"};
}

std::string Describe(const std::string& container, const std::string& domain, int64_t port) {
  return fmt::format("container {}, domain {}, port {}", container, domain, port);
}

std::string ChangesText(const std::vector<FieldChange>& changes) {
  std::string out;
  for (const FieldChange& f : changes) {
    if (!out.empty()) out += ", ";
    if (f.Field == "route") {
      out += fmt::format("route {}, written again (to {})", f.From, f.To);
    } else {
      out += fmt::format("{} {} -> {}", f.Field, f.From, f.To);
    }
  }
  return out;
}

void AppendValue(std::string& out, const std::string& value, bool number) {
  if (number) {
    out += value;
  } else {
    base::AppendJsonString(out, value);
  }
}

void AppendNames(std::string& out, const std::vector<std::string>& names) {
  out += '[';
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    base::AppendJsonString(out, names[i]);
  }
  out += ']';
}

}  // namespace

std::vector<StepOutcome> ApplyPlan(
    Deployer& deployer, const ReconcilePlan& plan,
    const std::function<void(const PlanStep&, const StepOutcome&)>& report,
    const std::atomic<bool>* stop) {
  std::vector<StepOutcome> outcomes;
  outcomes.reserve(plan.Steps.size());
  for (const PlanStep& step : plan.Steps) {
    StepOutcome outcome = stop != nullptr && stop->load()
                              ? StepOutcome{.Error = "not carried out: stopped"}
                              : Carry(deployer, step);
    if (report) report(step, outcome);
    outcomes.push_back(std::move(outcome));
  }
  return outcomes;
}

std::string StepLine(const PlanStep& step) {
  switch (step.Action) {
    case StepAction::kCreate:
      return fmt::format("+ create {}: {}", step.Service,
                         Describe(step.Want.Container, step.Want.Domain, step.Want.Port));
    case StepAction::kChange:
      return fmt::format("~ change {}: {}", step.Service, ChangesText(step.Changes));
    case StepAction::kReplace:
      return fmt::format("-/+ replace {}: {} (deleted, then deployed there with a new public port)",
                         step.Service, ChangesText(step.Changes));
    case StepAction::kDelete:
      return fmt::format(
          "- delete {}: {}", step.Service,
          Describe(step.Stored.ContainerName, step.Stored.Domain, step.Stored.LocalPort));
  }
  return "";
}

std::string PlanText(const ReconcilePlan& plan) {
  std::string out;
  size_t counts[4] = {0, 0, 0, 0};
  for (const PlanStep& step : plan.Steps) {
    out += StepLine(step) + "\n";
    ++counts[static_cast<int>(step.Action)];
  }
  auto names = [](const std::vector<std::string>& list) {
    std::string text;
    for (const std::string& n : list) text += (text.empty() ? "" : ", ") + n;
    return text;
  };
  if (!plan.Unchanged.empty()) out += "= unchanged: " + names(plan.Unchanged) + "\n";
  if (!plan.NotListed.empty()) {
    out += fmt::format("  not in {} (kept; --prune deletes them): {}\n", plan.Source,
                       names(plan.NotListed));
  }
  if (plan.Steps.empty()) {
    out += fmt::format("\nNo changes: the host matches {}.\n", plan.Source);
    return out;
  }
  out += fmt::format("\nPlan: {} to create, {} to change, {} to replace, {} to delete.\n",
                     counts[static_cast<int>(StepAction::kCreate)],
                     counts[static_cast<int>(StepAction::kChange)],
                     counts[static_cast<int>(StepAction::kReplace)],
                     counts[static_cast<int>(StepAction::kDelete)]);
  return out;
}

std::string PlanJson(const ReconcilePlan& plan, const std::vector<StepOutcome>* outcomes) {
  std::string out = "{\"source\":";
  base::AppendJsonString(out, plan.Source);
  out += fmt::format(",\"prune\":{},\"steps\":[", plan.Prune);
  bool success = true;
  for (size_t i = 0; i < plan.Steps.size(); ++i) {
    const PlanStep& step = plan.Steps[i];
    if (i > 0) out += ',';
    out += "{\"action\":\"" + std::string(ActionName(step.Action)) + "\",\"service\":";
    base::AppendJsonString(out, step.Service);
    const bool fromWant = step.Action != StepAction::kDelete;
    const std::string& container = fromWant ? step.Want.Container : step.Stored.ContainerName;
    const std::string& domain = fromWant ? step.Want.Domain : step.Stored.Domain;
    const int64_t port = fromWant ? step.Want.Port : step.Stored.LocalPort;
    out += ",\"container\":";
    base::AppendJsonString(out, container);
    out += ",\"domain\":";
    base::AppendJsonString(out, domain);
    out += fmt::format(",\"port\":{}", port);
    if (!step.Changes.empty()) {
      out += ",\"changes\":{";
      for (size_t c = 0; c < step.Changes.size(); ++c) {
        const FieldChange& f = step.Changes[c];
        if (c > 0) out += ',';
        base::AppendJsonString(out, f.Field);
        out += ":{\"from\":";
        AppendValue(out, f.From, f.Number);
        out += ",\"to\":";
        AppendValue(out, f.To, f.Number);
        out += '}';
      }
      out += '}';
    }
    if (outcomes != nullptr && i < outcomes->size()) {
      const StepOutcome& o = (*outcomes)[i];
      success = success && o.Done;
      out += o.Done ? ",\"result\":\"done\"" : ",\"result\":\"failed\",\"error\":";
      if (!o.Done) base::AppendJsonString(out, o.Error);
      if (o.Done && !o.Note.empty()) {
        out += ",\"note\":";
        base::AppendJsonString(out, o.Note);
      }
    }
    out += '}';
  }
  out += "],\"unchanged\":";
  AppendNames(out, plan.Unchanged);
  out += ",\"not_listed\":";
  AppendNames(out, plan.NotListed);
  if (outcomes != nullptr) out += fmt::format(",\"success\":{}", success);
  return out + "}";
}

std::string ProblemsJson(const std::vector<SourceProblem>& problems) {
  std::string out = "{\"errors\":[";
  for (size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"source\":";
    base::AppendJsonString(out, problems[i].Source);
    out += fmt::format(",\"line\":{},\"message\":", problems[i].Line);
    base::AppendJsonString(out, problems[i].Message);
    out += '}';
  }
  return out + "],\"success\":false}";
}

}  // namespace tunnelsmith::core
