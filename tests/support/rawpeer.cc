/*
 * Gives tests plain sockets for the far end of a connection; a failure to set one up is thrown as
 * std::runtime_error. TCP sockets that need a port bind to port 0 and read back the one the kernel
 * picked, which connectTo can then be given. Descriptors are held in gvtFd and move from accept or
 * connect into a RawPeer. Reads wait in poll with a limit and answer what came, so a silent peer
 * yields too few bytes rather than a hang.
 */
#include "rawpeer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace zuntest {

RawListener::RawListener(int backlog) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (!fd_.valid() || ::bind(fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd(), backlog) != 0 ||
      getsockname(fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("RawListener: cannot listen");
  }
  port_ = ntohs(a.sin_port);
}

namespace {

sockaddr_un LocalAddress(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // sun_path holds 108 bytes on Linux, so the longest path taken has 107 characters: the last byte
  // stays zero from the initialiser and ends the string.
  if (path.size() >= sizeof a.sun_path) throw std::runtime_error("a socket path too long: " + path);
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

}  // namespace

RawListener::RawListener(const std::string& path, int backlog) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_un a = LocalAddress(path);
  if (!fd_.valid() || ::bind(fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd(), backlog) != 0) {
    throw std::runtime_error("RawListener: cannot listen on " + path);
  }
}

RefusedPort::RefusedPort() {
  // Dual-stack where there is IPv6, else IPv4 alone.
  fd_ = gvtFd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd_.valid()) {
    int off = 0;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    socklen_t len = sizeof a;
    // IPV6_V6ONLY has to be set before bind; with it off, the one bind takes the port for IPv4 as
    // well. If any of these steps fails, the code below starts again with IPv4 alone.
    if (::setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 &&
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin6_port);
      return;
    }
  }
  fd_ = gvtFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("RefusedPort: cannot bind");
  }
  port_ = ntohs(a.sin_port);
}

bool SilentServer::reallySilent() const {
  gvtFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port()));
  // The socket is non-blocking, so connect returns at once with EINPROGRESS while its SYN is
  // unanswered.
  bool pending = ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EINPROGRESS;
  pollfd p{s.get(), POLLOUT, 0};
  // Success and refusal would both wake poll, so 0 after 300 ms means that neither has happened.
  return pending && ::poll(&p, 1, 300) == 0;
}

gvtFd RawListener::accept() {
  pollfd p{fd(), POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0) return gvtFd();
  return gvtFd(::accept4(fd(), nullptr, nullptr, SOCK_CLOEXEC));
}

RawPeer RawPeer::connectTo(int port) {
  gvtFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("RawPeer: cannot connect");
  }
  // Without TCP_NODELAY small sends could be held back and joined, and the bytes of dribble()
  // might arrive together.
  int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return RawPeer(std::move(fd));
}

RawPeer RawPeer::connectToPath(const std::string& path) {
  gvtFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a = LocalAddress(path);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("RawPeer: cannot connect to " + path);
  }
  return RawPeer(std::move(fd));
}

void RawPeer::send(const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // The kernel may take only a part: of 10 bytes, 4 sent leave the next pass 6 from offset 4.
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error, which throws below, where
    // SIGPIPE would end the test program.
    ssize_t n = ::send(fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("RawPeer: send failed");
    done += static_cast<size_t>(n);
  }
}

void RawPeer::send(const std::string& bytes) { send(Bytes(bytes.begin(), bytes.end())); }

void RawPeer::dribble(const Bytes& bytes, int pauseMs) {
  for (unsigned char b : bytes) {
    send(Bytes{b});
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
}

Bytes RawPeer::recv(size_t n, int timeoutMs) {
  Bytes out;
  // One deadline for the whole call, so bytes that trickle in do not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    unsigned char buf[65536];
    // Never asks beyond n, which leaves later bytes in the socket for the next read: for n = 70000
    // the first pass asks for 65536 and, if all of them came, the second for 4464.
    size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    ssize_t got = ::recv(fd(), buf, want, 0);
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

Bytes RawPeer::recvAll(int quietMs) {
  Bytes out;
  for (;;) {
    pollfd p{fd(), POLLIN, 0};
    // The quiet time starts again after each piece, so a peer that keeps sending keeps this going;
    // a closed connection ends it at once.
    if (::poll(&p, 1, quietMs) <= 0) break;
    unsigned char buf[65536];
    ssize_t got = ::recv(fd(), buf, sizeof buf, 0);
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

void RawPeer::close(bool reset) {
  if (!fd_.valid()) return;
  if (reset) {
    // Lingering for 0 s makes the close drop unsent data and send RST.
    linger l{1, 0};
    setsockopt(fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  fd_.reset();
}

// Ends this direction only: the peer reads end of file, while recv() here still works.
void RawPeer::shutdownWrite() { ::shutdown(fd(), SHUT_WR); }

RawPair connectedPair() {
  // One thread can make both ends, as connect returns once the connection is queued, before accept
  // takes it.
  RawListener l;
  RawPeer a = RawPeer::connectTo(l.port());
  RawPeer b(l.accept());
  if (b.fd() < 0) throw std::runtime_error("connectedPair: no connection");
  return RawPair{std::move(a), std::move(b)};
}

ScratchDir::ScratchDir() {
  // A writable array, because mkdtemp puts the chosen name over the X's.
  char name[] = "/tmp/zuntest.XXXXXX";
  if (mkdtemp(name) == nullptr) throw std::runtime_error("ScratchDir: cannot make a directory");
  path_ = name;
}

ScratchDir::~ScratchDir() {
  // With an error_code, a failed removal is reported there instead of thrown out of a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool haveIpv6Loopback() {
  gvtFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // An IPv6 socket can be had even where no interface has ::1, so it is the bind that tells.
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

int openDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  // With 0, 1 and 2 open, the loop counts four entries, and the answer is 3.
  return n - 1;  // the directory's own descriptor
}

std::string hex(const Bytes& bytes) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(b, sizeof b, i ? " %02x" : "%02x", bytes[i]);
    s += b;
  }
  return s;
}

}  // namespace zuntest
