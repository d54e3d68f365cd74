// Plain HTTP/1.0 and 1.1 over TCP: a listening socket, one thread per client connection, the
// requests of a connection served one after another (keep-alive, pipelining), each decided by a
// Mux. The server owns the framing: it writes Content-Length, Date and Connection itself and
// leaves bodies out of HEAD replies.
//
// Limits that keep clients from exhausting the server: a request header larger than
// `max_header_bytes` gets 431; a connection that sends no complete request header within
// `header_timeout` (also while idle between requests), or no complete body within
// `body_timeout`, is closed; a body larger than its route's limit gets 413; a reply that is taken
// at less than `send_min_rate` over a window of `send_timeout` (or, with no rate, that makes no
// progress for `send_timeout`) is abandoned; connections beyond `max_connections`, or beyond
// `max_connections_per_client` from one address, are answered 503 and closed at once. Handlers
// are never timed out: a registration may run for minutes.
#pragma once

#include <chrono>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/web/routing.h"

namespace tunnelsmith::web {

struct HttpLimits {
  size_t max_header_bytes = 1 << 20;
  // For a whole request header, and for the wait for the next one on a kept-alive connection.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(60);
  // For a whole request body, from the end of its header.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
  // For any progress while a reply is being sent, and the window over which its rate is held.
  std::chrono::milliseconds send_timeout = std::chrono::seconds(60);
  // The least bytes per second a reply must be taken at, on average over each window of
  // `send_timeout` (the last one of a reply aside); 0: any progress will do.
  uint64_t send_min_rate = 16 << 10;
  // Open connections, in all and from one client address; 0: no cap.
  size_t max_connections = 1024;
  size_t max_connections_per_client = 64;
};

// What a listener counts, for the server's metrics; any member may be read at any time.
struct HttpStats {
  std::atomic<int64_t> open{0};      // connections open now
  std::atomic<uint64_t> refused{0};  // connections refused at max_connections or the client cap
  // Called on the connection's thread for every reply written, with the pattern of the route that
  // took the request ("" for none). Must not throw.
  std::function<void(std::string_view route, int status)> replied{};
};

class HttpListener {
 public:
  // Listens on TCP `host`:`port`. An empty host listens on every interface (IPv6 and IPv4 when
  // the host has IPv6); a name is resolved; an IPv6 address comes in brackets. Port 0 takes any
  // free port. Errors read "listen tcp HOST:PORT: bind: address already in use" and the like.
  static base::Result<std::unique_ptr<HttpListener>> Listen(const std::string& host, int64_t port);

  // Closes the listening socket and every open connection, then waits until all connection
  // threads are done (handlers in progress run to their end).
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // The port actually bound.
  uint16_t port() const { return port_; }

  // Accepts connections and serves each on its own thread until Close(), Drain() or a failure
  // of the listening socket, which is returned. Broken pipes on client sockets are reported as
  // write errors, not signals: SIGPIPE is ignored from here on. `stats`, when given, is kept up
  // to date and must outlive the listener.
  base::Status Serve(std::shared_ptr<const Mux> mux, HttpLimits limits,
                     HttpStats* stats = nullptr);

  // Makes Serve return at once, ending every connection; safe from any thread.
  void Close();

  // An orderly stop, safe from any thread: no connection is accepted any more, connections that
  // wait for a request are closed, a request that arrives is answered 503, and the requests in
  // progress run to their end and get their reply (with "Connection: close"). Serve returns once
  // the last connection has ended.
  void Drain();

 private:
  struct Connections;
  HttpListener(int fd, uint16_t port, std::string address);

  int fd_;
  uint16_t port_;
  std::string address_;
  std::shared_ptr<Connections> connections_;
};

}  // namespace tunnelsmith::web
