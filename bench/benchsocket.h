#pragma once

// Bare blocking TCP sockets on 127.0.0.1, and Unix-domain stream sockets,
// for the benchmarks: the far ends that are not the transport, and the raw
// exchanges the transport is set beside. Every TCP connection has
// TCP_NODELAY, as the transport's do.
//
// Failures to set a connection up throw std::runtime_error; transfers
// answer false instead, so that a loop can stop when the other end goes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "gvtfd.h"

namespace benchsocket {

[[noreturn]] inline void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Owns one descriptor.
using Fd = gvtFd;

inline void noDelay(int fd) {
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) fail("setsockopt(TCP_NODELAY)");
}

// A listening socket on 127.0.0.1, on a port the system chose.
class Listener {
 public:
  explicit Listener(int backlog = 4) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_.get() < 0) fail("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0) fail("bind");
    if (::listen(fd_.get(), backlog) != 0) fail("listen");
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) fail("getsockname");
    port_ = ntohs(a.sin_port);
  }
  int port() const { return port_; }
  // Waits for the next connection.
  Fd accept() {
    Fd c(::accept(fd_.get(), nullptr, nullptr));
    if (c.get() < 0) fail("accept");
    noDelay(c.get());
    return c;
  }

 private:
  Fd fd_;
  int port_ = 0;
};

// A listening Unix-domain stream socket at a path where nothing is yet.
class LocalListener {
 public:
  explicit LocalListener(const std::string& path, int backlog = 4) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    if (fd_.get() < 0) fail("socket");
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof a.sun_path) {
      errno = ENAMETOOLONG;
      fail(path.c_str());
    }
    std::memcpy(a.sun_path, path.data(), path.size());
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail(path.c_str());
    if (::listen(fd_.get(), backlog) != 0) fail("listen");
  }
  Fd accept() {
    Fd c(::accept(fd_.get(), nullptr, nullptr));
    if (c.get() < 0) fail("accept");
    return c;
  }

 private:
  Fd fd_;
};

inline Fd connectTo(int port) {
  Fd c(::socket(AF_INET, SOCK_STREAM, 0));
  if (c.get() < 0) fail("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("connect");
  noDelay(c.get());
  return c;
}

inline bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

inline bool recvAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::recv(fd, p, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// The same, but with a spin: reads without blocking until all n bytes are
// in or the spin has passed, and only then blocks for the rest.
inline bool recvAll(int fd, char* p, size_t n, std::chrono::nanoseconds spin) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + spin;
  while (n > 0) {
    const bool spinning = spin.count() > 0 && Clock::now() < end;
    ssize_t k = ::recv(fd, p, n, spinning ? MSG_DONTWAIT : 0);
    if (k < 0 && (errno == EINTR || (spinning && (errno == EAGAIN || errno == EWOULDBLOCK)))) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

}  // namespace benchsocket
