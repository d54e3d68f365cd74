// The "Service Details" block that deploy and register print after a success.
#pragma once

#include <string>
#include <string_view>

#include "internal/core/deploy.h"

namespace tunnelsmith::cmd {

// Prints the details block; the ports come already rendered (deploy has integers, register the
// shortest form of the reply's numbers).
void PrintServiceDetails(std::string_view name, std::string_view container, std::string_view domain,
                         std::string_view localPort, std::string_view remotePort);

// The details block of a service that is not HTTP: its protocol and where it is reached
// (core::PublicAddress), with the domain as a label when a raw service has one.
void PrintProtocolDetails(const db::Service& service, const db::ServiceProtocol& protocol,
                          std::string_view address);

// The dry run's report that deploy and register print: every part of the plan under a heading.
std::string PlanText(const core::DeployPlan& plan);

}  // namespace tunnelsmith::cmd
