// Making the host match a desired state: the plan (which services to create, change, replace or
// delete, compared with the stored records and the route store, in an order that never puts two
// routers on one domain) and carrying it out through the deployer's own operations, each under
// the deployer's locks. Plans are values first; their text and JSON come from one list.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/core/deploy.h"
#include "internal/core/desired_state.h"
#include "internal/db/records.h"
#include "internal/db/service_protocols.h"
#include "internal/routes/route_store.h"

namespace tunnelsmith::core {

enum class StepAction { kCreate, kChange, kReplace, kDelete };

// One part of a service that a step changes. Numbers are written as digits.
struct FieldChange {
  std::string Field{};  // "domain", "port", "container", "access", "route"
  std::string From{};
  std::string To{};
  bool Number = false;  // From and To are numbers (JSON writes them without quotes)
};

struct PlanStep {
  StepAction Action = StepAction::kCreate;
  std::string Service{};
  DesiredService Want{};  // create, change, replace: as the source declares it
  db::Service Stored{};   // change, replace, delete: the record (container as target)
  routes::AccessOptions StoredAccess{};  // change, replace, delete: the record's access options
  std::vector<FieldChange> Changes{};    // change, replace
  // change: only the route store's entries are written again (the record matches the source).
  bool RouteOnly() const {
    return Action == StepAction::kChange && Changes.size() == 1 && Changes[0].Field == "route";
  }
};

struct ReconcilePlan {
  std::string Source{};  // how reports name the desired state: the file, "incus", both
  bool Prune = false;
  std::vector<PlanStep> Steps{};         // in the order apply carries them out
  std::vector<std::string> Unchanged{};  // listed services that already match, in name order
  std::vector<std::string> NotListed{};  // stored, not listed and kept (without --prune)
  // What stops the plan: the source's problems and the conflicts found against the host.
  std::vector<SourceProblem> Problems{};
};

// What a plan compares with.
struct HostState {
  std::vector<db::Service> Services{};                 // every stored service
  std::map<uint64_t, std::string> Projects{};          // db::ServiceProjects
  std::map<uint64_t, routes::AccessOptions> Access{};  // StoredAccess: the services with options
  // db::ServiceProtocols: the services beyond HTTP. A services file holds HTTP services only, so a
  // listed one of another protocol is an error of the file, never turned into an HTTP service.
  std::map<uint64_t, db::ServiceProtocol> Protocols{};
  std::string CurrentProject{};                // the Incus client's current project
  const routes::RouteStore* Routes = nullptr;  // where the routes are (for the expected entries)
  // The route store's entries; nothing for a store that keeps none (traefik.provider none).
  std::optional<std::vector<routes::RouteEntry>> Entries{};
  // The canonical form of a container name with a remote ("local:box" -> "box"); a name
  // without one is never passed. Unset: names stay as they are.
  std::function<base::Result<std::string>(const std::string&)> CanonicalName{};
};

// The steps that make `host` match `desired`: a listed service that is not stored is created; one
// stored in another container is replaced (deleted, then deployed there anew, with a new public
// port); one with another domain, local port or access options is changed in place; one whose route
// store entries differ from what a deployment writes gets them written again; with `prune`, a
// stored service that is not listed is deleted. Order: deletions, then the deletions of
// replacements, then the changes (a change to a domain that another changing service holds now
// comes after that one), then creations and the deployments of replacements. A domain that would
// end up on two services, a domain that a router written by someone else holds, or changes that
// pass domains round in a circle are problems, and then the plan has no steps.
ReconcilePlan MakePlan(const DesiredState& desired, const std::string& source, bool prune,
                       const HostState& host);

// The result of one step as apply carried it out.
struct StepOutcome {
  bool Done = false;
  std::string Error{};  // when not done: why (and what the undo left)
  std::string Note{};   // when done: what a user wants to know ("public port 20001")
};

// Carries the steps out in order, each as the matching command does (Deploy, Change, Delete of
// `deployer`, or the doctor's rewriting of a route), with the undo each of them makes on
// failure; a replacement whose deployment fails deploys the service back where it was. A step
// that fails does not stop the later ones. `report` sees each step as it ends; `stop`, when set,
// leaves the steps not yet begun undone (reported as "not carried out: stopped").
std::vector<StepOutcome> ApplyPlan(
    Deployer& deployer, const ReconcilePlan& plan,
    const std::function<void(const PlanStep&, const StepOutcome&)>& report,
    const std::atomic<bool>* stop = nullptr);

// "create", "change", "replace", "delete".
std::string_view ActionName(StepAction action);

// One line per step, for people: "+ create web: container box, domain web.example.com, port
// 8080", "~ change api: domain a.example.com -> b.example.com", "-/+ replace x: container a -> b",
// "- delete old: container box, domain old.example.com, port 8080".
std::string StepLine(const PlanStep& step);

// The plan for people: its steps, the services left as they are and a summary line.
std::string PlanText(const ReconcilePlan& plan);

// The plan as one JSON object (without a final line feed):
// {"source":…,"prune":…,"steps":[…],"unchanged":[…],"not_listed":[…]}; with `outcomes` (one per
// step) each step also holds "result" ("done", "failed") and "error" or "note", and the object
// ends with "success".
std::string PlanJson(const ReconcilePlan& plan, const std::vector<StepOutcome>* outcomes = nullptr);

// The problems as {"errors":[{"source":…,"line":…,"message":…},…],"success":false}.
std::string ProblemsJson(const std::vector<SourceProblem>& problems);

}  // namespace tunnelsmith::core
