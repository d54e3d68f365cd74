#include "internal/routes/redis_route_store.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "internal/yaml/natural_order.h"

namespace tunnelsmith::routes {

using base::ErrorKind;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Keys per SCAN step and per MGET.
constexpr int kBatch = 1000;

// Deletes the four keys (KEYS[4] being the url) only while the url holds ARGV[1]; one atomic step
// on the server, so a deployment of the same name elsewhere that wrote its own url in between is
// left alone.
constexpr std::string_view kRemoveIfBackend =
    "if redis.call('GET', KEYS[4]) == ARGV[1] then "
    "redis.call('DEL', KEYS[1], KEYS[2], KEYS[3], KEYS[4]) return 1 end return 0";

// The same for a TCP route, whose server address is the last key.
constexpr std::string_view kRemoveIfAddress =
    "if redis.call('GET', KEYS[#KEYS]) == ARGV[1] then "
    "redis.call('DEL', unpack(KEYS)) return 1 end return 0";

struct Reply {
  int type = REDIS_REPLY_NIL;
  std::string text{};  // of a string, a status or an error
  long long integer = 0;
  std::vector<Reply> elements{};
};

Reply Convert(const redisReply& raw) {
  Reply reply{.type = raw.type, .integer = raw.integer};
  if (raw.str != nullptr) reply.text.assign(raw.str, raw.len);
  if (raw.type == REDIS_REPLY_ARRAY) {
    reply.elements.reserve(raw.elements);
    for (size_t i = 0; i < raw.elements; ++i) reply.elements.push_back(Convert(*raw.element[i]));
  }
  return reply;
}

// The first error in a reply, also inside the reply of an EXEC.
const Reply* FirstError(const Reply& reply) {
  if (reply.type == REDIS_REPLY_ERROR) return &reply;
  for (const Reply& element : reply.elements) {
    if (const Reply* error = FirstError(element)) return error;
  }
  return nullptr;
}

timeval ToTimeval(std::chrono::milliseconds d) {
  return {.tv_sec = static_cast<time_t>(d.count() / 1000),
          .tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000)};
}

std::string Shown(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// A system or library message as this tool prints them: first letter in lower case.
std::string Lowered(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() == 1 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Escapes the characters that SCAN's MATCH reads as a pattern.
std::string GlobEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A write to a connection that Redis has closed raises SIGPIPE, which would end a command-line
// process. The signal is blocked on this thread while a call runs, and one raised meanwhile is
// taken off before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const timespec now{};
      while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_{};
  bool wasPending_ = false;
};

using Command = std::vector<std::string>;

}  // namespace

// One connection to Redis with its deadlines set. Not thread-safe; the store's mutex guards it.
class RedisConnection {
 public:
  RedisConnection(redisContext* context, std::string where,
                  std::chrono::milliseconds commandTimeout)
      : context_(context), where_(std::move(where)), commandTimeout_(commandTimeout) {}
  ~RedisConnection() { redisFree(context_); }
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  static Result<std::unique_ptr<RedisConnection>> Open(const RedisSettings& settings,
                                                       const std::string& host, int port) {
    const std::string where = fmt::format("Redis at {}", settings.addr);
    SigpipeBlock block;
    redisContext* context =
        redisConnectWithTimeout(host.c_str(), port, ToTimeval(settings.connectTimeout));
    if (context == nullptr)
      return Fail(where + ": connect: out of memory", ErrorKind::kUnavailable);
    auto connection = std::make_unique<RedisConnection>(context, where, settings.commandTimeout);
    if (context->err != 0) {
      std::string why = Lowered(context->errstr);
      if (why.empty() || why == Lowered(std::strerror(EINPROGRESS)) ||
          why == Lowered(std::strerror(ETIMEDOUT))) {
        why = "no connection within " + Shown(settings.connectTimeout);
      }
      return Fail(fmt::format("{}: connect: {}", where, why), ErrorKind::kUnavailable);
    }
    if (redisSetTimeout(context, ToTimeval(settings.commandTimeout)) != REDIS_OK) {
      return Fail(fmt::format("{}: {}", where, Lowered(context->errstr)), ErrorKind::kUnavailable);
    }
    (void)redisEnableKeepAlive(context);
    std::vector<Command> hello;
    if (!settings.password.empty()) hello.push_back({"AUTH", settings.password});
    if (settings.db != 0) hello.push_back({"SELECT", std::to_string(settings.db)});
    if (!hello.empty()) {
      auto replies = connection->Run(hello);
      if (!replies) return Fail(replies.error());
    }
    return connection;
  }

