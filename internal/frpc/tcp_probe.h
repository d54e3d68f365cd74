// Whether a TCP port accepts connections: the check that a public port is really forwarded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace tunnelsmith::frpc {

// Connects to `host` (a name or an address; an IPv6 address may be in brackets) at `port` until a
// connection is accepted, then closes it; tries again every 200 ms and gives up after `timeout`.
// The error (kind kUnavailable) is the cause of the last failed attempt, such as
// "connect 127.0.0.1:20001: connection refused" or a failed name lookup.
base::Status WaitUntilAccepting(const std::string& host, int64_t port,
                                std::chrono::milliseconds timeout);

}  // namespace tunnelsmith::frpc
