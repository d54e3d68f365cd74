#include "cmd/service_details.h"

#include "internal/base/output.h"

namespace tunnelsmith::cmd {

void PrintServiceDetails(std::string_view name, std::string_view container, std::string_view domain,
                         std::string_view localPort, std::string_view remotePort) {
  base::Print(
      "\nService Details:\n"
      "  Name:          {}\n"
      "  Container:     {}\n"
      "  Domain:        {}\n"
      "  Port Mapping:  {} (container) → {} (host)\n"
      "\nAccess URL: https://{}\n",
      name, container, domain, localPort, remotePort, domain);
}

}  // namespace tunnelsmith::cmd
