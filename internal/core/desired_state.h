// The desired state of a host as `plan`, `apply` and `export` read and write it: the services
// that should be published, from a file (YAML, or JSON, which YAML reads too) or from the Incus
// keys that containers carry. Reading reports every problem of a source at once, each with its
// line; unknown keys are problems, never ignored. Blocks that later versions add to a service (its
// access options, its protocol) take their place beside the four keys of version 1.
//
//   version: 1
//   services:
//       - name: web               the service name
//         container: box          the container, as `deploy -c` takes it ("PROJECT/NAME" too)
//         domain: web.example.com
//         port: 8080              the local port in the container
//         access:                 optional: what stands in front of it (routes::AccessOptions,
//             ip_allow:           the keys of its JSON form)
//                 ranges: [10.0.0.0/8]
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/incus/executor.h"
#include "internal/routes/access_options.h"

namespace tunnelsmith::core {

// The version of the format this build reads and writes.
inline constexpr int64_t kDesiredStateVersion = 1;

// Where the Incus keys of a service begin: user.tunnelsmith.SERVICE.FIELD.
inline constexpr std::string_view kIncusKeyPrefix = "user.tunnelsmith.";

// One problem of a source: the file's name or "incus", the line (0: none, as for Incus keys).
struct SourceProblem {
  std::string Source{};
  int Line = 0;
  std::string Message{};

  bool operator==(const SourceProblem&) const = default;
};

// "FILE:LINE: MESSAGE", "FILE: MESSAGE" without a line.
std::string ProblemText(const SourceProblem& problem);

// One service as a source declares it, with where each part stands (lines are 0 for Incus keys).
struct DesiredService {
  std::string Name{};
  std::string Container{};
  std::string Domain{};
  int64_t Port = 0;
  routes::AccessOptions Access{};  // none when the source gives none

  std::string Source{};  // the file's name, or "incus"
  int Line = 0;          // the service's entry
  int ContainerLine = 0, DomainLine = 0, PortLine = 0, AccessLine = 0;
  // For Incus keys: the container's key that names the field ("user.tunnelsmith.web.domain").
  std::string Origin{};
};

struct DesiredState {
  std::vector<DesiredService> Services{};  // in the order of the source
  std::vector<SourceProblem> Problems{};   // in the order found; the state is usable when empty
};

// Reads a file's text; `source` names it in the problems. Each service is checked as a
// deployment checks its request (ValidateRequest); a name listed twice and two services on one
// host name (in any spelling) are problems too.
DesiredState ReadDesiredState(std::string_view text, const std::string& source);

// Reads the services that instances declare with their keys user.tunnelsmith.SERVICE.domain,
// .port and optionally .access (the access options' JSON text; the container is the instance
// that carries them), checked as a file's; a service
// declared on two instances, a key with another field, or a missing one are problems.
DesiredState ReadInstanceKeys(const std::vector<incus::InstanceConfig>& instances);

// Both sources at once: a service named in both is a problem.
DesiredState Combine(DesiredState file, DesiredState incus);

// The services in the file format, in the order given: YAML (as ReadDesiredState reads it back)
// or, with `json`, one JSON document ending in a line feed.
std::string WriteDesiredState(const std::vector<DesiredService>& services, bool json);

}  // namespace tunnelsmith::core
