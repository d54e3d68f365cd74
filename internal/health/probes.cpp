#include "internal/health/probes.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>

#include <fmt/format.h>

#include "internal/base/file_descriptor.h"
#include "internal/health/text.h"
#include "internal/incus/executor.h"

namespace tunnelsmith::health {
namespace {

using Clock = std::chrono::steady_clock;
using base::Fail;
using base::Result;

// Waits are cut into slices this long so that a stop is noticed soon.
constexpr auto kSlice = std::chrono::milliseconds(100);

std::string Seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{:.1f} s", static_cast<double>(d.count()) / 1000);
}

// ---- Container probe -----------------------------------------------------------------------

// The detail of a failed container call: the last line the client printed and the exit status,
// as in `Error: Instance not found (exit status 1)`.
std::string ExecutorFailure(const base::Error& error) {
  const std::string& message = error.message();
  constexpr std::string_view kOutput = "\nOutput: ";
  const size_t at = message.find(kOutput);
  if (at == std::string::npos) return Clip(message);
  const std::string cause = error.cause() != nullptr ? error.cause()->message() : "";
  const std::string output = LastLine(std::string_view(message).substr(at + kOutput.size()));
  if (output.empty() && cause.starts_with("timed out")) return "incus exec " + cause;
  if (output.empty()) return Clip(cause.empty() ? message.substr(0, at) : cause);
  return Clip(cause.empty() ? output : fmt::format("{} ({})", output, cause));
}

// What is left of a check until `deadline`; at least a millisecond, since curl reads 0 as no
// limit at all.
std::chrono::milliseconds Left(Deadline deadline) {
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
}

// ---- Sockets -------------------------------------------------------------------------------

enum class Wait { kReady, kTimedOut, kStopped };

// Waits until `fd` is ready for `events`, the deadline passes or `stop` is set.
Wait WaitFor(int fd, short events, Clock::time_point deadline, const std::atomic<bool>* stop) {
  for (;;) {
    if (stop != nullptr && stop->load()) return Wait::kStopped;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Wait::kTimedOut;
    const auto slice = std::min<Clock::duration>(left, kSlice);
    pollfd p{fd, events, 0};
    const int n = ::poll(
        &p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (n > 0) return Wait::kReady;
    if (n < 0 && errno != EINTR) return Wait::kReady;  // the next call on fd reports the error
  }
}

// The address of host:port. Numeric addresses (the usual traefik.host_ip) need no lookup; a name
// is looked up with the system's resolver, abandoned at the deadline.
Result<sockaddr_storage> Resolve(const std::string& host, int64_t port, Clock::time_point deadline,
                                 socklen_t& length) {
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc == EAI_NONAME) {
    // A request that is still running when the deadline passes cannot be freed; it is left to
    // the resolver (a few hundred bytes, and only for a host given by name).
    auto* request = new gaicb{};
    auto* request_hints = new addrinfo{};
    request_hints->ai_socktype = SOCK_STREAM;
    request_hints->ai_flags = AI_NUMERICSERV;
    auto* name = new std::string(host);
    auto* port_text = new std::string(service);
    request->ar_name = name->c_str();
    request->ar_service = port_text->c_str();
    request->ar_request = request_hints;
    gaicb* list[] = {request};
    rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    while (rc == 0 && ::gai_error(request) == EAI_INPROGRESS) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) break;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      ::gai_suspend(list, 1, &wait);
    }
    if (rc == 0 && ::gai_error(request) == EAI_INPROGRESS &&
        ::gai_cancel(request) != EAI_CANCELED) {
      return Fail(fmt::format("no address for {} within the time-out", host));
    }
    if (rc == 0) rc = ::gai_error(request);
    found = rc == 0 ? request->ar_result : nullptr;
    delete request;
    delete request_hints;
    delete name;
    delete port_text;
  }
  if (rc != 0 || found == nullptr) {
    return Fail(fmt::format("cannot resolve {}: {}", host, ::gai_strerror(rc)));
  }
  sockaddr_storage address{};
  std::memcpy(&address, found->ai_addr, found->ai_addrlen);
  length = found->ai_addrlen;
  ::freeaddrinfo(found);
  return address;
}

