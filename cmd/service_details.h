// The "Service Details" block that deploy and register print after a success.
#pragma once

#include <string_view>

namespace tunnelsmith::cmd {

// Prints the details block; the ports come already rendered (deploy has integers, register the
// shortest form of the reply's numbers).
void PrintServiceDetails(std::string_view name, std::string_view container, std::string_view domain,
                         std::string_view localPort, std::string_view remotePort);

}  // namespace tunnelsmith::cmd
