// The only place that parses HTTP: Boost.Beast reads request headers and bodies through a small
// blocking socket stream with a deadline; replies are framed here by hand.
#include "internal/web/http_server.h"
#include "internal/base/strings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/log/logger.h"
#include "internal/web/static_file.h"

namespace tunnelsmith::web {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// A connected socket as Beast's SyncReadStream: blocking reads that give up with
// beast::error::timeout once a deadline, when one is set, has passed.
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  void SetDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  template <typename MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    auto buffer = beast::buffers_front(buffers);
    if (buffer.size() == 0) return 0;
    for (;;) {
      if (deadline_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
        if (left.count() <= 0) {
          ec = beast::error::timeout;
          return 0;
        }
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue;  // the deadline check above ends it
      }
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      ec = beast::error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  template <typename MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  std::optional<Clock::time_point> deadline_;
};

// Holds one reply to the least rate: in every window of `window` from its start, at least
// `least` bytes must go (a reply that ends inside a window is not held to it). A client that lets
// its kernel take a few bytes now and then makes progress, but not at that rate, and is let go at
// the end of the window. With `least` 0, only a whole window without any progress ends the reply.
// The socket does not block while the pace holds it: a send takes what fits, and the pace waits
// for room until the window ends (a blocking sendfile would wait afresh for every piece it sends).
class SendPace {
 public:
  SendPace(int fd, std::chrono::milliseconds window, uint64_t least)
      : fd_(fd),
        window_(window),
        least_(least),
        end_(Clock::now() + window),
        flags_(::fcntl(fd, F_GETFL)) {
    if (flags_ >= 0 && (flags_ & O_NONBLOCK) == 0) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~SendPace() {
    if (flags_ >= 0 && (flags_ & O_NONBLOCK) == 0) ::fcntl(fd_, F_SETFL, flags_);
  }
  SendPace(const SendPace&) = delete;
  SendPace& operator=(const SendPace&) = delete;

  // Before each send: false once a window has ended short of its bytes.
  bool Holds() {
    const auto now = Clock::now();
    if (now < end_) return true;
    if (least_ == 0 || sent_ < least_) return false;
    sent_ = 0;
    end_ = now + window_;
    return true;
  }
  void Sent(size_t n) {
    sent_ += n;
    if (least_ == 0 && n > 0) end_ = Clock::now() + window_;
  }
  // After a send that found no room: waits until there is room or the window ends; false when
  // the reply is to be abandoned.
  bool WaitForRoom() {
    for (;;) {
      if (!Holds()) return false;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now());
      pollfd p{fd_, POLLOUT, 0};
      const int ready =
          ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 1, 1 << 30)));
      if (ready > 0 || (ready < 0 && errno != EINTR)) return true;  // the next send tells
    }
  }

 private:
  int fd_;
  std::chrono::milliseconds window_;
  uint64_t least_;
  Clock::time_point end_;
  uint64_t sent_ = 0;
  int flags_;
};

// Writes all of `data`; false when the peer is gone or, with `pace`, fell below its rate (without
// it, when it took nothing for the socket's SO_SNDTIMEO, after which a blocked send gives up).
bool SendAll(int fd, std::string_view data, bool more = false, SendPace* pace = nullptr) {
  while (!data.empty()) {
    if (pace != nullptr && !pace->Holds()) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (pace != nullptr && (errno == EAGAIN || errno == EWOULDBLOCK) && pace->WaitForRoom()) {
        continue;
      }
      return false;
    }
    if (pace != nullptr) pace->Sent(static_cast<size_t>(n));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Streams `length` bytes of `file` from `offset` without copying them through user space; false
// as SendAll.
bool SendFileRange(int fd, int file, uint64_t offset, uint64_t length, SendPace& pace) {
  auto off = static_cast<off_t>(offset);
  while (length > 0) {
    if (!pace.Holds()) return false;
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(length, 1 << 30));
    ssize_t n = ::sendfile(fd, file, &off, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && pace.WaitForRoom()) continue;
    if (n <= 0) return false;  // the peer is gone, or the file shrank under us
    pace.Sent(static_cast<size_t>(n));
    length -= static_cast<uint64_t>(n);
  }
  return true;
}

