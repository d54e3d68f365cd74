#include "internal/web/http.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>

namespace tunnelsmith::web {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Escapes the characters that could end an attribute or start markup.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

constexpr std::pair<int, std::string_view> kStatusTexts[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
};

}  // namespace

std::string Header::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (SameName(n, name)) return v;
  }
  return "";
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& field) { return SameName(field.first, name); });
}

void Header::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return SameName(field.first, name); });
}

OpenFile::~OpenFile() { ::close(fd_); }

uint64_t FileBody::size() const {
  uint64_t n = tail.size();
  for (const Part& p : parts) n += p.head.size() + p.length;
  return n;
}

std::string_view StatusText(int status) {
  for (const auto& [code, text] : kStatusTexts) {
    if (code == status) return text;
  }
  return "";
}

bool StatusAllowsBody(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

void Error(Response& w, std::string_view message, int status) {
  w.header.Del("Content-Length");
  w.header.Set("Content-Type", "text/plain; charset=utf-8");
  w.header.Set("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.file.reset();
  w.body.assign(message);
  w.body += '\n';
}

void Redirect(Response& w, const Request& r, std::string_view target, int status) {
  w.header.Set("Location", std::string(target));
  w.status = status;
  w.file.reset();
  w.body.clear();
  if (r.method == "GET" || r.method == "HEAD") {
    w.header.Set("Content-Type", "text/html; charset=utf-8");
    // HEAD gets the same body so that its Content-Length matches GET's; it never goes out.
    w.body =
        "<a href=\"" + HtmlEscape(target) + "\">" + std::string(StatusText(status)) + "</a>.\n\n";
  }
}

void WriteJson(Response& w, int status, std::string_view json) {
  w.header.Set("Content-Type", "application/json");
  w.status = status;
  w.file.reset();
  w.body.reserve(json.size() + 1);
  w.body.assign(json);
  w.body += '\n';
}

}  // namespace tunnelsmith::web
