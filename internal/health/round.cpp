#include "internal/health/round.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace tunnelsmith::health {
namespace {

struct ContainerAnswer {
  bool reached = false;
  std::string text;  // reached: systemd's word for frpc; otherwise why not
};

// The probe of one container, run once by the first check that needs it, within that check's
// deadline; the checks of the container's other services wait for its answer.
struct ContainerProbe {
  std::once_flag once;
  ContainerAnswer answer;
};

const ContainerAnswer& Ask(ContainerProbe& probe, const std::string& container,
                           const RoundInput& input, Deadline deadline) {
  std::call_once(probe.once, [&] {
    auto state = input.probes.FrpcState(container, deadline);
    probe.answer =
        state ? ContainerAnswer{true, *state} : ContainerAnswer{false, state.error().message()};
  });
  return probe.answer;
}

std::string Where(const std::string& host, int64_t port) {
  return fmt::format(
      "{}:{}",
      host.find(':') != std::string::npos && !host.starts_with('[') ? "[" + host + "]" : host,
      port);
}

// The rest of the check of a service that is not HTTP, once its container and frpc are up: a
// raw tcp one answers a connection at its public port; a udp one answers the configured probe
// (without one, frpc running is all there is to see); a tls one answers a connection, a TLS
// handshake with its name as SNI when the application holds the certificate, and has its TCP
// router as deployed; health.tls checks the certificate at DOMAIN:443 as for HTTP.
Result CheckOther(const db::Service& service, const db::ServiceProtocol& protocol,
                  const RoundInput& input, Deadline deadline, Result r) {
  auto decide = [&r](std::string_view state, std::string detail) {
    r.state = state;
    r.detail = std::move(detail);
    return r;
  };
  const std::string where = Where(input.hostIP, service.RemotePort);
  if (protocol.Protocol == db::kProtocolUDP) {
    if (input.settings.udpPayload.empty()) {
      return decide(kRunning, "frpc is active (no UDP probe: health.udp_payload is not set)");
    }
    const auto start = std::chrono::steady_clock::now();
    if (auto wrong = input.probes.Udp(input.hostIP, service.RemotePort, input.settings.udpPayload,
                                      input.settings.udpExpect, deadline)) {
      return decide(kAppDown, *wrong);
    }
    r.latencyMs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count());
    return decide(kRunning, fmt::format("UDP reply from {}", where));
  }
  if (!input.probes.Accepts(input.hostIP, service.RemotePort, deadline)) {
    return decide(kTunnelDown, fmt::format("public port {} accepts no connection", where));
  }
  if (protocol.Protocol == db::kProtocolTCP) {
    return decide(kRunning, fmt::format("public port {} accepts connections", where));
  }
  if (protocol.TLSMode == db::kTLSPassthrough) {
    if (auto wrong =
            input.probes.TlsHandshake(input.hostIP, service.RemotePort, service.Domain, deadline)) {
      return decide(kAppDown, *wrong);
    }
  }
  if (input.expectedEntry) {
    const routes::RouteEntry want = input.expectedEntry(
        routes::RouteSpec{.Name = service.Name,
                          .Domain = service.Domain,
                          .RemotePort = service.RemotePort,
                          .TLS = true,
                          .Passthrough = protocol.TLSMode == db::kTLSPassthrough});
    if (auto wrong = input.routes.Mismatch(want)) return decide(kRouteMissing, *wrong);
  }
  for (const std::string& host : input.settings.exposureHosts) {
    if (input.probes.Accepts(host, service.RemotePort, deadline)) {
      return decide(kExposed, ExposedDetail(host, service.RemotePort));
    }
  }
  if (input.settings.tls) {
    const TlsAnswer tls = input.probes.Tls(service.Domain, deadline);
    if (tls.verdict == TlsAnswer::Verdict::kInvalid) return decide(kCertInvalid, tls.detail);
    if (tls.verdict == TlsAnswer::Verdict::kExpiring) return decide(kCertExpiring, tls.detail);
  }
  return decide(kRunning, protocol.TLSMode == db::kTLSPassthrough
                              ? fmt::format("TLS handshake with {} for {}", where, service.Domain)
                              : fmt::format("public port {} accepts connections", where));
}

