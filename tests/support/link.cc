#include "link.h"

#include <stdexcept>

namespace zuntest {

const char* roleName(Role r) { return r == Role::Client ? "Client" : "Server"; }

Link::Link(Role role) {
  if (role == Role::Server) {
    x = zunrpcTcpXport::openServer(-1);
    peer = RawPeer::connectTo(x->getPort());
    x->awaitConnection();
  } else {
    x = zunrpcTcpXport::openClient("127.0.0.1", listener.port(), gvtTimeval{5, 0});
    peer = RawPeer(listener.accept());
    if (peer.fd() < 0) throw std::runtime_error("Link: the client's connection was not accepted");
  }
  x->useSerializer(&wire);
}

Link::~Link() { x->close(); }

}  // namespace zuntest
