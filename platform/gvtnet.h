#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "gvtfd.h"
#include "gvtsocketstream.h"
#include "gvttime.h"

// Where to connect: a host (a name, or a numeric IPv4 or IPv6 address) and a
// port, resolved to every address the host has.
class gvtNetAddress {
 public:
  gvtNetAddress(int port, const char* host);

  // Resolves again if the first try found nothing. False when the host has
  // no address or the port is out of range; error() then says why.
  bool Resolve();
  const std::string& error() const { return error_; }

  struct Entry {
    sockaddr_storage addr;
    socklen_t len;
  };
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  int port_;
  std::string host_;
  std::vector<Entry> entries_;
  std::string error_;
};

// The listening socket of a server.
class gvtServerSocket {
 public:
  gvtServerSocket() = default;
  gvtServerSocket(const gvtServerSocket&) = delete;
  gvtServerSocket& operator=(const gvtServerSocket&) = delete;

  // Waits up to `wait` for one client and attaches its connection to
  // `stream` (replacing any connection the stream had). False when none came
  // in time or the server is not listening.
  bool Accept(gvtSocketStream& stream, gvtTimeval wait);
  // Waits up to `wait` for one client and answers its connection; none when
  // no client came in time or the server is not listening.
  gvtFd AcceptOne(gvtTimeval wait);
  // Shuts the listening socket down (shutdown(2)) and keeps its descriptor:
  // a thread blocked in Accept on it returns, and no client is accepted from
  // now on. Safe while another thread is in Accept, as long as nothing
  // closes or replaces the descriptor meanwhile (the caller's to ensure).
  void ShutdownSocket();

  bool IsListening() const { return listening_; }
  // The port listened on; 0 before Init.
  int Port() const { return port_; }

 protected:
  gvtFd listenFd_;
  bool listening_ = false;
  int port_ = 0;
};

class gvtNetBaseServer : public gvtServerSocket {
 public:
  // Where a server listens when Init is given no address: loopback only, so
  // that no other host can become its peer.
  static constexpr const char* kDefaultListenAddress = "127.0.0.1";

  // Starts listening on `port` (0: a free port the system chooses) at
  // `localAddress`: a numeric IPv4 or IPv6 address, "0.0.0.0" or "::" for
  // every interface, null or empty for kDefaultListenAddress. False when it
  // cannot; error() then says why.
  bool Init(int port, const char* localAddress);
  // Stops listening.
  void Shutdown();
  const std::string& error() const { return error_; }

  // Connects `stream` to one of the address's hosts within `wait`: a
  // non-blocking connect, a poll, then SO_ERROR. Answers false at once when
  // the connection is refused; a socket that did not connect is closed.
  static bool Connect(gvtSocketStream& stream, gvtNetAddress& address, gvtTimeval wait);

 private:
  std::string error_;
};