// One check: every probe in it ends by one deadline, health.timeout from its start.
Result Check(const db::Service& service, ContainerProbe& probe, const RoundInput& input) {
  const Deadline deadline = std::chrono::steady_clock::now() + input.settings.timeout;
  const ContainerAnswer& container = Ask(probe, service.ContainerName, input, deadline);
  Result r{.serviceID = service.ID, .name = service.Name};
  auto decide = [&r](std::string_view state, std::string detail) {
    r.state = state;
    r.detail = std::move(detail);
    return r;
  };
  if (!container.reached) return decide(kContainerDown, container.text);
  if (container.text != "active") {
    return decide(kFrpcStopped,
                  container.text.empty() ? "systemctl printed nothing" : container.text);
  }
  const db::ServiceProtocol protocol = db::Normalized(db::ProtocolOf(input.protocols, service.ID));
  if (!protocol.IsHTTP()) return CheckOther(service, protocol, input, deadline, r);
  const AppAnswer app =
      input.probes.App(input.hostIP, service.RemotePort, service.Domain, deadline);
  if (app.stage == AppAnswer::Stage::kNoConnection) return decide(kTunnelDown, app.detail);
  if (app.stage == AppAnswer::Stage::kNoStatusLine) return decide(kAppDown, app.detail);
  r.latencyMs = app.latencyMs;
  const routes::AccessOptions none;
  const routes::AccessOptions* access = nullptr;
  if (input.access != nullptr) {
    const auto found = input.access->find(service.ID);
    access = found == input.access->end() ? &none : &found->second;
  }
  if (auto wrong = input.routes.Mismatch(service.Name, service.Domain,
                                         input.backendURL(service.RemotePort), access,
                                         input.errorPageURL)) {
    return decide(kRouteMissing, *wrong);
  }
  if (!input.settings.apiURL.empty()) {
    if (auto wrong = input.probes.TraefikRouter(service.Name, deadline))
      return decide(kRouteError, *wrong);
  }
  for (const std::string& host : input.settings.exposureHosts) {
    if (input.probes.Accepts(host, service.RemotePort, deadline)) {
      return decide(kExposed, ExposedDetail(host, service.RemotePort));
    }
  }
  if (input.settings.tls) {
    const TlsAnswer tls = input.probes.Tls(service.Domain, deadline);
    if (tls.verdict == TlsAnswer::Verdict::kInvalid) return decide(kCertInvalid, tls.detail);
    if (tls.verdict == TlsAnswer::Verdict::kExpiring) return decide(kCertExpiring, tls.detail);
  }
  return decide(kRunning, fmt::format("{} in {} ms", app.detail, app.latencyMs));
}

}  // namespace

std::string ExposedDetail(const std::string& host, int64_t port) {
  return fmt::format(
      "public port {}:{} accepts connections around Traefik (no TLS, no middleware): set "
      "proxy_bind_addr in frps.ini to the address Traefik connects to",
      host.find(':') != std::string::npos && !host.starts_with('[') ? "[" + host + "]" : host,
      port);
}

void ParallelFor(size_t count, int parallel, const std::function<void(size_t)>& fn,
                 const std::atomic<bool>* stop) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (;;) {
      if (stop != nullptr && stop->load()) return;
      const size_t i = next.fetch_add(1);
      if (i >= count) return;
      fn(i);
    }
  };
  const size_t threads = std::min<size_t>(count, static_cast<size_t>(std::max(parallel, 1)));
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (std::thread& helper : helpers) helper.join();
}

std::vector<Result> RunRound(const std::vector<db::Service>& services, const RoundInput& input) {
  const base::Time started = base::Time::Now();

  // Each container is probed once, by the first check of one of its services.
  std::map<std::string, ContainerProbe> containers;
  for (const db::Service& s : services) containers.try_emplace(s.ContainerName);

  std::vector<Result> results(services.size());
  ParallelFor(
      services.size(), input.settings.parallel,
      [&](size_t i) {
        results[i] = Check(services[i], containers.at(services[i].ContainerName), input);
        results[i].checkedAt = started;
      },
      input.stop);
  return results;
}

}  // namespace tunnelsmith::health