  // Sends the commands at once and reads one reply for each. Errors: the connection's (it is
  // then broken) and the first error that Redis replied, as Redis words it.
  Result<std::vector<Reply>> Run(const std::vector<Command>& commands) {
    SigpipeBlock block;
    for (const Command& command : commands) {
      std::vector<const char*> argv;
      std::vector<size_t> lengths;
      for (const std::string& arg : command) {
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
      }
      if (redisAppendCommandArgv(context_, static_cast<int>(argv.size()), argv.data(),
                                 lengths.data()) != REDIS_OK) {
        return lost();
      }
    }
    std::vector<Reply> replies;
    replies.reserve(commands.size());
    for (size_t i = 0; i < commands.size(); ++i) {
      void* raw = nullptr;
      if (redisGetReply(context_, &raw) != REDIS_OK || raw == nullptr) return lost();
      replies.push_back(Convert(*static_cast<redisReply*>(raw)));
      freeReplyObject(raw);
    }
    for (const Reply& reply : replies) {
      if (const Reply* error = FirstError(reply)) {
        return Fail(fmt::format("{}: {}", where_, error->text));
      }
    }
    return replies;
  }

  // The one reply of one command.
  Result<Reply> Call(Command command) {
    auto replies = Run({std::move(command)});
    if (!replies) return Fail(replies.error());
    return std::move(replies->front());
  }

  bool broken() const { return broken_; }
  bool timedOut() const { return timedOut_; }
  const std::string& where() const { return where_; }

 private:
  std::unexpected<base::Error> lost() {
    const int errnum = errno;
    broken_ = true;
    std::string why = Lowered(context_->errstr);
    timedOut_ = errnum == EAGAIN || errnum == EWOULDBLOCK ||
                why == Lowered(std::strerror(EAGAIN)) || why == Lowered(std::strerror(EWOULDBLOCK));
    if (timedOut_) why = "no reply within " + Shown(commandTimeout_);
    return Fail(fmt::format("{}: {}", where_, why), ErrorKind::kUnavailable);
  }

  redisContext* context_;
  std::string where_;
  std::chrono::milliseconds commandTimeout_;
  bool broken_ = false;
  bool timedOut_ = false;
};

namespace {

using Connection = RedisConnection;

// Every key that matches `pattern`, each once.
Result<std::vector<std::string>> Scan(Connection& c, const std::string& pattern) {
  std::set<std::string> keys;
  std::string cursor = "0";
  do {
    auto reply = c.Call({"SCAN", cursor, "MATCH", pattern, "COUNT", std::to_string(kBatch)});
    if (!reply) return Fail(reply.error());
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements.size() != 2 ||
        reply->elements[1].type != REDIS_REPLY_ARRAY) {
      return Fail(c.where() + ": unexpected reply to SCAN");
    }
    cursor = reply->elements[0].text;
    for (const Reply& key : reply->elements[1].elements) keys.insert(key.text);
  } while (cursor != "0");
  return std::vector<std::string>(keys.begin(), keys.end());
}

