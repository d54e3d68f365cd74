// Stands in for many applications behind their public ports, fast enough that a health round over
// tens of thousands of them measures the round and not the applications: listens on 127.0.0.1 on
// COUNT consecutive ports from the first free block at or above BASE, answers every request
// (once its header has arrived) with "HTTP/1.1 200 OK" and closes, writes the first port to
// READY_FILE, and runs until killed. One thread, one epoll set.
//   answering_apps BASE COUNT READY_FILE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The listeners of ports [first, first + count), or none when one of them is taken.
std::vector<int> BindBlock(int first, int count) {
  std::vector<int> sockets;
  for (int port = first; port < first + count; ++port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(s, 1024) != 0) {
      close(s);
      for (int other : sockets) close(other);
      return {};
    }
    sockets.push_back(s);
  }
  return sockets;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: answering_apps BASE COUNT READY_FILE\n");
    return 2;
  }
  const int base = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  int first = base;
  std::vector<int> listeners;
  while ((listeners = BindBlock(first, count)).empty()) {
    first += count;
    if (first + count > 65536) {
      std::fprintf(stderr, "answering_apps: no free block of %d ports\n", count);
      return 1;
    }
  }
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  for (int s : listeners) {
    // A listener's data is its descriptor with the top bit set; a connection's is its descriptor.
    epoll_event event{.events = EPOLLIN, .data = {.u64 = (1ULL << 63) | static_cast<uint64_t>(s)}};
    epoll_ctl(epoll, EPOLL_CTL_ADD, s, &event);
  }
  if (FILE* ready = std::fopen(argv[3], "w")) {
    std::fprintf(ready, "%d", first);
    std::fclose(ready);
  }
  std::unordered_map<int, std::string> received;  // what each open connection has sent so far
  epoll_event events[256];
  char buffer[4096];
  for (;;) {
    const int n = epoll_wait(epoll, events, 256, -1);
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      const uint64_t data = events[i].data.u64;
      if ((data >> 63) != 0) {
        const int listener = static_cast<int>(data & 0x7fffffff);
        for (;;) {
          const int c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          epoll_event event{.events = EPOLLIN | EPOLLRDHUP,
                            .data = {.u64 = static_cast<uint64_t>(c)}};
          epoll_ctl(epoll, EPOLL_CTL_ADD, c, &event);
          received[c];
        }
        continue;
      }
      const int c = static_cast<int>(data);
      std::string& got = received[c];
      bool done = false;
      for (;;) {
        const ssize_t r = read(c, buffer, sizeof buffer);
        if (r > 0) {
          got.append(buffer, static_cast<size_t>(r));
          continue;
        }
        if (r == 0 || errno != EAGAIN) done = true;
        break;
      }
      if (got.find("\r\n\r\n") != std::string::npos) {
        // The answer is short enough for the socket's buffer: one write.
        (void)!write(c, kAnswer, sizeof kAnswer - 1);
        done = true;
      }
      if (done) {
        received.erase(c);
        close(c);
      }
    }
  }
}
