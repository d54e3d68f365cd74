// A deliberately plain HTTP/1.x client for tests: it sends the bytes it is given and reads
// replies byte-exactly, so tests see what the server put on the wire.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tunnelsmith::testing {

struct HttpReply {
  std::string status_line;  // "HTTP/1.1 200 OK"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;

  // The first value of a header (name compared without regard to case), "" when absent.
  std::string Header(const std::string& name) const;
  bool Has(const std::string& name) const;
};

// One TCP connection to 127.0.0.1:port, from the loopback address `source` when one is given
// (any 127.x.y.z, so that a test can stand for several clients).
class HttpConnection {
 public:
  explicit HttpConnection(uint16_t port, const std::string& source = "");
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void Send(const std::string& bytes);
  // Reads one reply; `head_request` says the reply carries no body whatever its headers say.
  // Throws when the connection ends before a whole reply arrived.
  HttpReply Read(bool head_request = false);
  // Whether the server closed the connection (reads until end of stream, any bytes discarded).
  bool Closed();

 private:
  bool Fill();  // reads more bytes into buffer_; false at end of stream
  int fd_;
  std::string buffer_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (for a child server to listen on).
uint16_t FreePort();

// A TCP connection to 127.0.0.1:port: its descriptor, or -1 when nothing accepts it.
int ConnectLoopback(uint16_t port);

// Waits until something accepts connections on 127.0.0.1:port; throws after 30 s.
void WaitForListening(uint16_t port);

// Sends one request on a fresh connection and reads its reply.
HttpReply Fetch(uint16_t port, const std::string& request, bool head_request = false);

// "GET /path HTTP/1.1\r\nHost: t\r\n" + extra header lines + "\r\n".
std::string Get(const std::string& target, const std::string& extra_headers = "",
                const std::string& method = "GET");

}  // namespace tunnelsmith::testing