// The values of `keys` that still exist, by key.
Result<std::map<std::string, std::string>> Values(Connection& c,
                                                  const std::vector<std::string>& keys) {
  std::map<std::string, std::string> values;
  for (size_t from = 0; from < keys.size(); from += kBatch) {
    Command mget = {"MGET"};
    const size_t to = std::min(keys.size(), from + kBatch);
    mget.insert(mget.end(), keys.begin() + static_cast<std::ptrdiff_t>(from),
                keys.begin() + static_cast<std::ptrdiff_t>(to));
    auto reply = c.Call(std::move(mget));
    if (!reply) return Fail(reply.error());
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements.size() != to - from) {
      return Fail(c.where() + ": unexpected reply to MGET");
    }
    for (size_t i = from; i < to; ++i) {
      const Reply& value = reply->elements[i - from];
      if (value.type == REDIS_REPLY_STRING) values[keys[i]] = value.text;
    }
  }
  return values;
}

bool AllDigits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

// A name the key layout can hold: one level of the key that Traefik reads as a name.
Status CheckKeyName(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    return Fail(
        "invalid service name: must not contain \"/\", which separates the levels of a "
        "Traefik key in Redis",
        ErrorKind::kInvalid);
  }
  if (AllDigits(name)) {
    return Fail(
        "invalid service name: must not be made only of digits, which Traefik reads as a "
        "list position in Redis",
        ErrorKind::kInvalid);
  }
  return {};
}

}  // namespace

Result<std::pair<std::string, int>> ParseRedisAddress(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Fail("want HOST:PORT", ErrorKind::kInvalid);
  }
  std::string_view host = addr.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty() || (host.find(':') != std::string_view::npos && addr.front() != '[')) {
    return Fail("want HOST:PORT (an IPv6 address in brackets)", ErrorKind::kInvalid);
  }
  const std::string_view digits = addr.substr(colon + 1);
  int port = 0;
  if (!AllDigits(digits) || digits.size() > 5 || (port = std::stoi(std::string(digits))) < 1 ||
      port > 65535) {
    return Fail("want HOST:PORT with a port from 1 to 65535", ErrorKind::kInvalid);
  }
  return std::pair{std::string(host), port};
}

RedisRouteStore::RedisRouteStore(RedisSettings settings, std::string hostIP)
    : RouteStore(std::move(hostIP)), settings(std::move(settings)) {
  if (auto address = ParseRedisAddress(this->settings.addr)) {
    host = address->first;
    port = address->second;
  }
}

RedisRouteStore::~RedisRouteStore() = default;

std::unique_ptr<RedisRouteStore> NewRedisRouteStore(RedisSettings settings, std::string hostIP) {
  return std::make_unique<RedisRouteStore>(std::move(settings), std::move(hostIP));
}

template <typename Work>
auto RedisRouteStore::withConnection(Work work) -> decltype(work(std::declval<Connection&>())) {
  std::lock_guard lock(mutex);
  for (int attempt = 0;; ++attempt) {
    const bool reused = connection != nullptr;
    if (!reused) {
      if (port == 0) {
        return Fail(fmt::format("Redis at {}: invalid address", settings.addr),
                    ErrorKind::kInvalid);
      }
      auto opened = RedisConnection::Open(settings, host, port);
      if (!opened) return Fail(opened.error());
      connection = std::move(*opened);
    }
    auto result = work(*connection);
    if (result || !connection->broken()) return result;
    // A connection kept from an earlier call finds out only now that Redis went away (a restart):
    // one more try on a new one. A reply that did not come in time is not asked for again.
    const bool again = reused && !connection->timedOut() && attempt == 0;
    connection.reset();
    if (!again) return result;
  }
}

std::string RedisRouteStore::routerKey(std::string_view name) const {
  return fmt::format("{}/http/routers/{}/", settings.rootKey, name);
}

std::string RedisRouteStore::serviceKey(std::string_view name) const {
  return fmt::format("{}/http/services/{}/", settings.rootKey, name);
}

std::vector<std::string> RedisRouteStore::ownKeys(std::string_view name) const {
  const std::string router = routerKey(name);
  return {router + "rule", router + "service", router + "tls/certResolver",
          serviceKey(name) + "loadBalancer/servers/0/url"};
}

std::string RedisRouteStore::tcpRouterKey(std::string_view name) const {
  return fmt::format("{}/tcp/routers/{}/", settings.rootKey, name);
}