// "HTTP/1.1 200 OK": the protocol, a blank, three digits, then a blank and a reason or nothing.
bool IsStatusLine(std::string_view line) {
  if (!line.starts_with("HTTP/")) return false;
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos || line.size() < blank + 4) return false;
  for (size_t i = blank + 1; i < blank + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
  }
  return line.size() == blank + 4 || line[blank + 4] == ' ';
}

// ---- libcurl -------------------------------------------------------------------------------

void CurlReady() {
  static const CURLcode kInit = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)kInit;
}

// The library (and the TLS stack it pulls in, some megabytes of memory) is loaded by the first
// probe that needs it, not before: a round whose containers are all down never does.
struct CurlHandle {
  CURL* curl = (CurlReady(), curl_easy_init());
  ~CurlHandle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

int StopProgress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* flag = static_cast<const std::atomic<bool>*>(stop);
  return flag != nullptr && flag->load() ? 1 : 0;
}

// Settings every request of the probes shares: the deadline, no signals, the stop flag, no proxy
// from the environment.
void CommonOptions(CURL* curl, std::chrono::milliseconds timeout, const std::atomic<bool>* stop,
                   char* error_buffer) {
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &StopProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(stop));
}

std::string CurlFailure(CURLcode code, const char* error_buffer) {
  if (error_buffer[0] != '\0') return error_buffer;
  return curl_easy_strerror(code);
}

constexpr size_t kMaxApiBody = 1 << 20;

size_t CollectBody(char* data, size_t size, size_t count, void* out) {
  auto* body = static_cast<std::string*>(out);
  if (body->size() + size * count > kMaxApiBody) return 0;  // ends the transfer
  body->append(data, size * count);
  return size * count;
}

// "Jan 12 00:00:00 2026 GMT" (how the certificate's notAfter reaches us) as Unix seconds.
std::optional<int64_t> ParseCertificateDate(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%b %d %H:%M:%S %Y", &tm);
  if (end == nullptr) return std::nullopt;
  return static_cast<int64_t>(::timegm(&tm));
}

std::string Day(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
  return text;
}

// ---- The probes ----------------------------------------------------------------------------

class RealProbes final : public Probes {
 public:
  RealProbes(Settings settings, std::shared_ptr<incus::Executor> executor,
             const std::atomic<bool>* stop)
      : settings_(std::move(settings)), executor_(std::move(executor)), stop_(stop) {}

  Result<std::string> FrpcState(const std::string& container, Deadline deadline) override {
    // The executor kills the command at the check's deadline, at its own (which the caller set to
    // the probes' time-out) or at the stop, whichever comes first.
    auto state = executor_->ReadFromContainerUntil(
        container, std::string(kFrpcStateCommand),
        {.deadline = deadline,
         .limit = std::chrono::duration_cast<std::chrono::seconds>(settings_.timeout),
         .stop = stop_});
    if (!state) return Fail(ExecutorFailure(state.error()));
    return FirstLine(*state);
  }

