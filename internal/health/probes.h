// The probes of a health check, each against one piece on the path of a request, each ending by
// its deadline: frpc's state inside the container (through the executor), the public port and
// the application behind it (TCP, then HEAD), Traefik's API, and the certificate at DOMAIN:443.
// The network probes also give up soon after the stop flag they were built with is set. Safe to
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

class Probes {
 public:
  virtual ~Probes() = default;

  // The word that `systemctl is-active frpc` prints inside the container ("active", "failed",
  // ...), or an error when the command could not run there at all (container missing or
  // stopped, incus failing or too slow). The error's text is the detail shown for it.
  virtual base::Result<std::string> FrpcState(const std::string& container) = 0;

  // Connects to host:port and sends "HEAD / HTTP/1.1" with "Host: domain".
  virtual AppAnswer App(const std::string& host, int64_t port, const std::string& domain) = 0;

  // Whether host:port accepts a TCP connection within the time-out (closed at once).
  virtual bool Accepts(const std::string& host, int64_t port) = 0;

  // Asks Traefik's API for router "<name>@<apiProvider>" ("shop@file"): nothing when it reports the
  // router enabled without errors, otherwise what is wrong.
  virtual std::optional<std::string> TraefikRouter(const std::string& name) = 0;

  // Opens TLS to domain:443 with SNI and checks the certificate (chain, host name, dates).
  virtual TlsAnswer Tls(const std::string& domain) = 0;
};

// The real probes. Container commands go through `executor`, whose own deadline should be the
// probes' time-out; `stop`, when set, makes the network probes in progress give up (it must
// outlive the probes).
std::unique_ptr<Probes> NewProbes(const Settings& settings,
                                  std::shared_ptr<incus::Executor> executor,
                                  const std::atomic<bool>* stop);

// The command the container probe runs: it always succeeds once bash runs in the container, so
// that a failure of the call means the container could not be reached.
inline constexpr std::string_view kFrpcStateCommand = "systemctl is-active frpc || true";

// Certificates expiring within this many days give cert_expiring.
inline constexpr int kCertWarningDays = 14;

}  // namespace tunnelsmith::health