std::string RedisRouteStore::tcpServiceKey(std::string_view name) const {
  return fmt::format("{}/tcp/services/{}/", settings.rootKey, name);
}

std::vector<std::string> RedisRouteStore::tcpKeys(std::string_view name) const {
  const std::string router = tcpRouterKey(name);
  return {router + "entryPoints/0",    router + "rule",
          router + "service",          router + "tls/passthrough",
          router + "tls/certResolver", tcpServiceKey(name) + "loadBalancer/servers/0/address"};
}

std::string RedisRouteStore::Location() const {
  return fmt::format("Redis at {} (db {}, root key {})", settings.addr, settings.db,
                     settings.rootKey);
}

Status RedisRouteStore::AddService(std::string_view serviceName, std::string_view domain,
                                   int64_t remotePort) {
  return AddServiceWithAccess(serviceName, domain, remotePort, AccessOptions{});
}

Result<std::vector<std::string>> RedisRouteStore::ownMiddlewareKeys(RedisConnection& c,
                                                                   std::string_view name) const {
  const std::string prefix = fmt::format("{}/http/middlewares/", settings.rootKey);
  auto found = Scan(c, GlobEscaped(prefix + std::string(name) + "-") + "*");
  if (!found) return Fail(found.error());
  std::vector<std::string> keys;
  for (std::string& key : *found) {
    const std::string_view rest = std::string_view(key).substr(prefix.size());
    const std::optional<std::string> owner = OwnerOfMiddleware(rest.substr(0, rest.find('/')));
    if (owner && *owner == name) keys.push_back(std::move(key));
  }
  return keys;
}

Status RedisRouteStore::AddServiceWithAccess(std::string_view serviceName, std::string_view domain,
                                             int64_t remotePort, const AccessOptions& access) {
  TRY(CheckKeyName(serviceName));
  const RouteEntry entry = ExpectedEntry(serviceName, domain, remotePort, access);
  std::vector<std::string> keys = ownKeys(serviceName);
  std::vector<std::string> values = {entry.Rule, entry.Service, entry.CertResolver,
                                     entry.URLs.front()};
  // The router's middlewares as a list, and each middleware's settings, in Traefik's key layout.
  for (size_t i = 0; i < entry.Middlewares.size(); ++i) {
    keys.push_back(fmt::format("{}middlewares/{}", routerKey(serviceName), i));
    values.push_back(entry.Middlewares[i]);
  }
  for (const auto& [middleware, fields] : entry.MiddlewareFields) {
    for (const auto& [path, value] : fields) {
      keys.push_back(fmt::format("{}/http/middlewares/{}/{}", settings.rootKey, middleware, path));
      values.push_back(value);
    }
  }
  if (!ErrorPageURL().empty()) {
    keys.push_back(serviceKey(kErrorPageService) + "loadBalancer/servers/0/url");
    values.push_back(ErrorPageURL());
  }
  return withConnection([&](Connection& c) -> Status {
    // Whatever else the name holds (a hand-written middleware, a second server) goes with the
    // write, as the whole entry is replaced.
    std::vector<std::string> stale;
    for (const std::string& prefix : {routerKey(serviceName), serviceKey(serviceName)}) {
      auto found = Scan(c, GlobEscaped(prefix) + "*");
      if (!found) return Fail(found.error());
      for (std::string& key : *found) {
        if (std::ranges::find(keys, key) == keys.end()) stale.push_back(std::move(key));
      }
    }
    auto middlewareKeys = ownMiddlewareKeys(c, serviceName);
    if (!middlewareKeys) return Fail(middlewareKeys.error());
    for (std::string& key : *middlewareKeys) {
      if (std::ranges::find(keys, key) == keys.end()) stale.push_back(std::move(key));
    }
    std::vector<Command> transaction = {{"MULTI"}};
    if (!stale.empty()) {
      Command del = {"DEL"};
      del.insert(del.end(), stale.begin(), stale.end());
      transaction.push_back(std::move(del));
    }
    Command set = {"MSET"};
    for (size_t i = 0; i < keys.size(); ++i) {
      set.push_back(keys[i]);
      set.push_back(values[i]);
    }
    transaction.push_back(std::move(set));
    transaction.push_back({"EXEC"});
    auto replies = c.Run(transaction);
    if (!replies) return Fail(replies.error());
    if (replies->back().type != REDIS_REPLY_ARRAY) {
      return Fail(c.where() + ": the transaction was not run");
    }
    return {};
  });
}