  bool Accepts(const std::string& host, int64_t port, Deadline deadline) override {
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
      bare = bare.substr(1, bare.size() - 2);
    }
    if (bare.empty()) return false;
    socklen_t length = 0;
    auto address = Resolve(bare, port, deadline, length);
    if (!address) return false;
    base::FileDescriptor socket(
        ::socket(address->ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return false;
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), length) != 0 &&
        errno != EINPROGRESS) {
      return false;
    }
    if (WaitFor(socket.get(), POLLOUT, deadline, stop_) != Wait::kReady) return false;
    int error = 0;
    socklen_t error_length = sizeof error;
    ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &error_length);
    return error == 0;
  }

  AppAnswer App(const std::string& host, int64_t port, const std::string& domain,
                Deadline deadline) override {
    using Stage = AppAnswer::Stage;
    const auto start = Clock::now();
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
      bare = bare.substr(1, bare.size() - 2);
    }
    const std::string where = fmt::format("{}:{}", host, port);
    if (bare.empty())
      return {Stage::kNoConnection, "traefik.host_ip is empty: no address to probe"};

    socklen_t length = 0;
    auto address = Resolve(bare, port, deadline, length);
    if (!address) return {Stage::kNoConnection, address.error().message()};
    base::FileDescriptor socket(
        ::socket(address->ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
      return {Stage::kNoConnection, base::SystemError("socket", errno).message()};
    }
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), length) != 0 &&
        errno != EINPROGRESS) {
      return {Stage::kNoConnection, ConnectFailure(where, errno)};
    }
    switch (WaitFor(socket.get(), POLLOUT, deadline, stop_)) {
      case Wait::kReady:
        break;
      case Wait::kTimedOut:
        return {Stage::kNoConnection,
                fmt::format("no connection to {} within {}", where, Seconds(settings_.timeout))};
      case Wait::kStopped:
        return {Stage::kNoConnection, "stopped"};
    }
    int error = 0;
    socklen_t error_length = sizeof error;
    ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &error_length);
    if (error != 0) return {Stage::kNoConnection, ConnectFailure(where, error)};

    if (!IsHostName(domain)) {
      return {Stage::kNoStatusLine,
              fmt::format("the domain {} cannot be sent as a Host header", Quote(domain))};
    }
    const std::string request = fmt::format(
        "HEAD / HTTP/1.1\r\nHost: {}\r\nUser-Agent: tunnelsmith-health\r\nAccept: */*\r\n"
        "Connection: close\r\n\r\n",
        domain);
    std::string_view unsent = request;
    while (!unsent.empty()) {
      const ssize_t n = ::send(socket.get(), unsent.data(), unsent.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        unsent.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return {Stage::kNoStatusLine, ClosedFailure(errno)};
      if (WaitFor(socket.get(), POLLOUT, deadline, stop_) != Wait::kReady) {
        return {Stage::kNoStatusLine, NoStatusLine()};
      }
    }

    std::string received;
    constexpr size_t kMaxLine = 8192;
    for (;;) {
      const size_t end = received.find('\n');
      if (end != std::string::npos || received.size() >= kMaxLine) {
        std::string line = received.substr(0, std::min(end, received.size()));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!IsStatusLine(line)) {
          return {Stage::kNoStatusLine,
                  fmt::format("not an HTTP status line: {}", Quote(Clip(line, 80)))};
        }
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        return {Stage::kAnswered, Clip(line), static_cast<uint64_t>(elapsed.count())};
      }
      switch (WaitFor(socket.get(), POLLIN, deadline, stop_)) {
        case Wait::kReady:
          break;
        case Wait::kTimedOut:
          return {Stage::kNoStatusLine, NoStatusLine()};
        case Wait::kStopped:
          return {Stage::kNoStatusLine, "stopped"};
      }
      char buffer[2048];
      const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
      if (n > 0) {
        received.append(buffer, static_cast<size_t>(n));
      } else if (n == 0) {
        if (received.empty()) return {Stage::kNoStatusLine, ClosedFailure(0)};
        received += '\n';  // judge what came before the close
      } else if (errno != EINTR && errno != EAGAIN) {
        return {Stage::kNoStatusLine, ClosedFailure(errno)};
      }
    }
  }

  std::optional<std::string> TraefikRouter(const std::string& name, Deadline deadline) override {
    const std::string router = name + "@" + settings_.apiProvider;
    CurlHandle handle;
    if (handle.curl == nullptr) return "cannot start a request to Traefik's API";
    char* escaped = curl_easy_escape(handle.curl, name.data(), static_cast<int>(name.size()));
    if (escaped == nullptr) return "cannot start a request to Traefik's API";
    std::string base = settings_.apiURL;
    while (base.ends_with('/')) base.pop_back();
    const std::string url =
        fmt::format("{}/api/http/routers/{}@{}", base, escaped, settings_.apiProvider);
    curl_free(escaped);

    char error_buffer[CURL_ERROR_SIZE] = {0};
    std::string body;
    CommonOptions(handle.curl, Left(deadline), stop_, error_buffer);
    curl_easy_setopt(handle.curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle.curl, CURLOPT_WRITEFUNCTION, &CollectBody);
    curl_easy_setopt(handle.curl, CURLOPT_WRITEDATA, &body);
    const CURLcode code = curl_easy_perform(handle.curl);
    if (code != CURLE_OK) {
      return fmt::format("Traefik's API gave no answer: {}", CurlFailure(code, error_buffer));
    }
    long status = 0;
    curl_easy_getinfo(handle.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 404) return fmt::format("Traefik has no router {}", router);
    if (status != 200) return fmt::format("Traefik's API answered HTTP {}", status);

    const nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
    if (reply.is_discarded() || !reply.is_object())
      return "Traefik's API answered something else than JSON";
    std::string state;
    if (auto it = reply.find("status"); it != reply.end() && it->is_string()) {
      state = it->get<std::string>();
    }
    std::vector<std::string> errors;
    if (auto it = reply.find("error"); it != reply.end()) {
      if (it->is_array()) {
        for (const auto& e : *it) {
          if (e.is_string()) errors.push_back(e.get<std::string>());
        }
      } else if (it->is_string()) {
        errors.push_back(it->get<std::string>());
      }
    }
    std::string said;
    for (const std::string& e : errors) said += (said.empty() ? "" : "; ") + e;
    if (state != "enabled") {
      return Clip(fmt::format("Traefik reports router {} {}{}{}", router,
                              state.empty() ? "without a status" : state, said.empty() ? "" : ": ",
                              said));
    }
    if (!errors.empty()) return Clip(fmt::format("Traefik reports router {}: {}", router, said));
    return std::nullopt;
  }

  TlsAnswer Tls(const std::string& domain, Deadline deadline) override {
    using Verdict = TlsAnswer::Verdict;
    if (!IsHostName(domain)) {
      return {Verdict::kInvalid, fmt::format("the domain {} is not a host name", Quote(domain))};
    }
    CurlHandle handle;
    if (handle.curl == nullptr) return {Verdict::kInvalid, "cannot start a TLS connection"};
    char error_buffer[CURL_ERROR_SIZE] = {0};
    const std::string url = fmt::format("https://{}/", domain);
    CommonOptions(handle.curl, Left(deadline), stop_, error_buffer);
    curl_easy_setopt(handle.curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle.curl, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(handle.curl, CURLOPT_CERTINFO, 1L);
    curl_easy_setopt(handle.curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle.curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings_.caFile.empty()) {
      // The file's roots replace the system's: no folder of roots either.
      curl_easy_setopt(handle.curl, CURLOPT_CAINFO, settings_.caFile.c_str());
      curl_easy_setopt(handle.curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
    const CURLcode code = curl_easy_perform(handle.curl);
    if (code != CURLE_OK) {
      const std::string why = CurlFailure(code, error_buffer);
      if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE ||
          code == CURLE_SSL_CONNECT_ERROR) {
        return {Verdict::kInvalid, Clip(why)};
      }
      return {Verdict::kInvalid, Clip(fmt::format("no TLS connection to {}:443: {}", domain, why))};
    }
    curl_certinfo* info = nullptr;
    curl_easy_getinfo(handle.curl, CURLINFO_CERTINFO, &info);
    std::optional<int64_t> expires;
    if (info != nullptr && info->num_of_certs > 0) {
      for (curl_slist* field = info->certinfo[0]; field != nullptr; field = field->next) {
        constexpr std::string_view kExpire = "Expire date:";
        const std::string_view text = field->data;
        if (text.starts_with(kExpire))
          expires = ParseCertificateDate(std::string(text.substr(kExpire.size())));
      }
    }
    if (!expires) return {Verdict::kValid, "the certificate's expiry date is not known"};
    const int64_t left = *expires - static_cast<int64_t>(std::time(nullptr));
    if (left < int64_t{kCertWarningDays} * 86400) {
      return {Verdict::kExpiring, fmt::format("the certificate expires on {} (in {} days)",
                                              Day(*expires), std::max<int64_t>(0, left / 86400))};
    }
    return {Verdict::kValid, fmt::format("the certificate is valid until {}", Day(*expires))};
  }

  std::optional<std::string> Udp(const std::string& host, int64_t port, const std::string& payload,
                                 const std::string& expect, Deadline deadline) override {
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
      bare = bare.substr(1, bare.size() - 2);
    }
    const std::string where = fmt::format("{}:{}", host, port);
    if (bare.empty()) return "traefik.host_ip is empty: no address to probe";
    socklen_t length = 0;
    auto address = Resolve(bare, port, deadline, length);
    if (!address) return address.error().message();
    base::FileDescriptor socket(
        ::socket(address->ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return base::SystemError("socket", errno).message();
    // Connected, so that only the public port's replies arrive and a refusal (ICMP) is reported.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), length) != 0) {
      return ConnectFailure(where, errno);
    }
    if (::send(socket.get(), payload.data(), payload.size(), MSG_NOSIGNAL) < 0) {
      return fmt::format("send to {}: {}", where, base::SystemMessage(errno));
    }
    switch (WaitFor(socket.get(), POLLIN, deadline, stop_)) {
      case Wait::kReady:
        break;
      case Wait::kTimedOut:
        return fmt::format("no UDP reply from {} within {}", where, Seconds(settings_.timeout));
      case Wait::kStopped:
        return "stopped";
    }
    std::string reply(65536, '\0');
    const ssize_t n = ::recv(socket.get(), reply.data(), reply.size(), 0);
    if (n < 0) return fmt::format("no UDP reply from {}: {}", where, base::SystemMessage(errno));
    reply.resize(static_cast<size_t>(n));
    if (!reply.starts_with(expect)) {
      return Clip(fmt::format("UDP reply from {} is {}, want one beginning with {}", where,
                              Quote(reply), Quote(expect)));
    }
    return std::nullopt;
  }

  std::optional<std::string> TlsHandshake(const std::string& host, int64_t port,
                                          const std::string& domain, Deadline deadline) override {
    if (!IsHostName(domain)) {
      return fmt::format("the domain {} cannot be sent as a TLS server name", Quote(domain));
    }
    CurlHandle handle;
    if (handle.curl == nullptr) return "cannot start a TLS connection";
    char error_buffer[CURL_ERROR_SIZE] = {0};
    // The name goes out as SNI while the connection goes to the public port.
    const std::string url = fmt::format("https://{}:{}/", domain, port);
    const std::string bare =
        host.find(':') != std::string::npos && !host.starts_with('[') ? "[" + host + "]" : host;
    const std::string connectTo = fmt::format("{}:{}:{}:{}", domain, port, bare, port);
    curl_slist* targets = curl_slist_append(nullptr, connectTo.c_str());
    CommonOptions(handle.curl, Left(deadline), stop_, error_buffer);
    curl_easy_setopt(handle.curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.curl, CURLOPT_CONNECT_TO, targets);
    curl_easy_setopt(handle.curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle.curl, CURLOPT_CONNECT_ONLY, 1L);
    // The tunnel and the application's TLS are checked here; the certificate by health.tls.
    curl_easy_setopt(handle.curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(handle.curl, CURLOPT_SSL_VERIFYHOST, 0L);
    const CURLcode code = curl_easy_perform(handle.curl);
    curl_slist_free_all(targets);
    if (code != CURLE_OK) {
      return Clip(fmt::format("no TLS handshake with {}:{} for {}: {}", host, port, domain,
                              CurlFailure(code, error_buffer)));
    }
    return std::nullopt;
  }

 private:
  std::string NoStatusLine() const {
    return fmt::format("no HTTP status line within {}", Seconds(settings_.timeout));
  }

  static std::string ConnectFailure(const std::string& where, int error) {
    if (error == ECONNREFUSED) return fmt::format("connection to {} refused", where);
    return fmt::format("connect to {}: {}", where, base::SystemMessage(error));
  }

  // A close and a reset say the same: what accepted the connection had nothing to answer with.
  static std::string ClosedFailure(int error) {
    if (error == 0 || error == ECONNRESET || error == EPIPE) {
      return "connection closed without an HTTP status line";
    }
    return fmt::format("connection failed without an HTTP status line: {}",
                       base::SystemMessage(error));
  }

  const Settings settings_;
  const std::shared_ptr<incus::Executor> executor_;
  const std::atomic<bool>* stop_;
};

}  // namespace

std::unique_ptr<Probes> NewProbes(const Settings& settings,
                                  std::shared_ptr<incus::Executor> executor,
                                  const std::atomic<bool>* stop) {
  return std::make_unique<RealProbes>(settings, std::move(executor), stop);
}

}  // namespace tunnelsmith::health
