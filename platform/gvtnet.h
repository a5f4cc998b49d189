#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "gvtfd.h"
#include "gvtsocketstream.h"
#include "gvttime.h"

// Where to connect: a host and a port. The host is a name, for the resolver
// to look up, or a numeric address, which needs no look-up: dotted-quad
// decimal IPv4 ("127.0.0.1", each part 0..255 without a leading zero), an
// IPv6 literal with or without brackets ("::1", "[::1]"), or "" for the
// loopback address. Texts that inet_aton(3) reads as an IPv4 address in
// another form (hexadecimal or octal parts, "0x7f.0.0.1", "0177.0.0.1";
// fewer than four parts, "127.1", "2130706433") are refused: resolvers
// disagree on them, and they are a common way to slip an address past a
// check.
class gvtNetAddress {
 public:
  // Checks the port and the form of the host, and takes a numeric host's
  // address at once; a name is looked up by Resolve. A null host is "".
  gvtNetAddress(int port, const char* host);
  // A look-up still running is abandoned: it finishes on its own, and what
  // it holds is reclaimed by a later look-up.
  ~gvtNetAddress();
  gvtNetAddress(const gvtNetAddress&) = delete;
  gvtNetAddress& operator=(const gvtNetAddress&) = delete;

  // Why this port and host can never be connected to ("port 99999 is out of
  // range 0..65535", "0x7f.0.0.1: hexadecimal and octal IPv4 forms are
  // refused"); empty when they can be tried.
  const std::string& invalid() const { return invalid_; }

  // True once the host has addresses. A name is looked up, waiting at most
  // `wait`: a look-up still running when the wait ends goes on, and the next
  // Resolve waits for that one rather than asking anew; one that failed is
  // made anew by the next Resolve. False when there are no addresses yet;
  // error() then says why: "host not found", "no answer" (the wait ran out
  // before this or any earlier look-up had an answer; else that answer stands),
  // the resolver's own text for anything else, or invalid().
  bool Resolve(gvtTimeval wait = gvtTimeval::Infinite());
  // What the last Resolve or connect attempt met, in words (a wait that ran
  // out leaves an earlier answer standing); empty after a success.
  const std::string& error() const { return error_; }

  struct Entry {
    sockaddr_storage addr;
    socklen_t len;
  };
  const std::vector<Entry>& entries() const { return entries_; }

  // A request to the resolver (gvtnet.cc).
  struct Lookup;

 private:
  friend class gvtNetBaseServer;  // records what its connect attempts meet

  bool TakeResult(int rc);

  int port_;
  std::string host_;
  std::string invalid_;
  std::vector<Entry> entries_;
  std::string error_;
  Lookup* lookup_ = nullptr;  // owned; a look-up in progress, or none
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

  // Connects `stream` to one of the address's hosts within `wait`, the
  // look-up of a name included: a non-blocking connect, a poll, then
  // SO_ERROR, for each address in turn, within what is left of `wait`.
  // Answers false at once when the connection is refused; a socket that did
  // not connect is closed. After a false, address.error() says what the
  // last address met: "connection refused", "no answer" (the wait ran out,
  // and no attempt before had an answer; else that answer stands), the
  // system's text of any other error ("Network is unreachable"), or what
  // Resolve said.
  static bool Connect(gvtSocketStream& stream, gvtNetAddress& address, gvtTimeval wait);

 private:
  std::string error_;
};