std::string HeaderSafe(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// The status line and header of `w` as the reply to a request of `version`.
std::string ReplyHead(int version, bool keep_alive, const Response& w) {
  const bool with_body = StatusAllowsBody(w.status);
  std::string out =
      fmt::format("HTTP/1.{} {} {}\r\n", version == 10 ? 0 : 1, w.status, StatusText(w.status));
  for (const auto& [name, value] : w.header.fields()) {
    if (base::EqualFoldAscii(name, "Content-Length") || base::EqualFoldAscii(name, "Connection") ||
        base::EqualFoldAscii(name, "Date") || base::EqualFoldAscii(name, "Transfer-Encoding")) {
      continue;  // framing is ours
    }
    out += HeaderSafe(name) + ": " + HeaderSafe(value) + "\r\n";
  }
  if (with_body) out += fmt::format("Content-Length: {}\r\n", w.BodySize());
  out += "Date: " + FormatHttpDate(std::time(nullptr)) + "\r\n";
  if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
  if (version != 10 && !keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// Writes `w` as the reply to a request with `method` and `version`. Returns false when the
// connection broke or stalled while writing.
bool WriteResponse(int fd, std::string_view method, int version, bool keep_alive, const Response& w,
                   const HttpLimits& limits) {
  SendPace pace(fd, limits.send_timeout,
                limits.send_min_rate * static_cast<uint64_t>(limits.send_timeout.count()) / 1000);
  std::string out = ReplyHead(version, keep_alive, w);
  if (!StatusAllowsBody(w.status) || method == "HEAD") return SendAll(fd, out, false, &pace);
  if (!w.file) {
    out += w.body;
    return SendAll(fd, out, false, &pace);
  }
  for (const FileBody::Part& part : w.file->parts) {
    out += part.head;
    if (!SendAll(fd, out, /*more=*/true, &pace)) return false;
    out.clear();
    if (!SendFileRange(fd, w.file->file->fd(), part.offset, part.length, pace)) return false;
  }
  return SendAll(fd, out + w.file->tail, false, &pace);
}

// Closes a connection that may still have unread input: stop writing, let the peer take in our
// reply, and drop what it still sends for a short while, so that the close does not turn into
// a reset that destroys the reply in flight.
void LingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  SocketStream stream(fd);
  stream.SetDeadline(Clock::now() + std::chrono::seconds(2));
  char sink[16384];
  beast::error_code ec;
  for (size_t total = 0; total < (4u << 20) && !ec;) {
    total += stream.read_some(boost::asio::buffer(sink), ec);
  }
}

// The reply for requests that never reach a handler.
Response PlainReply(std::string_view message, int status) {
  Response w;
  Error(w, message, status);
  return w;
}

// The client's address without its port: "192.0.2.7", "[2001:db8::1]" (IPv4-mapped IPv6
// addresses as IPv4); connections are counted per such address.
std::string HostOf(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return text;
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      ::inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], text, sizeof text);
      return text;
    }
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    std::string zone;
    char name[IF_NAMESIZE] = {};
    if (in6.sin6_scope_id != 0 && ::if_indextoname(in6.sin6_scope_id, name) != nullptr) {
      zone = std::string("%") + name;
    }
    return fmt::format("[{}{}]", text, zone);
  }
  return "";
}

std::string FormatAddress(const sockaddr_storage& addr) {
  if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) return "";
  const uint16_t port = addr.ss_family == AF_INET
                            ? reinterpret_cast<const sockaddr_in&>(addr).sin_port
                            : reinterpret_cast<const sockaddr_in6&>(addr).sin6_port;
  return fmt::format("{}:{}", HostOf(addr), ntohs(port));
}

// The open connections of a listener: counted per client address for the caps, and known so
// that a closing or draining listener can end them and wait for their threads.
class ConnectionTable {
 public:
  enum class Added { kOk, kOverCap, kStopped };

  // Takes in a new connection from `client`, unless the listener stops or a cap is reached.
  Added Add(int fd, const std::string& client, const HttpLimits& limits) {
    std::lock_guard lock(mu_);
    if (closed_ || draining_) return Added::kStopped;
    if (limits.max_connections > 0 && open_.size() >= limits.max_connections) {
      return Added::kOverCap;
    }
    auto from = per_client_.find(client);
    const size_t mine = from == per_client_.end() ? 0 : from->second;
    if (limits.max_connections_per_client > 0 && mine >= limits.max_connections_per_client &&
        mine - ClosedByPeer(client) >= limits.max_connections_per_client) {
      return Added::kOverCap;
    }
    open_[fd] = Open{client, /*busy=*/false};
    ++per_client_[client];
    return Added::kOk;
  }

