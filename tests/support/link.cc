/*
 * Builds a connected pair for a test, the transport on one end and a raw peer on the other. In the
 * plain cases something listens before the other side connects, and the accept comes last; one
 * thread can do this because the kernel completes a connection that is still queued. With TLS a
 * relay sits between the two and hands over the peer. The transport is closed explicitly before
 * the members are destroyed.
 */
#include "link.h"

#include <stdexcept>

#ifdef ZUN_TEST_TLS
#include "tlsrelay.h"
#else
namespace zuntest {
// Completes the type that link.h only declares: unique_ptr<TlsRelay> cannot be destroyed in Link's
// constructor or destructor while the type is incomplete.
class TlsRelay {};
}  // namespace zuntest
#endif

namespace zuntest {

const char* roleName(Role r) { return r == Role::Client ? "Client" : "Server"; }

std::string endsName(const Ends& e) {
  return std::string(roleName(e.role)) + (e.socket == Socket::Tcp     ? "Tcp"
                                          : e.socket == Socket::Local ? "Local"
                                                                      : "Tls");
}

const std::vector<Ends>& everyEnds() {
  static const std::vector<Ends> all = {
      {Role::Client, Socket::Tcp},   {Role::Server, Socket::Tcp},
      {Role::Client, Socket::Local}, {Role::Server, Socket::Local},
#ifdef ZUN_TEST_TLS
      {Role::Client, Socket::Tls},   {Role::Server, Socket::Tls},
#endif
  };
  return all;
}

Link::Link(Role role, Socket socket) {
  std::string path;
  if (socket == Socket::Local) {
    dir = std::make_unique<ScratchDir>();
    path = dir->file("link.sock");
  }
  if (socket == Socket::Tls) {
#ifdef ZUN_TEST_TLS
    if (role == Role::Server) {
      x = zunrpcTcpXport::openServer("127.0.0.1", 0, tlsSettings("server"));
      relay = TlsRelay::connect(x->getPort());
      x->awaitConnection();
    } else {
      RawListener listener;
      relay = TlsRelay::accept(listener);
      x = zunrpcTcpXport::openClient("127.0.0.1", listener.port(), gvtTimeval{5, 0}, tlsSettings());
    }
    peer = relay->takePeer();
#else
    throw std::runtime_error("Link: TLS needs a build with OpenSSL's headers");
#endif
  } else if (role == Role::Server) {
    x = socket == Socket::Tcp ? zunrpcTcpXport::openServer(-1) : zunrpcTcpXport::openLocalServer(path.c_str());
    peer = socket == Socket::Tcp ? RawPeer::connectTo(x->getPort()) : RawPeer::connectToPath(path);
    x->awaitConnection();
  } else {
    // Closed at the end of this branch; the connection accepted from it lives on in peer.
    RawListener listener = socket == Socket::Tcp ? RawListener() : RawListener(path);
    x = socket == Socket::Tcp ? zunrpcTcpXport::openClient("127.0.0.1", listener.port(), gvtTimeval{5, 0})
                              : zunrpcTcpXport::openLocalClient(path.c_str(), gvtTimeval{5, 0});
    peer = RawPeer(listener.accept());
    // accept() answers an empty descriptor when no connection came within its 10 s.
    if (peer.fd() < 0) throw std::runtime_error("Link: the client's connection was not accepted");
  }
  x->useSerializer(&wire);
}

Link::~Link() {
  // x is a public member, so a test may have emptied it.
  if (x) x->close();
}

}  // namespace zuntest
