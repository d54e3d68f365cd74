// Plain HTTP/1.0 and 1.1 over TCP: a listening socket, one thread per client connection, the
// requests of a connection served one after another (keep-alive, pipelining), each decided by a
// Mux. The server owns the framing: it writes Content-Length, Date and Connection itself and
// leaves bodies out of HEAD replies.
//
// Limits that keep one client from exhausting the server: a request header larger than
// `max_header_bytes` gets 431; a connection that sends no complete request header within
// `header_timeout` (also while idle between requests) is closed; a body larger than its route's
// limit gets 413. Handlers and replies are never timed out: a registration may run for minutes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/web/routing.h"

namespace tunnelsmith::web {

struct HttpLimits {
  size_t max_header_bytes = 1 << 20;
  std::chrono::milliseconds header_timeout = std::chrono::seconds(60);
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

  // Accepts connections and serves each on its own thread until Close() or a failure of the
  // listening socket, which is returned. Broken pipes on client sockets are reported as write
  // errors, not signals: SIGPIPE is ignored from here on.
  base::Status Serve(std::shared_ptr<const Mux> mux, HttpLimits limits);

  // Makes Serve return; safe from any thread.
  void Close();

 private:
  struct Connections;
  HttpListener(int fd, uint16_t port, std::string address);

  int fd_;
  uint16_t port_;
  std::string address_;
  std::shared_ptr<Connections> connections_;
};

}  // namespace tunnelsmith::web