Status RedisRouteStore::AddRoute(const RouteSpec& route) {
  if (!route.TLS) return AddService(route.Name, route.Domain, route.RemotePort);
  TRY(CheckKeyName(route.Name));
  const RouteEntry entry = ExpectedEntry(route);
  const std::string router = tcpRouterKey(route.Name);
  std::vector<std::pair<std::string, std::string>> values = {
      {router + "entryPoints/0", entry.EntryPoints.front()},
      {router + "rule", entry.Rule},
      {router + "service", entry.Service},
      route.Passthrough ? std::pair{router + "tls/passthrough", std::string("true")}
                        : std::pair{router + "tls/certResolver", entry.CertResolver},
      {tcpServiceKey(route.Name) + "loadBalancer/servers/0/address", entry.URLs.front()}};
  return withConnection([&](Connection& c) -> Status {
    // Everything else of the name goes, its HTTP entries among it: one name, one route.
    std::vector<std::string> stale;
    for (const std::string& prefix : {routerKey(route.Name), serviceKey(route.Name),
                                      tcpRouterKey(route.Name), tcpServiceKey(route.Name)}) {
      auto found = Scan(c, GlobEscaped(prefix) + "*");
      if (!found) return Fail(found.error());
      for (std::string& key : *found) {
        if (std::ranges::find(values, key, &std::pair<std::string, std::string>::first) ==
            values.end()) {
          stale.push_back(std::move(key));
        }
      }
    }
    std::vector<Command> transaction = {{"MULTI"}};
    if (!stale.empty()) {
      Command del = {"DEL"};
      del.insert(del.end(), stale.begin(), stale.end());
      transaction.push_back(std::move(del));
    }
    Command set = {"MSET"};
    for (const auto& [key, value] : values) {
      set.push_back(key);
      set.push_back(value);
    }
    transaction.push_back(std::move(set));
    transaction.push_back({"EXEC"});
    auto replies = c.Run(transaction);
    if (!replies) return Fail(replies.error());
    if (replies->back().type != REDIS_REPLY_ARRAY) {
      return Fail(c.where() + ": the transaction was not run");
    }
    return {};
  });
}

Status RedisRouteStore::RemoveService(std::string_view serviceName) {
  Command del = {"DEL"};
  for (std::string& key : ownKeys(serviceName)) del.push_back(std::move(key));
  for (std::string& key : tcpKeys(serviceName)) del.push_back(std::move(key));
  return withConnection([&](Connection& c) -> Status {
    Command all = del;
    TRY(appendAccessKeys(c, serviceName, all));
    auto reply = c.Call(all);
    if (!reply) return Fail(reply.error());
    return {};
  });
}

Status RedisRouteStore::appendAccessKeys(RedisConnection& c, std::string_view serviceName,
                                         std::vector<std::string>& keys) const {
  const std::string router = routerKey(serviceName) + "middlewares/";
  auto references = Scan(c, GlobEscaped(router) + "*");
  if (!references) return Fail(references.error());
  auto middlewares = ownMiddlewareKeys(c, serviceName);
  if (!middlewares) return Fail(middlewares.error());
  keys.insert(keys.end(), references->begin(), references->end());
  keys.insert(keys.end(), middlewares->begin(), middlewares->end());
  return {};
}

