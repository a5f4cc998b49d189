#pragma once

// The transport under test on one end of a loopback connection, a raw peer
// on the other.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "rawpeer.h"
#include "zuntcpxport.h"

namespace zuntest {

enum class Role { Client, Server };
// "Client" or "Server".
const char* roleName(Role r);
// For GoogleTest's names of parameterised cases.
inline void PrintTo(Role r, std::ostream* os) { *os << roleName(r); }

// The kind of socket under the transport: loopback TCP, a local
// (Unix-domain) socket in a directory of its own, or TLS over loopback TCP
// (where the tests have OpenSSL: ZUN_TEST_TLS), its other end a relay
// (tlsrelay.h) between TLS and the raw peer.
enum class Socket { Tcp, Local, Tls };
// A role over a kind of socket: the parameter of the tables that run over
// both kinds.
struct Ends {
  Role role;
  Socket socket;
};
// "ClientTcp", "ServerLocal", ...
std::string endsName(const Ends& e);
inline void PrintTo(const Ends& e, std::ostream* os) { *os << endsName(e); }
// Both roles over every kind of socket.
const std::vector<Ends>& everyEnds();

class TlsRelay;

// The transport in either role, over either kind of socket, connected to a
// raw peer, with the wire serializer installed. Throws std::runtime_error
// when the connection cannot be made; closes the transport when it goes.
struct Link {
  explicit Link(Role role = Role::Client, Socket socket = Socket::Tcp);
  explicit Link(const Ends& e) : Link(e.role, e.socket) {}
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  zunrpcSerializer wire;            // outlives x
  std::unique_ptr<ScratchDir> dir;  // a local socket's
  std::unique_ptr<zunrpcTcpXport> x;
  RawPeer peer;
  std::unique_ptr<TlsRelay> relay;  // TLS's
};

}  // namespace zuntest
