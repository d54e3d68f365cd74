#include "internal/incus/container_name.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace tunnelsmith::incus {

using base::ErrorKind;
using base::Fail;

base::Status CheckContainerName(std::string_view reference) {
  auto invalid = [&](std::string_view why) {
    return Fail(fmt::format("invalid container name \"{}\": {}", reference, why),
                ErrorKind::kInvalid);
  };
  std::string_view name = reference;
  if (const size_t colon = reference.find(':'); colon != std::string_view::npos) {
    if (colon == 0) return invalid("the remote before ':' is empty");
    name = reference.substr(colon + 1);
  }
  if (name.empty() || name.size() > 63) return invalid("it must have 1-63 characters");
  const bool allowed = std::ranges::all_of(name, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
  });
  if (!allowed) return invalid("only letters, digits and '-' are allowed");
  if (!std::isalpha(static_cast<unsigned char>(name.front()))) {
    return invalid("it must begin with a letter");
  }
  if (name.back() == '-') return invalid("it must not end with '-'");
  return {};
}

base::Result<std::string> CanonicalContainerName(
    std::string_view reference, const base::Result<Executor::ClientView>& client) {
  if (base::Status checked = CheckContainerName(reference); !checked) {
    return Fail(std::move(checked).error());
  }
  const size_t colon = reference.find(':');
  if (colon == std::string_view::npos || !client) return std::string(reference);
  const std::string_view remote = reference.substr(0, colon);
  if (remote == client->DefaultRemote) return std::string(reference.substr(colon + 1));
  if (std::ranges::find(client->Remotes, remote) == client->Remotes.end()) {
    return Fail(fmt::format("unknown Incus remote \"{}\" in container name \"{}\"", remote,
                            reference),
                ErrorKind::kInvalid);
  }
  return std::string(reference);
}

}  // namespace tunnelsmith::incus
