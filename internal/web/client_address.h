// Client addresses as the server compares them: one text per address whatever its spelling, so
// that a setting's list can name the clients an endpoint answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tunnelsmith::web {

// The address `text` (IPv4 "192.0.2.1" or IPv6 "2001:db8::1", without brackets or port) in one
// form: IPv6 as inet_ntop writes it, an IPv4-mapped IPv6 address as its IPv4 address. Nothing for
// a text that is no address.
std::optional<std::string> NormalAddress(std::string_view text);

// The normal address of a request's client, from Request::remote_addr ("IP:port", "[IPv6]:port").
std::optional<std::string> ClientAddress(std::string_view remoteAddr);

}  // namespace tunnelsmith::web