  // The connection waits for its next request; false when the listener stops (end it).
  bool Idle(int fd) {
    std::lock_guard lock(mu_);
    open_[fd].busy = false;
    return !closed_ && !draining_;
  }

  // A request has arrived on the connection; false when the listener drains (it is not served).
  bool Busy(int fd) {
    std::lock_guard lock(mu_);
    open_[fd].busy = true;
    return !closed_ && !draining_;
  }

  bool Draining() {
    std::lock_guard lock(mu_);
    return draining_;
  }

  // Closes the connection's socket (under the lock, so that no shutdown meets a reused number)
  // and forgets it.
  void Remove(int fd) {
    std::lock_guard lock(mu_);
    ::close(fd);
    auto it = open_.find(fd);
    if (it == open_.end()) return;
    auto from = per_client_.find(it->second.client);
    if (from != per_client_.end() && --from->second == 0) per_client_.erase(from);
    open_.erase(it);
    empty_.notify_all();
  }

  // Ends every connection at once; requests in progress run on but cannot reply.
  void Close(int listen_fd) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    ::shutdown(listen_fd, SHUT_RDWR);  // wakes a blocked accept
    for (const auto& [fd, open] : open_) ::shutdown(fd, SHUT_RDWR);
  }

  // Ends the connections that wait for a request; the others end after their current reply.
  void Drain(int listen_fd) {
    std::lock_guard lock(mu_);
    if (closed_ || draining_) return;
    draining_ = true;
    ::shutdown(listen_fd, SHUT_RDWR);
    for (const auto& [fd, open] : open_) {
      if (!open.busy) ::shutdown(fd, SHUT_RDWR);
    }
  }

  // Whether the listener stops; then `drained` says whether it waits for its connections.
  bool Stopped(bool& drained) {
    std::lock_guard lock(mu_);
    drained = draining_ && !closed_;
    return closed_ || draining_;
  }

  void WaitUntilEmpty() {
    std::unique_lock lock(mu_);
    empty_.wait(lock, [&] { return open_.empty(); });
  }

 private:
  struct Open {
    std::string client;
    bool busy = false;  // a request is being served
  };

  // How many connections of `client` it has closed (or half-closed) already, although their
  // threads have not yet got round to ending them: a client that makes one short connection after
  // another must not run into its cap while the server is slow to notice. Needs mu_.
  size_t ClosedByPeer(const std::string& client) const {
    std::vector<pollfd> mine;
    for (const auto& [fd, open] : open_) {
      if (open.client == client) mine.push_back({fd, POLLRDHUP, 0});
    }
    if (::poll(mine.data(), mine.size(), 0) <= 0) return 0;
    return static_cast<size_t>(std::count_if(mine.begin(), mine.end(), [](const pollfd& p) {
      return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }));
  }

  std::mutex mu_;
  std::condition_variable empty_;
  std::map<int, Open> open_;                  // guarded by mu_
  std::map<std::string, size_t> per_client_;  // guarded by mu_
  bool closed_ = false;                       // guarded by mu_
  bool draining_ = false;                     // guarded by mu_
};

