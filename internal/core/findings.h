// The doctor's findings as data: what disagrees, between which names, and what a repair does;
// the text line and the JSON of `doctor` are made from the same list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tunnelsmith::core {

// The audit action of a repair.
inline constexpr std::string_view kActionRepair = "repair";

enum class FindingKind {
  kStrandedPort,         // a port "used" by no stored service, or by one that holds another port
  kPortNotHeld,          // a service whose port row is not "used" by it
  kSharedPort,           // several services on one public port
  kRouteMissing,         // a service without its router or its Traefik service
  kRouteDiffers,         // a service whose router or Traefik service differs from its record
  kOrphanRoute,          // entries with a backend of this host and pool and no stored service
  kRoutesUnreadable,     // the route store (Traefik file, Redis) cannot be read
  kFRPCConfigDiffers,    // a container whose frpc does not forward exactly its stored services
                         // (with the port guard on: with their proofs)
  kOrphanFRPC,           // a container with the frpc unit and no stored service (fixable only
                         // when the unit carries this database's mark)
  kFRPCNotRunning,       // frpc set up right in a container with services, but not running
  kFRPCRunningDiffers,   // frpc.ini right, but frpc runs another set of proxies
  kFRPVersionDiffers,    // a container's frpc unit runs another frp release or config format
                         // than frp.version and frp.config_format ask for
  kContainerMissing,     // the container of a stored service does not exist
  kContainerStopped,     // the container of a stored service is not running
  kContainerUnreadable,  // the container of a stored service cannot be read
  kExposed,              // a public port answers where it reaches the service around Traefik
};

// "stranded-port", "port-not-held", ...: the kind as the output names it.
std::string_view KindName(FindingKind kind);

// What a repair of a finding came to.
enum class Outcome {
  kNotTried,  // not repaired (read-only run, or nothing can be done)
  kFixed,     // repaired, with an audit entry
  kGone,      // no longer there when its locks were held (something else put it right)
  kFailed,    // the repair failed; Error says why
};

struct Finding {
  FindingKind Kind = FindingKind::kStrandedPort;
  std::vector<std::string> Names{};  // what is involved: ports in decimal, services, containers
  std::string Detail{};              // what disagrees
  std::string Action{};              // what a repair does; "none..." when nothing can
  bool Fixable = false;

  // What a repair works on; empty or 0 where the kind has none.
  std::string Service{};
  std::string Container{};
  int64_t Port = 0;
  std::optional<uint64_t> ServiceID{};  // the stored service, for the audit entry

  Outcome RepairOutcome = Outcome::kNotTried;
  std::string Error{};  // when RepairOutcome is kFailed
};

// One line for a finding, without a line feed: "KIND NAMES: DETAIL; fix: ACTION".
std::string FindingLine(const Finding& finding);

// {"findings":[{"kind":...,"names":[...],"action":...,"fixed":...},...]} and a line feed.
std::string FindingsJson(std::span<const Finding> findings);

// "1 inconsistency found; run tunnelsmith doctor --fix", "2 inconsistencies found; ...".
std::string Summary(size_t count);

// What a finding's Action says when nothing can be done.
inline constexpr std::string_view kNoFix = "none: needs a person";

// A name inside a line of output: as it is when it holds only visible ASCII, otherwise quoted, so
// that no name can break the line or pass for two names.
std::string Shown(std::string_view name);

// `parts` with `separator` between them.
std::string Joined(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace tunnelsmith::core
