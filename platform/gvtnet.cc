#include "gvtnet.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstring>

#include "gvtsyscalls.h"

namespace {

// Connections carry small messages flushed on purpose: Nagle's algorithm
// would only delay them.
void SetNoDelay(int fd) {
  int one = 1;
  gvtSys.setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void SetBlocking(int fd) {
  int flags = gvtSys.fcntl(fd, F_GETFL, 0);
  if (flags >= 0) gvtSys.fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// poll() for one event on fd, retrying EINTR with the time that is left.
// Answers >0 when ready, 0 on timeout, <0 on error.
int PollFor(int fd, short events, gvtTimeval wait) {
  gvtTimeval deadline = wait.IsInfinite() ? wait : gvtTimeval::GetTimeOfDay() + wait;
  for (;;) {
    gvtTimeval left = deadline - gvtTimeval::GetTimeOfDay();
    pollfd p{fd, events, 0};
    int r = gvtSys.poll(&p, 1, left.ToPollMillis());
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Tries one address; answers the connected socket, or none (a socket that
// did not connect is closed on the way out).
gvtFd ConnectOne(const gvtNetAddress::Entry& e, gvtTimeval wait) {
  gvtFd fd(gvtSys.socket(e.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fd;
  int r = gvtSys.connect(fd.get(), reinterpret_cast<const sockaddr*>(&e.addr), e.len);
  // An interrupted connect goes on in the background, as one in progress does.
  if (r != 0 && (errno == EINPROGRESS || errno == EINTR)) {
    if (PollFor(fd.get(), POLLOUT, wait) > 0) {
      int err = 0;
      socklen_t len = sizeof err;
      r = (gvtSys.getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0 : -1;
    }
  }
  if (r != 0) return gvtFd();
  SetBlocking(fd.get());
  SetNoDelay(fd.get());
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

bool gvtServerSocket::Accept(gvtSocketStream& stream, gvtTimeval wait) {
  gvtFd connection = AcceptOne(wait);
  if (!connection.valid()) return false;
  stream.Attach(std::move(connection));
  return true;
}

gvtFd gvtServerSocket::AcceptOne(gvtTimeval wait) {
  if (!listening_) return gvtFd();
  if (PollFor(listenFd_.get(), POLLIN, wait) <= 0) return gvtFd();
  int fd;
  do {
    fd = gvtSys.accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  gvtFd connection(fd < 0 ? -1 : fd);
  if (connection.valid()) SetNoDelay(connection.get());
  return connection;
}

void gvtServerSocket::ShutdownSocket() {
  if (listenFd_.valid()) gvtSys.shutdown(listenFd_.get(), SHUT_RDWR);
}

bool gvtNetBaseServer::Init(int port, const char* localAddress) {
  Shutdown();
  const char* where = localAddress;
  if (where == nullptr || *where == '\0') where = kDefaultListenAddress;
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
  gvtFd fd(gvtSys.socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  bool ok = fd.valid() && gvtSys.setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            gvtSys.bind(fd.get(), list->ai_addr, list->ai_addrlen) == 0 &&
            gvtSys.listen(fd.get(), SOMAXCONN) == 0 &&
            gvtSys.getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) == 0;
  int err = errno;
  freeaddrinfo(list);
  if (!ok) {
    error_ = std::string("cannot listen on ") + where + " port " + service + ": " + std::strerror(err);
    return false;
  }
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  listenFd_ = std::move(fd);
  listening_ = true;
  error_.clear();
  return true;
}

void gvtNetBaseServer::Shutdown() {
  if (listenFd_.valid()) {
    // shutdown() first wakes a thread blocked in poll or accept on it.
    gvtSys.shutdown(listenFd_.get(), SHUT_RDWR);
    listenFd_.reset();
  }
  listening_ = false;
}

bool gvtNetBaseServer::Connect(gvtSocketStream& stream, gvtNetAddress& address, gvtTimeval wait) {
  if (!address.Resolve()) return false;
  for (const auto& e : address.entries()) {
    gvtFd fd = ConnectOne(e, wait);
    if (fd.valid()) {
      stream.Attach(std::move(fd));
      return true;
    }
  }
  return false;
}