Result<bool> RedisRouteStore::RemoveServiceIfBackend(std::string_view serviceName,
                                                     std::string_view backendURL) {
  Command eval = {"EVAL", std::string(kRemoveIfBackend), "4"};
  for (std::string& key : ownKeys(serviceName)) eval.push_back(std::move(key));
  // A TLS route's backend is an address, kept under its TCP keys.
  if (!backendURL.starts_with("http://")) {
    const std::vector<std::string> keys = tcpKeys(serviceName);
    eval = {"EVAL", std::string(kRemoveIfAddress), std::to_string(keys.size())};
    eval.insert(eval.end(), keys.begin(), keys.end());
  }
  eval.emplace_back(backendURL);
  return withConnection([&](Connection& c) -> Result<bool> {
    auto reply = c.Call(eval);
    if (!reply) return Fail(reply.error());
    const bool removed = reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
    if (!removed) return false;
    // The route is gone; its access middlewares follow it.
    Command del = {"DEL"};
    TRY(appendAccessKeys(c, serviceName, del));
    if (del.size() > 1) {
      if (auto deleted = c.Call(del); !deleted) return Fail(deleted.error());
    }
    return true;
  });
}

Result<std::vector<RouteEntry>> RedisRouteStore::entriesMatching(
    Connection& c, const std::vector<std::string>& patterns) {
  std::vector<std::string> keys;
  for (const std::string& pattern : patterns) {
    auto found = Scan(c, pattern);
    if (!found) return Fail(found.error());
    keys.insert(keys.end(), found->begin(), found->end());
  }
  auto values = Values(c, keys);
  if (!values) return Fail(values.error());

  const std::string routers = settings.rootKey + "/http/routers/";
  const std::string services = settings.rootKey + "/http/services/";
  const std::string tcpRouters = settings.rootKey + "/tcp/routers/";
  const std::string tcpServices = settings.rootKey + "/tcp/services/";
  const std::string middlewares = settings.rootKey + "/http/middlewares/";
  constexpr std::string_view kServer = "loadBalancer/servers/";
  constexpr std::string_view kEntryPoint = "entryPoints/";
  constexpr std::string_view kReference = "middlewares/";
  // By kind (HTTP, TCP) and name.
  std::map<std::pair<bool, std::string>, RouteEntry> byName;
  std::map<std::pair<bool, std::string>, std::map<int64_t, std::string>> urls;
  std::map<std::pair<bool, std::string>, std::map<int64_t, std::string>> entryPoints;
  // The HTTP routers' middleware references, by name.
  std::map<std::string, std::map<int64_t, std::string>, std::less<>> references;
  // By owner: the fields of each of its middlewares.
  std::map<std::string, std::map<std::string, std::map<std::string, std::string>>, std::less<>>
      access;
  // The list position at the end of a field "PREFIX/N/SUFFIX", or nothing.
  const auto position = [](std::string_view field, std::string_view prefix,
                           std::string_view suffix) -> std::optional<int64_t> {
    if (!field.starts_with(prefix) || !field.ends_with(suffix)) return std::nullopt;
    if (field.size() < prefix.size() + suffix.size()) return std::nullopt;
    const std::string_view index =
        field.substr(prefix.size(), field.size() - prefix.size() - suffix.size());
    if (!AllDigits(index) || index.size() > 9) return std::nullopt;
    return std::stoll(std::string(index));
  };
  for (const auto& [key, value] : *values) {
    if (key.starts_with(middlewares)) {
      const std::string_view rest = std::string_view(key).substr(middlewares.size());
      const size_t slash = rest.find('/');
      if (slash == std::string_view::npos) continue;
      const std::string middleware(rest.substr(0, slash));
      if (const std::optional<std::string> owner = OwnerOfMiddleware(middleware)) {
        access[*owner][middleware][std::string(rest.substr(slash + 1))] = value;
      }
      continue;
    }
    const std::string* section = nullptr;
    for (const std::string* s : {&routers, &services, &tcpRouters, &tcpServices}) {
      if (key.starts_with(*s)) section = s;
    }
    if (section == nullptr) continue;
    const bool isRouter = section == &routers || section == &tcpRouters;
    const bool tcp = section == &tcpRouters || section == &tcpServices;
    const std::string_view rest = std::string_view(key).substr(section->size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0) continue;
    const std::pair<bool, std::string> id{tcp, std::string(rest.substr(0, slash))};
    const std::string_view field = rest.substr(slash + 1);
    RouteEntry& entry = byName[id];
    entry.Name = id.second;
    entry.TCP = tcp;
    if (isRouter) {
      entry.HasRouter = true;
      if (field == "rule") entry.Rule = value;
      if (field == "service") entry.Service = value;
      if (field == "tls/certResolver") entry.CertResolver = value;
      if (tcp && field == "tls/passthrough") entry.Passthrough = value == "true";
      if (auto at = position(field, kEntryPoint, ""); tcp && at) entryPoints[id][*at] = value;
      if (!tcp && field.starts_with(kReference)) {
        const std::string_view index = field.substr(kReference.size());
        const std::optional<std::string> owner = OwnerOfMiddleware(value);
        if (AllDigits(index) && index.size() <= 9 && owner && *owner == id.second) {
          references[id.second][std::stoll(std::string(index))] = value;
        }
      }
      continue;
    }
    entry.HasService = true;
    if (auto at = position(field, kServer, tcp ? "/address" : "/url")) urls[id][*at] = value;
  }
  std::vector<RouteEntry> entries;
  entries.reserve(byName.size());
  for (auto& [id, entry] : byName) {
    if (auto it = urls.find(id); it != urls.end()) {
      for (auto& [index, url] : it->second) entry.URLs.push_back(std::move(url));
    }
    if (auto it = entryPoints.find(id); it != entryPoints.end()) {
      for (auto& [index, point] : it->second) entry.EntryPoints.push_back(std::move(point));
    }
    if (auto it = references.find(id.second); !id.first && it != references.end()) {
      for (auto& [index, middleware] : it->second) entry.Middlewares.push_back(std::move(middleware));
    }
    if (auto it = access.find(id.second); !id.first && it != access.end() && entry.HasRouter) {
      entry.MiddlewareFields = std::move(it->second);
    }
    entries.push_back(std::move(entry));
  }
  std::ranges::sort(entries, yaml::NaturalLess, &RouteEntry::Name);
  return entries;
}

