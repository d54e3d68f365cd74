#include "internal/web/routing.h"

#include <cctype>

namespace tunnelsmith::web {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ValidEscapes(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
      return false;
    }
    i += 2;
  }
  return true;
}

// "http://", "https://" ...: a scheme of letters, digits, "+", "-" or "." after a letter.
size_t SchemeLength(std::string_view target) {
  if (target.empty() || !std::isalpha(static_cast<unsigned char>(target[0]))) return 0;
  size_t i = 1;
  while (i < target.size() && (std::isalnum(static_cast<unsigned char>(target[i])) ||
                               target[i] == '+' || target[i] == '-' || target[i] == '.')) {
    ++i;
  }
  return target.substr(i).starts_with("://") ? i + 3 : 0;
}

// Calls `fn` with each segment of `path` after its leading slash ("/a//b/" gives a, "", b, "").
template <typename Fn>
void ForEachSegment(std::string_view path, Fn fn) {
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    fn(path.substr(0, slash));
    if (slash == std::string_view::npos) return;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

std::optional<Target> ParseTarget(std::string_view method, std::string_view target) {
  Target t;
  if (target == "*") {
    t.path = "*";
    return t;
  }
  if (method == "CONNECT" && !target.starts_with('/')) {
    return t;  // authority form: no path to route by
  }
  if (size_t scheme = SchemeLength(target); scheme > 0) {
    std::string_view rest = target.substr(scheme);
    size_t start = rest.find_first_of("/?");
    target = start == std::string_view::npos ? std::string_view() : rest.substr(start);
  } else if (!target.starts_with('/')) {
    return std::nullopt;
  }
  size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  if (!ValidEscapes(path)) return std::nullopt;
  t.path = path;
  if (question != std::string_view::npos) t.query = std::string(target.substr(question + 1));
  return t;
}

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  ForEachSegment(path, [&](std::string_view segment) {
    if (segment.empty() || segment == ".") return;
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      return;
    }
    kept.push_back(segment);
  });
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view segment : kept) {
    out += '/';
    out += segment;
  }
  if (out.empty()) return "/";
  if (path.ends_with('/')) out += '/';
  return out;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool PathMatches(std::string_view path, std::string_view pattern) {
  if (!path.starts_with('/')) return false;
  std::vector<std::string> segments;
  ForEachSegment(path, [&](std::string_view s) { segments.push_back(PercentDecode(s)); });
  size_t i = 0;
  bool equal = true;
  ForEachSegment(pattern, [&](std::string_view s) {
    const bool any = s.size() > 2 && s.front() == '{' && s.back() == '}';
    equal = equal && i < segments.size() && (any ? !segments[i].empty() : segments[i] == s);
    ++i;
  });
  return equal && i == segments.size();
}

std::string PathSegment(std::string_view path, size_t index) {
  std::string found;
  size_t i = 0;
  ForEachSegment(path, [&](std::string_view s) {
    if (i++ == index) found = PercentDecode(s);
  });
  return found;
}

void Mux::Handle(std::string pattern, Handler handler, std::optional<uint64_t> body_limit,
                 Admission admit) {
  routes_.push_back(Route{std::move(pattern), std::move(handler), body_limit, std::move(admit)});
}

Mux::Decision Mux::Find(const Request& r) const {
  Decision d;
  if (r.method != "CONNECT") {
    std::string cleaned = CleanPath(r.path);
    if (cleaned != r.path) {
      d.redirect = std::move(cleaned);
      if (r.query && !r.query->empty()) d.redirect += "?" + *r.query;
      return d;
    }
  }
  const Route* fallback = nullptr;
  for (const Route& route : routes_) {
    if (route.pattern == "/") {
      fallback = &route;
    } else if (PathMatches(r.path, route.pattern)) {
      d.route = &route;
      return d;
    }
  }
  d.route = fallback;
  return d;
}

}  // namespace tunnelsmith::web
