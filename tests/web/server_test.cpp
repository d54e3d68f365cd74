// The server on a real socket on 127.0.0.1: routing, reply forms, the download with its
// conditional and range rules, framing and the limits.
#include "internal/web/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "internal/log/logger.h"
#include "internal/web/landing.h"
#include "internal/web/static_file.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/web/web_testing.h"

namespace tunnelsmith::web {
namespace {

using testing::Fetch;
using testing::Get;
using testing::HttpConnection;
using testing::HttpReply;
using testing::TestServer;

std::string FileContent(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

constexpr const char* kToken = "s3cret";

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : content_(FileContent(5000)), binary_(dir_.Write("tunnelsmith", content_)) {
    // A fixed modification time, so Last-Modified is known.
    timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    ::utimensat(AT_FDCWD, binary_.c_str(), times, 0);
    server_ = std::make_unique<TestServer>(binary_, web::HttpLimits{}, kToken);
  }
  uint16_t port() const { return server_->port(); }
  HttpReply Request(const std::string& request, bool head = false) {
    return Fetch(port(), request, head);
  }

  testing::TempDir dir_;
  std::string content_;
  std::string binary_;
  std::unique_ptr<TestServer> server_;
  const std::string last_modified_ = "Tue, 14 Nov 2023 22:13:20 GMT";
};

void ExpectPlainError(const HttpReply& r, int status, const std::string& body) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body, body);
}

TEST_F(ServerTest, LandingPageForTheRootWhateverMethodOrQuery) {
  for (const std::string& request : {Get("/"), Get("/?x=1"), Get("/", "", "POST")}) {
    HttpReply r = Request(request);
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, kLandingPage);
    EXPECT_TRUE(r.Has("Date"));
  }
  HttpReply head = Request(Get("/", "", "HEAD"), /*head=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(kLandingPage.size()));
}

TEST_F(ServerTest, UnknownPathsFallToTheIndexAnd404) {
  for (const char* path : {"/index.html", "/download/", "/api/services/", "/api%2Fstats", "/x"}) {
    SCOPED_TRACE(path);
    ExpectPlainError(Request(Get(path)), 404, "404 page not found\n");
  }
}

TEST_F(ServerTest, UncleanPathsRedirectPermanentlyKeepingTheQuery) {
  HttpReply r = Request(Get("/api//services"));
  EXPECT_EQ(r.status_line, "HTTP/1.1 301 Moved Permanently");
  EXPECT_EQ(r.Header("Location"), "/api/services");
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, "<a href=\"/api/services\">Moved Permanently</a>.\n\n");

  r = Request(Get("/download/../api/stats?x=1"));
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), "/api/stats?x=1");

  r = Request(Get("//api/register", "Content-Length: 2\r\n", "POST") + "{}");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), "/api/register");
  EXPECT_FALSE(r.Has("Content-Type"));
  EXPECT_EQ(r.body, "");
}

TEST_F(ServerTest, DownloadRedirectsHomeForEveryMethod) {
  HttpReply get = Request(Get("/download"));
  EXPECT_EQ(get.status_line, "HTTP/1.1 302 Found");
  EXPECT_EQ(get.Header("Location"), "/");
  EXPECT_EQ(get.body, "<a href=\"/\">Found</a>.\n\n");

  HttpConnection c(port());
  c.Send(Get("/download", "", "HEAD") + Get("/download", "", "DELETE"));
  HttpReply head = c.Read(/*head_request=*/true);
  EXPECT_EQ(head.status, 302);
  EXPECT_EQ(head.Header("Location"), "/");
  EXPECT_EQ(head.Header("Content-Type"), get.Header("Content-Type"));
  EXPECT_EQ(head.Header("Content-Length"), get.Header("Content-Length"));
  HttpReply del = c.Read();  // proves the HEAD reply carried no body
  EXPECT_EQ(del.status, 302);
  EXPECT_EQ(del.body, "");
}

