#include "internal/web/client_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace tunnelsmith::web {

std::optional<std::string> NormalAddress(std::string_view text) {
  const std::string address(text);
  char out[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    return ::inet_ntop(AF_INET, &v4, out, sizeof out) ? std::optional<std::string>(out)
                                                      : std::nullopt;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::copy(v6.s6_addr + 12, v6.s6_addr + 16, reinterpret_cast<unsigned char*>(&v4.s_addr));
    return ::inet_ntop(AF_INET, &v4, out, sizeof out) ? std::optional<std::string>(out)
                                                      : std::nullopt;
  }
  return ::inet_ntop(AF_INET6, &v6, out, sizeof out) ? std::optional<std::string>(out)
                                                     : std::nullopt;
}

std::optional<std::string> ClientAddress(std::string_view remoteAddr) {
  if (remoteAddr.starts_with('[')) {
    const size_t close = remoteAddr.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return NormalAddress(remoteAddr.substr(1, close - 1));
  }
  const size_t colon = remoteAddr.rfind(':');
  return NormalAddress(remoteAddr.substr(0, colon));
}

}  // namespace tunnelsmith::web