// Connections over the caps: each is told 503 at once and closed a moment later, once it has
// had the chance to take the reply in, all on one thread, so that turning clients away costs
// neither a thread each nor a wait in the accepting loop.
class Rejecter {
 public:
  ~Rejecter() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mu_);
        stop_ = true;
      }
      Wake();
      thread_.join();
    }
    for (const Pending& p : pending_) ::close(p.fd);
    if (wake_ >= 0) ::close(wake_);
  }

  // Answers and takes over `fd`.
  void Refuse(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const Response w = PlainReply("Too many connections", 503);
    const std::string reply = ReplyHead(11, /*keep_alive=*/false, w) + w.body;
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    {
      std::lock_guard lock(mu_);
      // Beyond this many waiting at once the reply may be cut short by the close: so be it.
      if (pending_.size() >= 256 || !Started()) {
        ::close(fd);
        return;
      }
      pending_.push_back({fd, Clock::now() + std::chrono::seconds(1)});
    }
    Wake();
  }

 private:
  struct Pending {
    int fd;
    Clock::time_point until;
  };

  // Starts the thread on first use; false when it cannot run. Needs mu_.
  bool Started() {
    if (thread_.joinable()) return true;
    if (wake_ < 0) wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return false;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  void Wake() {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // Reads and drops what the refused clients still send until each has closed or its moment
  // has passed, then closes it: closing with unread input would reset the connection and could
  // destroy the reply on its way.
  void Run() {
    std::vector<pollfd> polled;
    for (;;) {
      polled.assign(1, pollfd{wake_, POLLIN, 0});
      auto next = Clock::now() + std::chrono::seconds(1);
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        for (const Pending& p : pending_) {
          polled.push_back({p.fd, POLLIN, 0});
          next = std::min(next, p.until);
        }
      }
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
      ::poll(polled.data(), polled.size(), static_cast<int>(std::max<int64_t>(wait.count(), 0)));
      uint64_t count;
      (void)!::read(wake_, &count, sizeof count);

      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      std::erase_if(pending_, [&](const Pending& p) {
        char sink[4096];
        ssize_t n = 0;
        for (int reads = 0; reads < 16; ++reads) {
          n = ::recv(p.fd, sink, sizeof sink, 0);
          if (n <= 0) break;
        }
        const bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
        if (!gone && now < p.until) return false;
        ::close(p.fd);
        return true;
      });
    }
  }

  std::mutex mu_;
  std::vector<Pending> pending_;  // guarded by mu_
  bool stop_ = false;             // guarded by mu_
  int wake_ = -1;
  std::thread thread_;
};

class Connection {
 public:
  Connection(int fd, std::string remote, std::shared_ptr<const Mux> mux, HttpLimits limits,
             ConnectionTable* table, HttpStats* stats)
      : fd_(fd),
        remote_(std::move(remote)),
        mux_(std::move(mux)),
        limits_(limits),
        table_(table),
        stats_(stats),
        stream_(fd) {}

  void Run() {
    try {
      while (ServeOne()) {
      }
    } catch (const std::exception& e) {
      // Nothing may escape a connection thread: that would end the whole process.
      log::Printf("http: panic serving {}: {}", remote_, e.what());
    }
  }

 private:
  // Serves one request; false when the connection is to be closed.
  bool ServeOne() {
    route_ = {};
    if (!table_->Idle(fd_)) return false;
    // A connection waiting for its next request holds no buffer: one that carried a header of
    // nearly a mebibyte would otherwise keep it for as long as the client stays.
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    http::request_parser<http::empty_body> head;
    switch (ReadHead(head)) {
      case HeadRead::kOk:
        break;
      case HeadRead::kGone:
        return false;
      case HeadRead::kTooLarge:
        return Refuse(11, "431 Request Header Fields Too Large", 431);
      case HeadRead::kOtherVersion:
        return Refuse(11, "505 HTTP Version Not Supported", 505);
      case HeadRead::kMalformed:
        return Refuse(11, "400 Bad Request", 400);
    }
    Request r = RequestOf(head.get());
    // A request that comes in once the server stops is new work: it is not taken on.
    if (!table_->Busy(fd_)) return Refuse(r.version, "Server is shutting down", 503);
    bool keep_alive = head.keep_alive();
    std::optional<Target> target = ParseTarget(r.method, r.target);
    if (!target) return Refuse(r.version, "400 Bad Request", 400);
    r.path = std::move(target->path);
    r.query = std::move(target->query);

    Response w;
    if (r.method == "OPTIONS" && r.target == "*") {  // about the server itself: nothing to say
      return DiscardBody(head, r) == BodyRead::kOk && Reply(r, w, keep_alive);
    }
    const Mux::Decision d = mux_->Find(r);
    const Mux::Route* route = d.redirect.empty() ? d.route : nullptr;
    route_ = route ? std::string_view(route->pattern) : std::string_view();
    if (route && route->admit && !Admit(*route, w, r)) {
      // Refused on its header: a body still on its way is never read, so nothing can follow.
      if (head.is_done()) return Reply(r, w, keep_alive);
      return Refuse(r, w);
    }
    switch (route && route->body_limit ? ReadBody(head, r, *route->body_limit)
                                       : DiscardBody(head, r)) {
      case BodyRead::kOk:
        break;
      case BodyRead::kTooLarge:
        return Refuse(r.version, "Request body too large", 413);
      case BodyRead::kBroken:
        return false;
    }
    if (!d.redirect.empty()) {
      Redirect(w, r, d.redirect, 301);
    } else if (route == nullptr) {
      Error(w, "404 page not found", 404);
    } else if (!Handle(*route, w, r)) {
      keep_alive = false;
    }
    return Reply(r, w, keep_alive);
  }

