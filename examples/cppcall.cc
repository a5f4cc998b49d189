// A minimal C++ peer: connects to a server that speaks the echo protocol
// (zunpeer --listen), makes one call and prints the answer.
//   cppcall PORT
#include <cstdio>
#include <cstdlib>

#include "zuntcpxport.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cppcall PORT\n");
    return 2;
  }
  try {
    // Ready to send: the wire's serializer is installed.
    std::unique_ptr<zunrpcTcpXport> x =
        zunrpcTcpXport::connect("127.0.0.1", std::atoi(argv[1]), gvtTimeval{10, 0});

    x->sendCall();
    x->sendString("itD");  // the echo protocol's signature: int, string, optional real
    x->sendInt(42);
    x->sendString("from C++");
    x->sendOptReal(kNilReal);  // nil
    x->sendFlush();

    if (x->recvMessage() != static_cast<int>(MessageKind::Return)) return 1;
    int i = x->recvInt();
    xstring s = x->recvString();
    double d = x->recvOptReal();
    std::printf("Return: %d \"%s\" %s\n", i, s.CastToCString(), d == kNilReal ? "nil" : "a value");

    x->sendShutdown();
    x->sendFlush();
    x->close();
  } catch (xthrowable* e) {
    xcaught failure(e);  // gives the exception's reference back
    std::fprintf(stderr, "cppcall: %s\n", failure->message().CastToCString());
    return 1;
  }
  return 0;
}
