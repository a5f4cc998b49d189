#include "gvtnet.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gvtenv.h"

namespace {

// Connections carry small messages flushed on purpose: Nagle's algorithm
// would only delay them.
void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void SetBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// poll() for one event on fd, retrying EINTR with the time that is left.
// Answers >0 when ready, 0 on timeout, <0 on error.
int PollFor(int fd, short events, gvtTimeval wait) {
  gvtTimeval deadline = wait.IsInfinite() ? wait : gvtTimeval::GetTimeOfDay() + wait;
  for (;;) {
    gvtTimeval left = deadline - gvtTimeval::GetTimeOfDay();
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, left.ToPollMillis());
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Tries one address; answers the connected socket or -1.
int ConnectOne(const gvtNetAddress::Entry& e, gvtTimeval wait) {
  int fd = ::socket(e.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&e.addr), e.len);
  if (r != 0 && (errno == EINPROGRESS || errno == EINTR)) {
    if (PollFor(fd, POLLOUT, wait) > 0) {
      int err = 0;
      socklen_t len = sizeof err;
      r = (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0 : -1;
    }
  }
  if (r != 0) {
    ::close(fd);
    return -1;
  }
  SetBlocking(fd);
  SetNoDelay(fd);
  return fd;
}

}  // namespace

gvtNetAddress::gvtNetAddress(int port, const char* host) : port_(port), host_(host ? host : "") {
  Resolve();
}

bool gvtNetAddress::Resolve() {
  if (!entries_.empty()) return true;
  if (port_ < 0 || port_ > 65535) {
    error_ = "port " + std::to_string(port_) + " is out of range";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port_);
  int rc = getaddrinfo(host_.empty() ? nullptr : host_.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    error_ = "cannot resolve '" + host_ + "': " + gai_strerror(rc);
    return false;
  }
  for (addrinfo* a = list; a; a = a->ai_next) {
    Entry e{};
    std::memcpy(&e.addr, a->ai_addr, a->ai_addrlen);
    e.len = a->ai_addrlen;
    entries_.push_back(e);
  }
  freeaddrinfo(list);
  error_.clear();
  return !entries_.empty();
}

gvtServerSocket::~gvtServerSocket() {
  if (listenFd_ >= 0) ::close(listenFd_);
}

bool gvtServerSocket::Accept(gvtSocketStream& stream, gvtTimeval wait) {
  if (!listening_) return false;
  if (PollFor(listenFd_, POLLIN, wait) <= 0) return false;
  int fd;
  do {
    fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  SetNoDelay(fd);
  stream.Attach(fd);
  return true;
}

bool gvtNetBaseServer::Init(int port, const char* localAddress) {
  Shutdown();
  const char* where = localAddress;
  if (where == nullptr) where = Getenv(kListenAddressVariable);
  if (where == nullptr || *where == '\0') where = "127.0.0.1";
  if (port < 0 || port > 65535) {
    error_ = "port " + std::to_string(port) + " is out of range";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(where, service.c_str(), &hints, &list);
  if (rc != 0) {
    error_ = std::string("bad listening address '") + where + "': " + gai_strerror(rc);
    return false;
  }
  int fd = ::socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            ::bind(fd, list->ai_addr, list->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0;
  int err = errno;
  freeaddrinfo(list);
  if (!ok) {
    error_ = std::string("cannot listen on ") + where + " port " + service + ": " + std::strerror(err);
    if (fd >= 0) ::close(fd);
    return false;
  }
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  listenFd_ = fd;
  listening_ = true;
  error_.clear();
  return true;
}

void gvtNetBaseServer::Shutdown() {
  if (listenFd_ >= 0) {
    // shutdown() first wakes a thread blocked in poll or accept on it.
    ::shutdown(listenFd_, SHUT_RDWR);
    ::close(listenFd_);
    listenFd_ = -1;
  }
  listening_ = false;
}

bool gvtNetBaseServer::Connect(gvtSocketStream& stream, gvtNetAddress& address, gvtTimeval wait) {
  if (!address.Resolve()) return false;
  for (const auto& e : address.entries()) {
    int fd = ConnectOne(e, wait);
    if (fd >= 0) {
      stream.Attach(fd);
      return true;
    }
  }
  return false;
}