  enum class HeadRead { kOk, kGone, kTooLarge, kOtherVersion, kMalformed };

  // Reads one request header, waiting at most the header time-out for it.
  HeadRead ReadHead(http::request_parser<http::empty_body>& head) {
    head.header_limit(static_cast<uint32_t>(limits_.max_header_bytes));
    // Bodies are limited per route once the route is known.
    head.body_limit(std::numeric_limits<uint64_t>::max());
    beast::error_code ec;
    stream_.SetDeadline(Clock::now() + limits_.header_timeout);
    try {
      http::read_header(stream_, buffer_, head, ec);
    } catch (const std::length_error&) {
      // Beast keeps field sizes in 16 bits: one field of 64 KiB or more is refused outright.
      ec = http::error::header_limit;
    }
    stream_.SetDeadline(std::nullopt);
    if (!ec) return HeadRead::kOk;
    if (ec == http::error::header_limit) return HeadRead::kTooLarge;
    // A peer that closed, broke off or took too long is simply let go.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec == beast::error::timeout || ec == boost::asio::error::eof ||
        ec.category() == boost::system::system_category()) {
      return HeadRead::kGone;
    }
    if (ec == http::error::bad_version && AsksForOtherVersion()) return HeadRead::kOtherVersion;
    return HeadRead::kMalformed;
  }

  Request RequestOf(const http::request_header<>& h) const {
    Request r;
    r.version = h.version() == 10 ? 10 : 11;
    r.method = std::string(h.method_string());
    r.target = std::string(h.target());
    r.remote_addr = remote_;
    for (const auto& field : h) {
      r.header.Add(std::string(field.name_string()), std::string(field.value()));
    }
    return r;
  }

  // Asks the route whether it takes the request; a failure counts as a refusal with 500.
  bool Admit(const Mux::Route& route, Response& w, const Request& r) {
    try {
      return route.admit(w, r);
    } catch (const std::exception& e) {
      log::Printf("http: panic serving {}: {}", remote_, e.what());
      w = PlainReply("500 Internal Server Error", 500);
      return false;
    }
  }

  // Runs the route's handler; false when it failed so badly that the connection should end.
  bool Handle(const Mux::Route& route, Response& w, const Request& r) {
    try {
      route.handler(w, r);
      return true;
    } catch (const std::exception& e) {
      log::Printf("http: panic serving {}: {}", remote_, e.what());
      w = PlainReply("500 Internal Server Error", 500);
      return false;
    }
  }

  // Whether the request line that the parser refused is well formed but names a version other
  // than 1.0 and 1.1 ("HTTP/2.0").
  bool AsksForOtherVersion() const {
    std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    std::string_view line = data.substr(0, data.find("\r\n"));
    return line.size() >= 9 && line.substr(line.size() - 9, 6) == " HTTP/" &&
           std::isdigit(static_cast<unsigned char>(line[line.size() - 3])) &&
           line[line.size() - 2] == '.' && std::isdigit(static_cast<unsigned char>(line.back()));
  }

  // Once the server stops, the reply in progress is the connection's last.
  bool Reply(const Request& r, const Response& w, bool keep_alive) {
    keep_alive = keep_alive && !table_->Draining();
    bool sent = WriteResponse(fd_, r.method, r.version, keep_alive, w, limits_);
    Count(w.status);
    if (w.after_sent) w.after_sent();
    return sent && keep_alive;
  }

  void Count(int status) {
    if (stats_ != nullptr && stats_->replied) stats_->replied(route_, status);
  }

  // Answers a request whose rest cannot be read, then closes.
  bool Refuse(int version, std::string_view message, int status) {
    Request r;
    r.version = version;
    return Refuse(r, PlainReply(message, status));
  }
  bool Refuse(const Request& r, const Response& w) {
    WriteResponse(fd_, r.method, r.version, /*keep_alive=*/false, w, limits_);
    Count(w.status);
    LingeringClose(fd_);
    return false;
  }

  // A client that waits for leave to send its body gets it once the body is wanted.
  void ContinueIfExpected(const Request& r) {
    if (r.version == 11 && base::EqualFoldAscii(r.header.Get("Expect"), "100-continue")) {
      SendAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n");
    }
  }

  enum class BodyRead { kOk, kTooLarge, kBroken };

  // Reads the whole body into the request, within the body time-out.
  BodyRead ReadBody(http::request_parser<http::empty_body>& head, Request& r, uint64_t limit) {
    if (head.is_done()) return BodyRead::kOk;
    if (auto length = head.content_length(); length && *length > limit) return BodyRead::kTooLarge;
    ContinueIfExpected(r);
    http::request_parser<http::string_body> parser(std::move(head));
    parser.body_limit(limit);
    beast::error_code ec;
    stream_.SetDeadline(Clock::now() + limits_.body_timeout);
    http::read(stream_, buffer_, parser, ec);
    stream_.SetDeadline(std::nullopt);
    if (ec == http::error::body_limit) return BodyRead::kTooLarge;
    if (ec) return BodyRead::kBroken;
    r.body = std::move(parser.get().body());
    return BodyRead::kOk;
  }

  // Reads a body nobody wants, a piece at a time, so the next request can follow; it too must
  // arrive within the body time-out.
  BodyRead DiscardBody(http::request_parser<http::empty_body>& head, const Request& r) {
    if (head.is_done()) return BodyRead::kOk;
    ContinueIfExpected(r);
    http::request_parser<http::buffer_body> parser(std::move(head));
    char sink[16384];
    stream_.SetDeadline(Clock::now() + limits_.body_timeout);
    BodyRead result = BodyRead::kOk;
    while (!parser.is_done()) {
      parser.get().body().data = sink;
      parser.get().body().size = sizeof sink;
      beast::error_code ec;
      http::read(stream_, buffer_, parser, ec);
      if (ec && ec != http::error::need_buffer) {
        result = BodyRead::kBroken;
        break;
      }
    }
    stream_.SetDeadline(std::nullopt);
    return result;
  }

  int fd_;
  std::string remote_;
  std::shared_ptr<const Mux> mux_;
  std::string_view route_;  // the pattern of the route of the request in progress, in mux_
  HttpLimits limits_;
  ConnectionTable* table_;
  HttpStats* stats_;  // may be null
  SocketStream stream_;
  beast::flat_buffer buffer_;
};

