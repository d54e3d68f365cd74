// The probes of a health check, each against one piece on the path of a request, each ending by
// the deadline of its check: frpc's state inside the container (through the executor), the public
// port and the application behind it (TCP, then HEAD), Traefik's API, and the certificate at
// DOMAIN:443. They also give up soon after the stop flag they were built with is set. Safe to
// call from several threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/health/state.h"

namespace tunnelsmith::incus {
class Executor;
}  // namespace tunnelsmith::incus

namespace tunnelsmith::health {

// What the application probe saw.
struct AppAnswer {
  enum class Stage {
    kNoConnection,  // the TCP connection was refused or not made in time: nothing listens
    kNoStatusLine,  // connected, but no HTTP status line came before the deadline or the close
    kAnswered,      // an HTTP status line came back
  };
  Stage stage = Stage::kNoConnection;
  std::string detail{};    // kAnswered: the status line; otherwise what went wrong
  uint64_t latencyMs = 0;  // from the start of the connection to the status line
};

// What the TLS probe saw.
struct TlsAnswer {
  enum class Verdict { kValid, kInvalid, kExpiring };
  Verdict verdict = Verdict::kValid;
  std::string detail{};  // kInvalid: why; kExpiring and kValid: the expiry date
};

// The end of one check: every probe of a service's check ends by it, so that a check holds its
// place in the round for one health.timeout at most, however many probes it runs.
using Deadline = std::chrono::steady_clock::time_point;

class Probes {
 public:
  virtual ~Probes() = default;

  // The word that `systemctl is-active frpc` prints inside the container ("active", "failed",
  // ...), or an error when the command could not run there at all (container missing or
  // stopped, incus failing or too slow, or the stop flag set). The error's text is the detail
  // shown for it.
  virtual base::Result<std::string> FrpcState(const std::string& container, Deadline deadline) = 0;

  // Connects to host:port and sends "HEAD / HTTP/1.1" with "Host: domain".
  virtual AppAnswer App(const std::string& host, int64_t port, const std::string& domain,
                        Deadline deadline) = 0;

  // Whether host:port accepts a TCP connection by `deadline` (closed at once).
  virtual bool Accepts(const std::string& host, int64_t port, Deadline deadline) = 0;

  // Asks Traefik's API for router "<name>@<apiProvider>" ("shop@file"): nothing when it reports the
  // router enabled without errors, otherwise what is wrong.
  virtual std::optional<std::string> TraefikRouter(const std::string& name, Deadline deadline) = 0;

  // Opens TLS to domain:443 with SNI and checks the certificate (chain, host name, dates).
  virtual TlsAnswer Tls(const std::string& domain, Deadline deadline) = 0;

  // Sends `payload` as one datagram to host:port and waits by `deadline` for a reply that begins
  // with `expect`: nothing when one came, otherwise what went wrong. (Defaults for fakes: fine.)
  virtual std::optional<std::string> Udp(const std::string& host, int64_t port,
                                         const std::string& payload, const std::string& expect,
                                         Deadline deadline) {
    (void)host, (void)port, (void)payload, (void)expect, (void)deadline;
    return std::nullopt;
  }

  // Completes a TLS handshake with host:port, sending `domain` as SNI, without checking the
  // certificate: nothing when it completed, otherwise why not.
  virtual std::optional<std::string> TlsHandshake(const std::string& host, int64_t port,
                                                  const std::string& domain, Deadline deadline) {
    (void)host, (void)port, (void)domain, (void)deadline;
    return std::nullopt;
  }
};

// The real probes. Container commands go through `executor`, whose own deadline should be the
// probes' time-out; `stop`, when set, makes the probes in progress give up, the container's
// included (it must outlive the probes).
std::unique_ptr<Probes> NewProbes(const Settings& settings,
                                  std::shared_ptr<incus::Executor> executor,
                                  const std::atomic<bool>* stop);

// The command the container probe runs: it always succeeds once bash runs in the container, so
// that a failure of the call means the container could not be reached.
inline constexpr std::string_view kFrpcStateCommand = "systemctl is-active frpc || true";

// Certificates expiring within this many days give cert_expiring.
inline constexpr int kCertWarningDays = 14;

}  // namespace tunnelsmith::health
