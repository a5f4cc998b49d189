#include "link.h"

#include <stdexcept>

namespace zuntest {

const char* roleName(Role r) { return r == Role::Client ? "Client" : "Server"; }

std::string endsName(const Ends& e) {
  return std::string(roleName(e.role)) + (e.socket == Socket::Tcp ? "Tcp" : "Local");
}

const std::vector<Ends>& everyEnds() {
  static const std::vector<Ends> all = {{Role::Client, Socket::Tcp},
                                        {Role::Server, Socket::Tcp},
                                        {Role::Client, Socket::Local},
                                        {Role::Server, Socket::Local}};
  return all;
}

Link::Link(Role role, Socket socket) {
  std::string path;
  if (socket == Socket::Local) {
    dir = std::make_unique<ScratchDir>();
    path = dir->file("link.sock");
  }
  if (role == Role::Server) {
    x = socket == Socket::Tcp ? zunrpcTcpXport::openServer(-1) : zunrpcTcpXport::openLocalServer(path.c_str());
    peer = socket == Socket::Tcp ? RawPeer::connectTo(x->getPort()) : RawPeer::connectToPath(path);
    x->awaitConnection();
  } else {
    RawListener listener = socket == Socket::Tcp ? RawListener() : RawListener(path);
    x = socket == Socket::Tcp ? zunrpcTcpXport::openClient("127.0.0.1", listener.port(), gvtTimeval{5, 0})
                              : zunrpcTcpXport::openLocalClient(path.c_str(), gvtTimeval{5, 0});
    peer = RawPeer(listener.accept());
    if (peer.fd() < 0) throw std::runtime_error("Link: the client's connection was not accepted");
  }
  x->useSerializer(&wire);
}

Link::~Link() { x->close(); }

}  // namespace zuntest
