#pragma once

// Helpers for tests that need the other end of a connection as plain bytes.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "gvtfd.h"

namespace zuntest {

using Bytes = std::vector<unsigned char>;

// A listening socket on 127.0.0.1 with a port the system chose, or on a
// local (Unix-domain) socket at a path.
class RawListener {
 public:
  // `backlog`: how many connections the kernel completes before they are
  // accepted.
  explicit RawListener(int backlog = 16);
  explicit RawListener(const std::string& path, int backlog = 16);
  // 0 for a local socket.
  int port() const { return port_; }
  int fd() const { return fd_.get(); }
  // Waits up to 10 s for one connection; answers it, or none.
  gvtFd accept();

 private:
  gvtFd fd_;
  int port_ = 0;
};

// A port that refuses connections for as long as this lives: bound on
// every address, IPv4 and IPv6 alike where the host has IPv6, and not
// listening. No other socket can take it meanwhile, neither another test's
// listener nor a client's own end (which would connect to itself).
class RefusedPort {
 public:
  RefusedPort();
  int port() const { return port_; }

 private:
  gvtFd fd_;
  int port_ = 0;
};

// A raw end of a connection, owned.
class RawPeer {
 public:
  RawPeer() = default;
  explicit RawPeer(gvtFd fd) : fd_(std::move(fd)) {}

  // Connects to 127.0.0.1:port.
  static RawPeer connectTo(int port);
  // Connects to the local socket at path.
  static RawPeer connectToPath(const std::string& path);

  int fd() const { return fd_.get(); }
  // Gives the descriptor up, to a stream or transport that owns it next.
  gvtFd take() { return std::move(fd_); }
  void send(const Bytes& bytes);
  void send(const std::string& bytes);
  // Sends one byte at a time, pausing `pauseMs` between them.
  void dribble(const Bytes& bytes, int pauseMs);
  // Reads exactly n bytes, waiting up to timeoutMs in all; answers what came.
  Bytes recv(size_t n, int timeoutMs = 5000);
  // Reads what arrives until nothing more comes for quietMs.
  Bytes recvAll(int quietMs = 200);
  // Closes; with reset, the peer sees a reset (RST) instead of a clean end.
  void close(bool reset = false);
  void shutdownWrite();

 private:
  gvtFd fd_;
};

// Both ends of a loopback TCP connection.
struct RawPair {
  RawPeer a;
  RawPeer b;
};
RawPair connectedPair();

// A directory of its own, for socket files, made under /tmp (whose paths
// are short enough for a socket address); removed with everything in it
// when this goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A loopback listener whose accept queue is full and never accepted: Linux
// drops further SYNs, so a connect to it neither succeeds nor is refused.
class SilentServer {
 public:
  SilentServer() : listener_(0), filler_(RawPeer::connectTo(listener_.port())) {}
  int port() const { return listener_.port(); }
  // True when a connect to it is still pending after 300 ms.
  bool reallySilent() const;

 private:
  RawListener listener_;  // with no room in its accept queue
  RawPeer filler_;        // takes the one place in the queue
};

// Whether this machine has an IPv6 loopback address to bind to.
bool haveIpv6Loopback();

// Number of open descriptors of this process.
int openDescriptors();

// Hex text of bytes, "00 0a ff", for readable failures.
std::string hex(const Bytes& bytes);

}  // namespace zuntest