// The stack of a connection's thread. A thread waiting for its next request holds only the stack
// pages it has touched, so the size bounds the address space reserved per connection (8 MiB by
// default: 8 GiB for 1024 connections, which strict overcommit counts in full and transparent
// huge pages may fill), not its resident memory. A registration runs a whole deployment on this
// thread and touches about 80 KiB of it; with the deepest Traefik file the YAML reader takes in,
// reading and rewriting that file needs up to 256 KiB (512 KiB in a debug build). A mebibyte
// leaves room above both, and no huge page fits in it. The sanitizers enlarge every frame several
// times over, so their builds keep the default.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kConnectionStack = 0;
#else
constexpr size_t kConnectionStack = size_t{1} << 20;
#endif

void* RunDetached(void* work) {
  std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(work));
  (*run)();
  return nullptr;
}

// Runs `work` on a new detached thread with the connection stack; the error number when no
// thread can be started, else 0.
int StartDetached(std::function<void()> work) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return rc;
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (kConnectionStack > 0) ::pthread_attr_setstacksize(&attr, kConnectionStack);
  auto run = std::make_unique<std::function<void()>>(std::move(work));
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attr, &RunDetached, run.get());
  ::pthread_attr_destroy(&attr);
  if (rc == 0) run.release();  // the thread owns it now
  return rc;
}

void TuneConnection(int fd, const HttpLimits& limits) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Probes find peers that vanished while a long registration was running.
  int idle = 15;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  // A send that makes no progress for this long gives up: a client that stops reading its
  // download loses the connection instead of holding a thread forever.
  const auto ms = limits.send_timeout.count();
  timeval send_timeout{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
}

}  // namespace

struct HttpListener::Connections : ConnectionTable {};