Result<std::vector<RouteEntry>> RedisRouteStore::ListEntries() {
  return withConnection([&](Connection& c) {
    return entriesMatching(
        c, {GlobEscaped(settings.rootKey) + "/http/*", GlobEscaped(settings.rootKey) + "/tcp/*"});
  });
}

Result<std::optional<RouteEntry>> RedisRouteStore::ReadEntry(std::string_view serviceName) {
  return withConnection([&](Connection& c) -> Result<std::optional<RouteEntry>> {
    auto entries = entriesMatching(
        c, {GlobEscaped(routerKey(serviceName)) + "*", GlobEscaped(serviceKey(serviceName)) + "*",
            GlobEscaped(tcpRouterKey(serviceName)) + "*",
            GlobEscaped(tcpServiceKey(serviceName)) + "*",
            GlobEscaped(fmt::format("{}/http/middlewares/{}-", settings.rootKey, serviceName)) +
                "*"});
    if (!entries) return Fail(entries.error());
    const auto own = std::ranges::find(*entries, serviceName, &RouteEntry::Name);
    if (own == entries->end()) return std::nullopt;
    return std::move(*own);
  });
}

Status RedisRouteStore::CheckNewRoute(std::string_view serviceName, std::string_view domain) {
  TRY(CheckKeyName(serviceName));
  auto entries = ListEntries();
  if (!entries) return {};
  return checkAgainst(*entries, serviceName, domain);
}

Status RedisRouteStore::CheckChangeable() {
  return withConnection([&](Connection& c) -> Status {
    auto reply = c.Call({"PING"});
    if (!reply) return Fail(reply.error());
    return {};
  });
}

}  // namespace tunnelsmith::routes