TEST_F(ServerTest, DownloadSendsTheFileAndLogsTheClient) {
  HttpConnection c(port());
  c.Send(Get("/download/tunnelsmith") + Get("/"));
  HttpReply r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=tunnelsmith");
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.Header("Last-Modified"), last_modified_);
  EXPECT_EQ(r.Header("Content-Length"), "5000");
  EXPECT_EQ(r.body, content_);
  c.Read();  // the next reply on the connection comes after the log line of the first
  EXPECT_THAT(server_->Log(),
              ::testing::MatchesRegex("Binary downloaded by 127\\.0\\.0\\.1:[0-9]+\n"));
}

TEST_F(ServerTest, SingleRangeThenNotModified) {
  HttpReply r = Request(Get("/download/tunnelsmith", "Range: bytes=0-99\r\n"));
  EXPECT_EQ(r.status_line, "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(r.Header("Content-Range"), "bytes 0-99/5000");
  EXPECT_EQ(r.Header("Content-Length"), "100");
  EXPECT_EQ(r.body, content_.substr(0, 100));

  r = Request(Get("/download/tunnelsmith",
                  "Range: bytes=0-99\r\nIf-Modified-Since: " + r.Header("Last-Modified") + "\r\n"));
  EXPECT_EQ(r.status_line, "HTTP/1.1 304 Not Modified");
  EXPECT_FALSE(r.Has("Content-Type"));
  EXPECT_FALSE(r.Has("Content-Length"));
  EXPECT_EQ(r.Header("Last-Modified"), last_modified_);
}

TEST_F(ServerTest, SeveralRangesAsMultipart) {
  HttpReply r = Request(Get("/download/tunnelsmith", "Range: bytes=0-9, -5\r\n"));
  EXPECT_EQ(r.status, 206);
  std::string type = r.Header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  std::string b = type.substr(prefix.size());
  EXPECT_EQ(b.size(), 60u);
  EXPECT_EQ(r.body, "--" + b +
                        "\r\nContent-Range: bytes 0-9/5000\r\nContent-Type: "
                        "application/octet-stream\r\n\r\n" +
                        content_.substr(0, 10) + "\r\n--" + b +
                        "\r\nContent-Range: bytes 4995-4999/5000\r\nContent-Type: "
                        "application/octet-stream\r\n\r\n" +
                        content_.substr(4995) + "\r\n--" + b + "--\r\n");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
}

TEST_F(ServerTest, RangeOutcomes) {
  struct Case {
    std::string headers;
    int status;
    std::string content_range;
    std::string body;
  };
  const Case cases[] = {
      // More bytes asked for than the file has: the whole file.
      {"Range: bytes=0-4999,100-199\r\n", 200, "", content_},
      {"Range: bytes=4990-9999\r\n", 206, "bytes 4990-4999/5000", content_.substr(4990)},
      {"Range: bytes=6000-\r\n", 416, "bytes */5000", "invalid range: failed to overlap\n"},
      {"Range: pages=1\r\n", 200, "", content_},  // a unit other than bytes is ignored
      {"Range: bytes=x-1\r\n", 416, "", "invalid range\n"},
      // If-Range that does not match the file voids the Range.
      {"Range: bytes=0-9\r\nIf-Range: Mon, 13 Nov 2023 00:00:00 GMT\r\n", 200, "", content_},
      {"Range: bytes=0-9\r\nIf-Range: \"tag\"\r\n", 200, "", content_},
      {"Range: bytes=0-9\r\nIf-Range: " + last_modified_ + "\r\n", 206, "bytes 0-9/5000",
       content_.substr(0, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    HttpReply r = Request(Get("/download/tunnelsmith", c.headers));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Range"), c.content_range);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size()));
    // The attachment header set before serving survives error replies too.
    EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=tunnelsmith");
    if (c.status == 416) {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(ServerTest, PreconditionFailedHasAnEmptyBodyAndKeepsTheConnection) {
  HttpConnection c(port());
  c.Send(Get("/download/tunnelsmith", "If-Match: \"abc\"\r\n") +
         Get("/download/tunnelsmith", "If-Unmodified-Since: Mon, 13 Nov 2023 00:00:00 GMT\r\n") +
         Get("/download/tunnelsmith", "If-None-Match: *\r\n", "POST") +
         Get("/download/tunnelsmith", "If-None-Match: *\r\n"));
  for (int status : {412, 412, 412, 304}) {
    HttpReply r = c.Read();
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, "");
    if (status == 412) {
      EXPECT_EQ(r.Header("Content-Length"), "0");
    }
  }
}

TEST_F(ServerTest, HeadGetsHeadersWithoutBody) {
  HttpConnection c(port());
  c.Send(Get("/download/tunnelsmith", "", "HEAD") + Get("/api/none"));
  HttpReply head = c.Read(/*head_request=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "5000");
  EXPECT_EQ(head.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(c.Read().status, 404);  // next reply follows at once: no body was sent
}

TEST_F(ServerTest, MissingBinaryIs404WithoutLogLine) {
  std::filesystem::remove(binary_);
  HttpConnection c(port());
  c.Send(Get("/download/tunnelsmith") + Get("/"));
  ExpectPlainError(c.Read(), 404, "Binary not found\n");
  c.Read();
  EXPECT_EQ(server_->Log(), "");
}

TEST(ServerFileTest, OnlyRegularFilesAreServed) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  // Neither a folder (never listed) nor a FIFO (whose open would wait for a writer).
  for (const std::string& path : {dir.path(), dir.File("fifo")}) {
    TestServer server(path);
    HttpReply r = Fetch(server.port(), Get("/download/tunnelsmith"));
    ExpectPlainError(r, 404, "404 page not found\n");
    EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=tunnelsmith");
  }
  TestServer server(dir.Write("empty", ""));
  HttpReply r = Fetch(server.port(), Get("/download/tunnelsmith", "Range: bytes=0-10\r\n"));
  EXPECT_EQ(r.status, 200);  // an empty file is sent whole whatever the Range
  EXPECT_EQ(r.Header("Content-Length"), "0");
}

TEST_F(ServerTest, KeepAliveAndHttp10) {
  HttpConnection c(port());
  c.Send(Get("/x") + Get("/download"));  // pipelined
  EXPECT_EQ(c.Read().status, 404);
  EXPECT_EQ(c.Read().status, 302);
  c.Send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  HttpReply last = c.Read();
  EXPECT_EQ(last.Header("Connection"), "close");
  EXPECT_TRUE(c.Closed());

  HttpConnection old(port());
  old.Send("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /x HTTP/1.0\r\n\r\n");
  HttpReply first = old.Read();
  EXPECT_EQ(first.status_line, "HTTP/1.0 404 Not Found");
  EXPECT_EQ(first.Header("Connection"), "keep-alive");
  EXPECT_EQ(old.Read().status, 404);
  EXPECT_TRUE(old.Closed());  // HTTP/1.0 without keep-alive ends after its reply
}

TEST_F(ServerTest, MalformedRequests) {
  HttpConnection garbage(port());
  garbage.Send("NOT HTTP AT ALL\r\n\r\n");
  ExpectPlainError(garbage.Read(), 400, "400 Bad Request\n");
  EXPECT_TRUE(garbage.Closed());

  ExpectPlainError(Request(Get("/a%zz")), 400, "400 Bad Request\n");
  EXPECT_EQ(Request("GET / HTTP/2.0\r\n\r\n").status, 505);

  HttpReply options = Request("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.Header("Content-Length"), "0");
}

TEST_F(ServerTest, HeaderLargerThanOneMebibyteIs431) {
  HttpConnection c(port());
  c.Send("GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n");
  HttpReply r = c.Read();
  EXPECT_EQ(r.status_line, "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(c.Closed());

  // One field of 64 KiB is too much for the parser: refused the same way, the server stays up.
  HttpConnection field(port());
  field.Send("GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n");
  EXPECT_EQ(field.Read().status, 431);

  // Just under the limit is served.
  std::string big = "GET / HTTP/1.1\r\nHost: t\r\n";
  const std::string line = "X-Field: " + std::string(8000, 'a') + "\r\n";
  while (big.size() + line.size() + 2 <= (1 << 20)) big += line;
  big += "\r\n";
  EXPECT_EQ(Request(big).status, 200);
}

TEST_F(ServerTest, RegisterBodyLargerThanOneMebibyteIs413) {
  const std::string too_big(kMaxRegisterBody + 1, 'x');
  const std::string token = std::string("Authorization: Bearer ") + kToken + "\r\n";
  HttpReply r = Request(Get(
      "/api/register",
      token + "Content-Length: " + std::to_string(too_big.size()) + "\r\nExpect: 100-continue\r\n",
      "POST"));
  ExpectPlainError(r, 413, "Request body too large\n");

  // A chunked body is caught while it is read.
  HttpConnection c(port());
  c.Send(Get("/api/register", token + "Transfer-Encoding: chunked\r\n", "POST") +
         fmt::format("{:x}\r\n", too_big.size()) + too_big + "\r\n0\r\n\r\n");
  ExpectPlainError(c.Read(), 413, "Request body too large\n");
  EXPECT_TRUE(c.Closed());

  // Bodies elsewhere are read and dropped, whatever their size, and the connection goes on.
  HttpConnection other(port());
  other.Send(Get("/", "Content-Length: " + std::to_string(too_big.size()) + "\r\n", "POST") +
             too_big + Get("/download"));
  EXPECT_EQ(other.Read().status, 200);
  EXPECT_EQ(other.Read().status, 302);
}

TEST(ServerLimitsTest, ConnectionWithoutCompleteHeaderIsClosed) {
  testing::TempDir dir;
  TestServer server(dir.Write("bin", "x"), {.header_timeout = std::chrono::milliseconds(200)});
  HttpConnection partial(server.port());
  partial.Send("GET / HTTP/1.1\r\nHost:");
  EXPECT_TRUE(partial.Closed());

  HttpConnection idle(server.port());  // also between requests of a kept-alive connection
  idle.Send(Get("/"));
  EXPECT_EQ(idle.Read().status, 200);
  EXPECT_TRUE(idle.Closed());
}

// A caller without the registration token learns so from its header alone: it is never invited
// to send its body (no "100 Continue"), the reply comes at once, and the connection ends without
// the announced megabyte being waited for.
TEST(ServerAdmissionTest, RegistrationIsRefusedOnItsHeaderBeforeAnyBody) {
  testing::TempDir dir;
  TestServer server(dir.Write("bin", "x"), {}, "s3cret");
  const std::string announced = "Content-Length: 1000000\r\n";
  const std::string unauthorized = "{\"error\":\"unauthorized\",\"success\":false}\n";
  struct Case {
    std::string method;
    std::string headers;
    std::string status_line;
    std::string body;
  } cases[] = {
      {"POST", announced + "Expect: 100-continue\r\n", "HTTP/1.1 401 Unauthorized", unauthorized},
      {"POST", announced, "HTTP/1.1 401 Unauthorized", unauthorized},
      {"POST", announced + "Authorization: Bearer wrong\r\n", "HTTP/1.1 401 Unauthorized",
       unauthorized},
      {"PUT", announced + "Authorization: Bearer s3cret\r\n", "HTTP/1.1 405 Method Not Allowed",
       "Method not allowed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.headers);
    HttpConnection connection(server.port());
    connection.Send(Get("/api/register", c.headers, c.method));
    HttpReply r = connection.Read();
    EXPECT_EQ(r.status_line, c.status_line);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(connection.Closed());
  }

  // With the token the body is asked for and read as before.
  HttpConnection invited(server.port());
  invited.Send(Get("/api/register",
                   "Authorization: Bearer s3cret\r\nContent-Length: 1\r\nExpect: 100-continue\r\n",
                   "POST"));
  EXPECT_EQ(invited.Read().status_line, "HTTP/1.1 100 Continue");
  invited.Send("{");
  ExpectPlainError(invited.Read(), 400, "Invalid request body\n");
}

// A body announced and never sent no longer holds its connection, on any route.
TEST(ServerLimitsTest, BodyThatNeverArrivesIsDroppedAfterTheDeadline) {
  testing::TempDir dir;
  TestServer server(dir.Write("bin", "x"), {.body_timeout = std::chrono::milliseconds(200)},
                    "s3cret");
  const std::string token = "Authorization: Bearer s3cret\r\n";
  for (const std::string& request :
       {Get("/api/register", token + "Content-Length: 100\r\n", "POST") + "{\"service",
        Get("/api/register", token + "Transfer-Encoding: chunked\r\n", "POST") + "20\r\n{",
        Get("/", "Content-Length: 100\r\n", "POST") + "abc",
        Get("/api/stats", "Content-Length: 5\r\n")}) {
    SCOPED_TRACE(request);
    HttpConnection c(server.port());
    c.Send(request);
    EXPECT_TRUE(c.Closed());
  }
}

// A client that asks for the download and never reads it is let go once the server could send
// nothing for the send deadline; it gets only what was already on its way.
TEST(ServerLimitsTest, DownloadThatIsNeverReadIsCutOff) {
  testing::TempDir dir;
  const std::string big = dir.File("big");
  std::filesystem::resize_file(dir.Write("big", ""), 256u << 20);  // sparse: costs no disk
  TestServer server(big, {.send_timeout = std::chrono::milliseconds(200)});
  HttpConnection c(server.port());
  c.Send(Get("/download/tunnelsmith"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // reads nothing meanwhile
  try {
    c.Read();
    ADD_FAILURE() << "the whole file arrived";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "connection ended inside a reply body");
  }
}

// A client that keeps its receive buffer small and reads a couple of kilobytes now and then makes
// progress often enough for any no-progress limit, but takes the download far below the least
// rate: it is let go at the end of a window instead of holding its connection forever.
TEST(ServerLimitsTest, DownloadReadBelowTheLeastRateIsCutOff) {
  testing::TempDir dir;
  const std::string big = dir.File("big");
  std::filesystem::resize_file(dir.Write("big", ""), 256u << 20);  // sparse: costs no disk
  TestServer server(big,
                    {.send_timeout = std::chrono::milliseconds(300), .send_min_rate = 64u << 20});
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = Get("/download/tunnelsmith");
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // 2 KiB a millisecond at most: a few MiB/s, far below the least rate. The bound only keeps a
  // server that never lets go from holding the test forever.
  uint64_t received = 0;
  bool ended = false;
  for (int i = 0; i < 60000 && !ended; ++i) {
    char chunk[2048];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) ended = true;
    received += n > 0 ? static_cast<uint64_t>(n) : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(fd);
  EXPECT_TRUE(ended) << "still held after " << received << " bytes";
  EXPECT_LT(received, 256u << 20);
}

// Connections over the caps are answered 503 and closed at once, never left waiting: per client
// address, and for the whole server. A place frees up when a connection ends.
TEST(ServerLimitsTest, ManyConnectionsBeyondTheCapsAreTurnedAway) {
  testing::TempDir dir;
  TestServer server(dir.Write("bin", "x"), {.max_connections = 4, .max_connections_per_client = 2});
  auto open = [&](const std::string& source) {
    auto c = std::make_unique<HttpConnection>(server.port(), source);
    c->Send(Get("/x"));
    EXPECT_EQ(c->Read().status, 404) << source;  // served, and held open
    return c;
  };
  auto turnedAway = [&](const std::string& source) {
    HttpConnection c(server.port(), source);
    c.Send(Get("/x"));
    HttpReply r = c.Read();
    EXPECT_EQ(r.status_line, "HTTP/1.1 503 Service Unavailable") << source;
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "Too many connections\n");
    EXPECT_TRUE(c.Closed());
  };
  auto a1 = open("127.0.0.1");
  auto a2 = open("127.0.0.1");
  turnedAway("127.0.0.1");
  auto b1 = open("127.0.0.2");
  auto b2 = open("127.0.0.2");
  turnedAway("127.0.0.3");
  a1->Send(Get("/x"));
  EXPECT_EQ(a1->Read().status, 404) << "the held connections still serve";

  a1.reset();
  int status = 0;
  for (int attempt = 0; attempt < 500 && status != 404; ++attempt) {
    HttpConnection c(server.port(), "127.0.0.3");
    c.Send(Get("/x"));
    status = c.Read().status;
    if (status != 404) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status, 404) << "the closed connection's place was never freed";
}

TEST_F(ServerTest, ManyConnectionsWhileOthersAreSlow) {
  // Slow clients: one stuck in its header, one that does not read its download.
  HttpConnection stuck(port());
  stuck.Send("GET / HTTP/1.1\r\n");
  HttpConnection not_reading(port());
  not_reading.Send(Get("/download/tunnelsmith"));

  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&] {
      HttpConnection c(port());
      for (int j = 0; j < 4; ++j) {
        c.Send(Get(j % 2 ? "/" : "/download/tunnelsmith"));
        if (c.Read().status == 200) ++ok;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 128);
  stuck.Send("Host: t\r\n\r\n");
  EXPECT_EQ(stuck.Read().status, 200);
}

// An orderly stop while one request is in progress and another connection idles: the idle one
// is closed at once, nobody new gets in, the request in progress gets its reply as the
// connection's last, and only then does Serve return.
TEST(ServerDrainTest, ConcurrentRequestInProgressIsAnsweredBeforeServeReturns) {
  auto listening = HttpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listening) << listening.error().message();
  HttpListener& listener = **listening;
  std::promise<void> entered;
  std::promise<void> release;
  auto mux = std::make_shared<Mux>();
  mux->Handle("/", [](Response& w, const Request&) { w.body = "home"; });
  mux->Handle("/slow", [&](Response& w, const Request&) {
    entered.set_value();
    release.get_future().wait();
    w.body = "done";
  });
  base::Status served;
  std::thread serving([&] { served = listener.Serve(mux, {}); });

  HttpConnection idle(listener.port());
  idle.Send(Get("/"));
  EXPECT_EQ(idle.Read().body, "home");
  HttpConnection busy(listener.port());
  busy.Send(Get("/slow"));
  entered.get_future().wait();

  listener.Drain();
  EXPECT_TRUE(idle.Closed());
  EXPECT_THROW(HttpConnection late(listener.port()), std::runtime_error);
  release.set_value();
  HttpReply r = busy.Read();
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(busy.Closed());
  serving.join();
  EXPECT_TRUE(served) << served.error().message();
}

TEST(ServerListenTest, TakenPortIsTheListenersError) {
  testing::TempDir dir;
  TestServer first(dir.Write("bin", "x"));
  auto second = NewServer(nullptr, nullptr, nullptr, "127.0.0.1", first.port());
  auto listening = second->Listen();
  ASSERT_FALSE(listening);
  EXPECT_EQ(listening.error().message(),
            fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", first.port()));

  auto bad = NewServer(nullptr, nullptr, nullptr, "127.0.0.1", 70000)->Listen();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "listen tcp 127.0.0.1:70000: invalid port");
}

TEST(ServerBinaryPathTest, IsTheRunningExecutable) {
  auto server = NewServer(nullptr, nullptr, nullptr, "", 0);
  EXPECT_EQ(server->BinaryPath(), std::filesystem::canonical("/proc/self/exe").string());
}

}  // namespace
}  // namespace tunnelsmith::web
