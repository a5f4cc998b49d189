// A C++ peer over TLS with certificates on both ends: connects to a server
// that speaks the echo protocol and requires a client certificate (zunpeer
// --listen --tls-ca DIR/ca.pem --tls-cert DIR/server.pem --tls-key
// DIR/server-key.pem --tls-require-client-cert), checks that the server's
// certificate is for "localhost" and signed by DIR/ca.pem, makes one call
// and prints the answer.
//   cpptls DIR PORT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zuntcpxport.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: cpptls DIR PORT\n");
    return 2;
  }
  const std::string dir = argv[1];
  zunrpcTlsSettings tls;
  tls.caFile = dir + "/ca.pem";           // the CAs trusted to sign the server's certificate
  tls.certFile = dir + "/client.pem";     // this end's certificate, for a server that asks
  tls.keyFile = dir + "/client-key.pem";  // and its key (PKCS#8 PEM)
  tls.serverName = "localhost";           // the name the server's certificate must be for
  try {
    std::unique_ptr<zunrpcTcpXport> x =
        zunrpcTcpXport::openClient("127.0.0.1", std::atoi(argv[2]), gvtTimeval{10, 0}, tls);
    zunrpcSerializer wire;  // outlives every use of it by x
    x->useSerializer(&wire);

    x->sendCall();
    x->sendString("t");  // the echo protocol's signature: one string
    x->sendString("over TLS");
    x->sendFlush();
    if (x->recvMessage() != static_cast<int>(MessageKind::Return)) return 1;
    std::printf("Return: \"%s\"\n", x->recvString().CastToCString());

    x->sendShutdown();
    x->sendFlush();
    x->close();
  } catch (xthrowable* e) {
    xcaught failure(e);  // "TLS handshake: certificate verify failed: ..." and the like
    std::fprintf(stderr, "cpptls: %s\n", failure->message().CastToCString());
    return 1;
  }
  return 0;
}
