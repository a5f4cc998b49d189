#pragma once

// The transport under test on one end of a loopback connection, a raw peer
// on the other.

#include <memory>
#include <ostream>

#include "rawpeer.h"
#include "zuntcpxport.h"

namespace zuntest {

enum class Role { Client, Server };
// "Client" or "Server".
const char* roleName(Role r);
// For GoogleTest's names of parameterised cases.
inline void PrintTo(Role r, std::ostream* os) { *os << roleName(r); }

// The transport in either role, connected to a raw peer, with the wire
// serializer installed. Throws std::runtime_error when the connection cannot
// be made; closes the transport when it goes.
struct Link {
  explicit Link(Role role = Role::Client);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  zunrpcSerializer wire;  // outlives x
  RawListener listener;
  std::unique_ptr<zunrpcTcpXport> x;
  RawPeer peer;
};

}  // namespace zuntest
