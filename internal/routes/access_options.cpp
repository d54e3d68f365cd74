#include "internal/routes/access_options.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/json_text.h"

namespace tunnelsmith::routes {

using base::ErrorKind;
using base::Fail;
using base::Result;
using base::Status;
using nlohmann::json;

namespace {

Status Invalid(std::string what) {
  return Fail("invalid access options: " + what, ErrorKind::kInvalid);
}

bool HasControl(std::string_view text) {
  return std::ranges::any_of(
      text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The password forms Traefik's basic auth checks (htpasswd's): bcrypt, Apache MD5 and SHA-1.
bool IsPasswordHash(std::string_view hash) {
  for (std::string_view prefix : {"$2y$", "$2b$", "$2a$"}) {
    // "$2y$" cost "$" 53 characters of salt and hash.
    if (hash.starts_with(prefix)) return hash.size() == 60 && hash[6] == '$';
  }
  if (hash.starts_with("$apr1$")) return hash.find('$', 6) != std::string_view::npos;
  if (hash.starts_with("{SHA}")) return hash.size() == 5 + 28;
  return false;
}

bool IsRange(std::string_view range) {
  const size_t slash = range.find('/');
  const std::string address(range.substr(0, slash));
  unsigned char buffer[16];
  int maxPrefix = 0;
  if (::inet_pton(AF_INET, address.c_str(), buffer) == 1) {
    maxPrefix = 32;
  } else if (::inet_pton(AF_INET6, address.c_str(), buffer) == 1) {
    maxPrefix = 128;
  } else {
    return false;
  }
  if (slash == std::string_view::npos) return true;
  const std::string_view prefix = range.substr(slash + 1);
  if (prefix.empty() || prefix.size() > 3 ||
      !std::ranges::all_of(prefix, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::stoi(std::string(prefix)) <= maxPrefix;
}

bool IsHeaderName(std::string_view name) {
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::ranges::all_of(name, [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kSpecials.find(c) != std::string_view::npos;
  });
}

bool IsHTTPURL(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  return !host.empty() && host.front() != ':' && host.find('@') == std::string_view::npos &&
         !HasControl(url) && url.find(' ') == std::string_view::npos;
}

// --- Reading the JSON form ---

Status OnlyKeys(const json& object, std::string_view where,
                std::initializer_list<std::string_view> keys) {
  if (!object.is_object()) return Invalid(fmt::format("{} must be an object", where));
  for (const auto& [key, value] : object.items()) {
    if (std::ranges::find(keys, key) == keys.end()) {
      return Invalid(fmt::format("unknown key {}.{}", where, key));
    }
  }
  return {};
}

Result<std::vector<std::string>> Texts(const json& object, std::string_view where,
                                       std::string_view key) {
  std::vector<std::string> out;
  if (!object.contains(key)) return out;
  const json& list = object[std::string(key)];
  if (!list.is_array()) return Fail(Invalid(fmt::format("{}.{} must be a list", where, key)).error());
  for (const json& item : list) {
    if (!item.is_string()) {
      return Fail(Invalid(fmt::format("{}.{} must be a list of texts", where, key)).error());
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<int64_t> Integer(const json& object, std::string_view where, std::string_view key,
                        int64_t absent) {
  if (!object.contains(key)) return absent;
  const json& value = object[std::string(key)];
  if (!value.is_number_integer()) {
    return Fail(Invalid(fmt::format("{}.{} must be a whole number", where, key)).error());
  }
  return value.get<int64_t>();
}

Result<bool> Boolean(const json& object, std::string_view where, std::string_view key) {
  if (!object.contains(key)) return false;
  const json& value = object[std::string(key)];
  if (!value.is_boolean()) {
    return Fail(Invalid(fmt::format("{}.{} must be true or false", where, key)).error());
  }
  return value.get<bool>();
}

Result<AccessOptions> FromJson(const json& root) {
  AccessOptions options;
  if (root.is_null()) return options;
  TRY(OnlyKeys(root, "access",
               {"basic_auth", "ip_allow", "forward_auth", "headers", "rate_limit"}));
  const auto section = [&](std::string_view key) -> const json* {
    const auto it = root.find(std::string(key));
    return it == root.end() || it->is_null() ? nullptr : &*it;
  };
  if (const json* s = section("basic_auth")) {
    TRY(OnlyKeys(*s, "basic_auth", {"users"}));
    auto users = Texts(*s, "basic_auth", "users");
    if (!users) return Fail(users.error());
    options.BasicAuth = BasicAuthOption{.Users = std::move(*users)};
  }
  if (const json* s = section("ip_allow")) {
    TRY(OnlyKeys(*s, "ip_allow", {"ranges", "depth"}));
    auto ranges = Texts(*s, "ip_allow", "ranges");
    if (!ranges) return Fail(ranges.error());
    auto depth = Integer(*s, "ip_allow", "depth", 0);
    if (!depth) return Fail(depth.error());
    options.IPAllow = IPAllowOption{.Ranges = std::move(*ranges), .Depth = *depth};
  }
  if (const json* s = section("forward_auth")) {
    TRY(OnlyKeys(*s, "forward_auth", {"address", "trust_forward_header", "response_headers"}));
    ForwardAuthOption f;
    if (s->contains("address")) {
      if (!(*s)["address"].is_string()) return Fail(Invalid("forward_auth.address must be a text").error());
      f.Address = (*s)["address"].get<std::string>();
    }
    auto trust = Boolean(*s, "forward_auth", "trust_forward_header");
    if (!trust) return Fail(trust.error());
    f.TrustForwardHeader = *trust;
    auto headers = Texts(*s, "forward_auth", "response_headers");
    if (!headers) return Fail(headers.error());
    f.ResponseHeaders = std::move(*headers);
    options.ForwardAuth = std::move(f);
  }
  if (const json* s = section("headers")) {
    TRY(OnlyKeys(*s, "headers", {"hsts_seconds"}));
    auto age = Integer(*s, "headers", "hsts_seconds", kDefaultHSTSSeconds);
    if (!age) return Fail(age.error());
    options.Headers = HeadersOption{.HSTSSeconds = *age};
  }
  if (const json* s = section("rate_limit")) {
    TRY(OnlyKeys(*s, "rate_limit", {"average", "burst"}));
    auto average = Integer(*s, "rate_limit", "average", 0);
    if (!average) return Fail(average.error());
    auto burst = Integer(*s, "rate_limit", "burst", 0);
    if (!burst) return Fail(burst.error());
    options.RateLimit = RateLimitOption{.Average = *average, .Burst = *burst};
  }
  return options;
}

void AppendList(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    base::AppendJsonString(out, items[i]);
  }
  out += ']';
}

using Value = MiddlewareValue;

Value TextList(const std::vector<std::string>& texts) {
  std::vector<Value> items;
  items.reserve(texts.size());
  for (const std::string& t : texts) items.push_back(Value::Text(t));
  return Value::List(std::move(items));
}

void Flatten(const Value& value, const std::string& path, std::map<std::string, std::string>& out) {
  const auto below = [&](std::string_view key) {
    return path.empty() ? std::string(key) : path + "/" + std::string(key);
  };
  switch (value.kind) {
    case Value::Kind::kMap:
      for (const auto& [key, member] : value.members) Flatten(member, below(key), out);
      return;
    case Value::Kind::kList:
      for (size_t i = 0; i < value.items.size(); ++i) {
        Flatten(value.items[i], below(std::to_string(i)), out);
      }
      return;
    default:
      out[path] = value.scalar;
  }
}

}  // namespace

MiddlewareValue MiddlewareValue::Text(std::string text) {
  return {.kind = Kind::kText, .scalar = std::move(text)};
}
MiddlewareValue MiddlewareValue::Number(int64_t number) {
  return {.kind = Kind::kNumber, .scalar = std::to_string(number)};
}
MiddlewareValue MiddlewareValue::Bool(bool value) {
  return {.kind = Kind::kBool, .scalar = value ? "true" : "false"};
}
MiddlewareValue MiddlewareValue::List(std::vector<MiddlewareValue> items) {
  return {.kind = Kind::kList, .items = std::move(items)};
}
MiddlewareValue MiddlewareValue::Map(
    std::vector<std::pair<std::string, MiddlewareValue>> members) {
  return {.kind = Kind::kMap, .members = std::move(members)};
}

std::string AccessOptionsJson(const AccessOptions& o) {
  std::string out = "{";
  const auto key = [&](std::string_view name) {
    if (out.size() > 1) out += ',';
    base::AppendJsonString(out, name);
    out += ':';
  };
  if (o.BasicAuth) {
    key("basic_auth");
    out += R"({"users":)";
    AppendList(out, o.BasicAuth->Users);
    out += '}';
  }
  if (o.IPAllow) {
    key("ip_allow");
    out += R"({"ranges":)";
    AppendList(out, o.IPAllow->Ranges);
    out += fmt::format(R"(,"depth":{}}})", o.IPAllow->Depth);
  }
  if (o.ForwardAuth) {
    key("forward_auth");
    out += R"({"address":)";
    base::AppendJsonString(out, o.ForwardAuth->Address);
    out += fmt::format(R"(,"trust_forward_header":{},"response_headers":)",
                       o.ForwardAuth->TrustForwardHeader);
    AppendList(out, o.ForwardAuth->ResponseHeaders);
    out += '}';
  }
  if (o.Headers) {
    key("headers");
    out += fmt::format(R"({{"hsts_seconds":{}}})", o.Headers->HSTSSeconds);
  }
  if (o.RateLimit) {
    key("rate_limit");
    out += fmt::format(R"({{"average":{},"burst":{}}})", o.RateLimit->Average, o.RateLimit->Burst);
  }
  out += '}';
  return out;
}

Result<AccessOptions> ParseAccessOptions(std::string_view text) {
  if (text.empty()) return AccessOptions{};
  json root;
  try {
    root = json::parse(text);
  } catch (const json::exception& e) {
    return Fail(Invalid(fmt::format("not JSON: {}", e.what())).error());
  }
  auto options = FromJson(root);
  if (!options) return Fail(options.error());
  TRY(ValidateAccessOptions(*options));
  return options;
}

Status ValidateAccessOptions(const AccessOptions& o) {
  if (o.BasicAuth) {
    if (o.BasicAuth->Users.empty()) return Invalid("basic_auth needs at least one user");
    std::set<std::string, std::less<>> seen;
    for (const std::string& entry : o.BasicAuth->Users) {
      const size_t colon = entry.find(':');
      const std::string_view user = std::string_view(entry).substr(0, colon);
      if (colon == std::string::npos || user.empty()) {
        return Invalid("a basic_auth user must be USER:HASH");
      }
      if (HasControl(entry) || entry.find(',') != std::string::npos ||
          user.find(' ') != std::string_view::npos) {
        return Invalid(fmt::format(
            "the basic_auth user {} holds a comma, a blank or a control character",
            base::JsonString(user)));
      }
      if (!IsPasswordHash(std::string_view(entry).substr(colon + 1))) {
        return Invalid(fmt::format(
            "the password of basic_auth user {} is not a hash (bcrypt \"$2y$\", \"$apr1$\" or "
            "\"{{SHA}}\"); make one with: tunnelsmith access SERVICE --basic-auth-user {}",
            base::JsonString(user), user));
      }
      if (!seen.insert(std::string(user)).second) {
        return Invalid(fmt::format("basic_auth user {} is named twice", base::JsonString(user)));
      }
    }
  }
  if (o.IPAllow) {
    if (o.IPAllow->Ranges.empty()) return Invalid("ip_allow needs at least one range");
    for (const std::string& range : o.IPAllow->Ranges) {
      if (!IsRange(range)) {
        return Invalid(fmt::format("ip_allow range {} is no IPv4 or IPv6 address or CIDR range",
                                   base::JsonString(range)));
      }
    }
    if (o.IPAllow->Depth < 0 || o.IPAllow->Depth > 64) {
      return Invalid(fmt::format("ip_allow depth {} is not in 0..64", o.IPAllow->Depth));
    }
  }
  if (o.ForwardAuth) {
    if (!IsHTTPURL(o.ForwardAuth->Address)) {
      return Invalid(fmt::format("forward_auth address {} is not an http:// or https:// URL",
                                 base::JsonString(o.ForwardAuth->Address)));
    }
    for (const std::string& header : o.ForwardAuth->ResponseHeaders) {
      if (!IsHeaderName(header)) {
        return Invalid(fmt::format("forward_auth response header {} is not a header name",
                                   base::JsonString(header)));
      }
    }
  }
  if (o.Headers && o.Headers->HSTSSeconds < 0) {
    return Invalid(fmt::format("headers hsts_seconds {} is negative", o.Headers->HSTSSeconds));
  }
  if (o.RateLimit) {
    if (o.RateLimit->Average < 1) {
      return Invalid(fmt::format("rate_limit average {} is below 1", o.RateLimit->Average));
    }
    if (o.RateLimit->Burst < 0) {
      return Invalid(fmt::format("rate_limit burst {} is negative", o.RateLimit->Burst));
    }
  }
  return {};
}

std::vector<Middleware> AccessMiddlewares(std::string_view service, const AccessOptions& o) {
  std::vector<Middleware> out;
  const auto add = [&](std::string_view kind, std::string_view type, Value settings) {
    out.push_back({fmt::format("{}-{}", service, kind),
                   Value::Map({{std::string(type), std::move(settings)}})});
  };
  // In the order of kMiddlewareKinds.
  if (o.IPAllow) {
    std::vector<std::pair<std::string, Value>> members = {
        {"sourceRange", TextList(o.IPAllow->Ranges)}};
    if (o.IPAllow->Depth > 0) {
      members.emplace_back("ipStrategy",
                           Value::Map({{"depth", Value::Number(o.IPAllow->Depth)}}));
    }
    add("ipallow", "ipAllowList", Value::Map(std::move(members)));
  }
  if (o.RateLimit) {
    std::vector<std::pair<std::string, Value>> members = {
        {"average", Value::Number(o.RateLimit->Average)},
        {"burst", Value::Number(o.RateLimit->Burst)}};
    // Behind proxies every request would come from the nearest one: count the client instead.
    if (o.IPAllow && o.IPAllow->Depth > 0) {
      members.emplace_back(
          "sourceCriterion",
          Value::Map({{"ipStrategy", Value::Map({{"depth", Value::Number(o.IPAllow->Depth)}})}}));
    }
    add("ratelimit", "rateLimit", Value::Map(std::move(members)));
  }
  if (o.Headers) {
    std::vector<std::pair<std::string, Value>> members = {
        {"frameDeny", Value::Bool(true)},
        {"contentTypeNosniff", Value::Bool(true)},
        {"referrerPolicy", Value::Text("strict-origin-when-cross-origin")}};
    if (o.Headers->HSTSSeconds > 0) {
      members.emplace_back("stsSeconds", Value::Number(o.Headers->HSTSSeconds));
      members.emplace_back("stsIncludeSubdomains", Value::Bool(true));
    }
    add("headers", "headers", Value::Map(std::move(members)));
  }
  if (o.ForwardAuth) {
    std::vector<std::pair<std::string, Value>> members = {
        {"address", Value::Text(o.ForwardAuth->Address)},
        {"trustForwardHeader", Value::Bool(o.ForwardAuth->TrustForwardHeader)}};
    if (!o.ForwardAuth->ResponseHeaders.empty()) {
      members.emplace_back("authResponseHeaders", TextList(o.ForwardAuth->ResponseHeaders));
    }
    add("forwardauth", "forwardAuth", Value::Map(std::move(members)));
  }
  if (o.BasicAuth) {
    // The Authorization header stays with Traefik: the application never sees the password.
    add("basicauth", "basicAuth",
        Value::Map({{"users", TextList(o.BasicAuth->Users)}, {"removeHeader", Value::Bool(true)}}));
  }
  return out;
}

Middleware ErrorPageMiddleware(std::string_view service) {
  std::string name;
  for (unsigned char c : service) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      name += static_cast<char>(c);
    } else {
      name += fmt::format("%{:02X}", c);
    }
  }
  return {fmt::format("{}-errors", service),
          Value::Map({{"errors", Value::Map({{"status", TextList({"502-504"})},
                                             {"service", Value::Text(std::string(kErrorPageService))},
                                             {"query", Value::Text("/error-page/" + name +
                                                                   "?status={status}")}})}})};
}

std::vector<std::string> AccessMiddlewareNames(std::string_view service,
                                               const AccessOptions& options) {
  std::vector<std::string> names;
  for (Middleware& m : AccessMiddlewares(service, options)) names.push_back(std::move(m.Name));
  return names;
}

std::vector<std::string> OwnMiddlewareNames(std::string_view service) {
  std::vector<std::string> names;
  for (std::string_view kind : kMiddlewareKinds) names.push_back(fmt::format("{}-{}", service, kind));
  return names;
}

std::optional<std::string> OwnerOfMiddleware(std::string_view middleware) {
  const size_t dash = middleware.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  const std::string_view kind = middleware.substr(dash + 1);
  if (std::ranges::find(kMiddlewareKinds, kind) == std::end(kMiddlewareKinds)) return std::nullopt;
  return std::string(middleware.substr(0, dash));
}

std::map<std::string, std::string> FlatFields(const MiddlewareValue& value) {
  std::map<std::string, std::string> out;
  Flatten(value, "", out);
  return out;
}

}  // namespace tunnelsmith::routes