HttpListener::HttpListener(int fd, uint16_t port, std::string address)
    : fd_(fd),
      port_(port),
      address_(std::move(address)),
      connections_(std::make_shared<Connections>()) {}

HttpListener::~HttpListener() {
  Close();
  connections_->WaitUntilEmpty();
  ::close(fd_);
}

void HttpListener::Close() { connections_->Close(fd_); }

void HttpListener::Drain() { connections_->Drain(fd_); }

base::Result<std::unique_ptr<HttpListener>> HttpListener::Listen(const std::string& host,
                                                                 int64_t port) {
  const std::string address = fmt::format("{}:{}", host, port);
  auto fail = [&](base::Error cause) {
    return base::Fail(base::Wrap("listen tcp " + address, cause));
  };
  if (port < 0 || port > 65535) return fail(base::Error("invalid port"));

  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  bool dual_stack = false;
  if (name.empty()) {
    // Every interface: IPv6 with IPv4 mapped in, or plain IPv4 where the host has no IPv6.
    int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
      ::close(probe);
      auto& in6 = reinterpret_cast<sockaddr_in6&>(addr);
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_any;
      in6.sin6_port = htons(static_cast<uint16_t>(port));
      addr_len = sizeof in6;
      dual_stack = true;
    } else {
      auto& in = reinterpret_cast<sockaddr_in&>(addr);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_ANY);
      in.sin_port = htons(static_cast<uint16_t>(port));
      addr_len = sizeof in;
    }
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found); rc != 0) {
      std::string reason = rc == EAI_SYSTEM ? base::SystemMessage(errno) : ::gai_strerror(rc);
      base::LowerFirst(reason);
      return fail(base::Error("lookup " + name + ": " + reason));
    }
    const addrinfo* pick = found;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET) {
        pick = a;
        break;
      }
    }
    std::memcpy(&addr, pick->ai_addr, pick->ai_addrlen);
    addr_len = pick->ai_addrlen;
    ::freeaddrinfo(found);
  }

  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(base::SystemError("socket", errno));
  int on = 1;
  int off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (dual_stack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0) {
    int err = errno;
    ::close(fd);
    return fail(base::SystemError("bind", err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return fail(base::SystemError("listen", err));
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  uint16_t bound_port = bound.ss_family == AF_INET6
                            ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                            : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
  return std::unique_ptr<HttpListener>(new HttpListener(fd, bound_port, address));
}

base::Status HttpListener::Serve(std::shared_ptr<const Mux> mux, HttpLimits limits,
                                 HttpStats* stats) {
  // Writing to a client that has gone must fail the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  Rejecter rejecter;
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (bool drained = false; connections_->Stopped(drained)) {
        if (drained) connections_->WaitUntilEmpty();
        return {};
      }
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory for now: wait for connections to finish.
        backoff = std::min<std::chrono::milliseconds>(
            std::max<std::chrono::milliseconds>(backoff * 2, std::chrono::milliseconds(5)),
            std::chrono::seconds(1));
        log::Printf("http: accept error: {}; retrying in {}ms", base::SystemMessage(err),
                    backoff.count());
        std::this_thread::sleep_for(backoff);
        continue;
      }
      return base::Fail(base::Wrap("accept tcp " + address_, base::SystemError("accept", err)));
    }
    backoff = std::chrono::milliseconds(0);
    TuneConnection(fd, limits);
    switch (connections_->Add(fd, HostOf(peer), limits)) {
      case ConnectionTable::Added::kOk:
        break;
      case ConnectionTable::Added::kOverCap:
        if (stats != nullptr) ++stats->refused;
        rejecter.Refuse(fd);
        continue;
      case ConnectionTable::Added::kStopped:
        ::close(fd);
        continue;  // the next accept fails and ends the loop
    }
    if (stats != nullptr) ++stats->open;
    auto serve = [fd, remote = FormatAddress(peer), mux, limits, conns = connections_, stats] {
      Connection(fd, remote, mux, limits, conns.get(), stats).Run();
      if (stats != nullptr) --stats->open;
      conns->Remove(fd);
    };
    if (int rc = StartDetached(std::move(serve)); rc != 0) {
      log::Printf("http: cannot serve {}: {}", FormatAddress(peer), std::strerror(rc));
      if (stats != nullptr) --stats->open;
      connections_->Remove(fd);
    }
  }
}

}  // namespace tunnelsmith::web
