#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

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
  // The host and port as given.
  const std::string& host() const { return host_; }
  int port() const { return port_; }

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

// Where a Unix-domain stream socket is: a path in the file system, as the
// bytes the file system gets (never the abstract namespace).
class gvtLocalAddress {
 public:
  // The most bytes a path can have: the address holds them and a zero.
  static constexpr size_t kMaxPathBytes = sizeof(sockaddr_un::sun_path) - 1;

  // Checks the path's length; a null path is the empty one.
  explicit gvtLocalAddress(const char* path);
  gvtLocalAddress(const gvtLocalAddress&) = delete;
  gvtLocalAddress& operator=(const gvtLocalAddress&) = delete;

  // Why this path can never be connected to or listened on ("the socket
  // path is empty", "/run/x...: a socket path holds at most 107 bytes, this
  // one has 120"); empty when it can be tried.
  const std::string& invalid() const { return invalid_; }
  const std::string& path() const { return path_; }
  // What the last connect attempt met, in words (see
  // gvtNetBaseServer::ConnectLocal); empty after a success.
  const std::string& error() const { return error_; }

 private:
  friend class gvtNetBaseServer;

  std::string path_;
  std::string invalid_;
  std::string error_;
  gvtNetAddress::Entry entry_{};  // a sockaddr_un, when valid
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
  // no client came in time or the server is not listening. A local server
  // that serves its own user only (gvtNetBaseServer::InitLocal) reads each
  // client's credentials first: one of another user is closed at once,
  // reported to the hook, and the wait goes on for what is left of `wait`.
  gvtFd AcceptOne(gvtTimeval wait);
  // Called on the accepting thread with a refused client's user id and
  // this process's effective one; none by default.
  using RefusedPeerHook = void (*)(unsigned peerUid, unsigned ownUid);
  void OnRefusedPeer(RefusedPeerHook hook) { refusedHook_ = hook; }
  // Shuts the listening socket down (shutdown(2)) and keeps its descriptor:
  // a thread blocked in Accept on it returns, and no client is accepted from
  // now on. Safe while another thread is in Accept, as long as nothing
  // closes or replaces the descriptor meanwhile (the caller's to ensure).
  void ShutdownSocket();
  // One client, for a caller that has seen the listening socket ready
  // (poll); none (errno set) when the server is not listening or the
  // accept failed. No peer check:
  // for TCP servers, whose clients a caller checks its own way (TLS).
  gvtFd AcceptNow();
  // The listening socket, for a caller that waits on it beside others; -1
  // when not listening.
  int ListenDescriptor() const { return listenFd_.get(); }

  bool IsListening() const { return listening_; }
  // The port listened on; 0 before Init, and for a local server.
  int Port() const { return port_; }

 protected:
  gvtFd listenFd_;
  bool listening_ = false;
  int port_ = 0;
  // Clients of another user than this process's effective one are refused.
  bool sameUserOnly_ = false;
  RefusedPeerHook refusedHook_ = nullptr;
};

class gvtNetBaseServer : public gvtServerSocket {
 public:
  // Where a server listens when Init is given no address: loopback only, so
  // that no other host can become its peer.
  static constexpr const char* kDefaultListenAddress = "127.0.0.1";
  // How long Init waits at most for the look-up of a name: as long as the
  // system's resolver takes, by default, to give up on a server that never
  // answers.
  static constexpr gvtTimeval kListenLookupWait{10, 0};

  gvtNetBaseServer() = default;
  // Stops listening (see Shutdown).
  ~gvtNetBaseServer();

  // Starts listening on `port` (0: a free port the system chooses) at
  // `localAddress`, null or empty for kDefaultListenAddress, as
  // Init(gvtNetAddress&) does; a name is looked up within `lookupWait`.
  bool Init(int port, const char* localAddress, gvtTimeval lookupWait = kListenLookupWait);
  // Starts listening at the address and port `where` gives (port 0: a free
  // port the system chooses): a numeric IPv4 or IPv6 address, "0.0.0.0" or
  // "::" for every interface, or a host name, looked up within `lookupWait`
  // (see gvtNetAddress::Resolve). Of a name's addresses, IPv4 ones first,
  // the first that can be bound is listened on. False when it cannot;
  // error() then says why: where.invalid(), or "cannot listen on HOST port
  // P: " and what the look-up met ("host not found", "no answer") or the
  // system's text of the first address's failure.
  bool Init(gvtNetAddress& where, gvtTimeval lookupWait);
  // Starts listening on a Unix-domain stream socket at `where`. What is at
  // the path already is looked at, never followed: a socket nothing listens
  // on (a connect is refused) is removed and replaced; a live one ("cannot
  // listen on P: the path is in use"), or anything else ("cannot listen on
  // P: the path exists and is not a socket"), makes it fail, left as it
  // was. The socket file gets mode 0600 (0666 with `anyUser`) whatever the
  // umask, and is never wider meanwhile. Unless `anyUser`, a client of
  // another user is refused by AcceptOne. False when it cannot listen;
  // error() then says why ("cannot listen on P: " and the system's text, or
  // where.invalid()).
  bool InitLocal(const gvtLocalAddress& where, bool anyUser);
  // Stops listening. A local server removes its socket file, but only while
  // the path still names the file it made: one that another has put there
  // since stays.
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
  // The same for a Unix-domain stream socket, one attempt. After a false,
  // address.error() says what it met: "connection refused" (a socket file
  // that nothing listens on), "no such socket" (nothing at the path),
  // "permission denied", "no answer" (the listener took no connection:
  // its queue is full), the system's text of any other error, or
  // address.invalid().
  static bool ConnectLocal(gvtSocketStream& stream, gvtLocalAddress& address, gvtTimeval wait);

 private:
  // Removes the socket file a local server made, if the path still names it.
  void RemoveOwnFile();

  std::string error_;
  // A local server's socket file: its path, and its device and inode as
  // they were once it was made.
  std::string localPath_;
  dev_t localDev_ = 0;
  ino_t localIno_ = 0;
  bool ownsFile_ = false;
};
