// The server's own view of HTTP: a request as the handlers see it, the reply they build, and the
// three reply forms every handler shares (plain-text error, redirect, JSON). The connection layer
// turns a Response into bytes on the wire; handlers never touch a socket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tunnelsmith::web {

// Header fields in the order they were set; names compare without regard to case.
class Header {
 public:
  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field called `name` by one with `value`.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;                // as sent, case kept: "GET", "post"
  std::string target;                // the request target as sent
  std::string path;                  // its path, still percent-encoded
  std::optional<std::string> query;  // its raw query when the target had a "?"
  int version = 11;                  // 10 for HTTP/1.0, 11 for HTTP/1.1
  Header header;
  std::string body;         // filled only on routes that read their body
  std::string remote_addr;  // the client as "IP:port" ("[::1]:port" for IPv6)
};

// An open file that a reply streams from; closes the descriptor when the last reply lets go.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A body streamed from a file without reading it into memory: each part's `head` bytes, then
// `length` bytes of the file from `offset`; after the last part, `tail`.
struct FileBody {
  struct Part {
    std::string head;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  std::shared_ptr<const OpenFile> file;
  std::vector<Part> parts;
  std::string tail;

  uint64_t size() const;
};

// The reply a handler builds. The connection layer adds Content-Length (the size of the body,
// also for HEAD, where the body itself is left out), Date and Connection, and drops the body for
// statuses that carry none.
struct Response {
  int status = 200;
  Header header;
  std::string body;
  std::optional<FileBody> file;  // when set, streamed in place of `body`
  // Runs once the reply has been written or writing it has failed.
  std::function<void()> after_sent;

  uint64_t BodySize() const { return file ? file->size() : body.size(); }
};

// "Not Found" for 404 ...; "" for a code it does not know.
std::string_view StatusText(int status);

// Whether a reply with `status` may carry a body (not for 1xx, 204 and 304).
bool StatusAllowsBody(int status);

// Plain-text error reply: text/plain with nosniff, the message and a line feed; a Content-Length
// set earlier is dropped, other headers stay.
void Error(Response& w, std::string_view message, int status);

// Redirect reply to `target`. GET and HEAD also get an HTML content type and a small body linking
// to the target (left out on the wire for HEAD).
void Redirect(Response& w, const Request& r, std::string_view target, int status);

// JSON reply: application/json and `json` followed by one line feed.
void WriteJson(Response& w, int status, std::string_view json);

}  // namespace tunnelsmith::web
