// How a C++ caller catches a transport failure and reads what it says:
// its kind, what failed, and why. Connects to a port nothing listens on.
//   cppcatch PORT
#include <cstdio>
#include <cstdlib>

#include "zuntcpxport.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cppcatch PORT\n");
    return 2;
  }
  try {
    std::unique_ptr<zunrpcTcpXport> x =
        zunrpcTcpXport::connect("127.0.0.1", std::atoi(argv[1]), gvtTimeval{0, 500000});
    x->close();
  } catch (xthrowable* e) {
    xcaught failure(e);  // holds the one reference, and gives it back
    // Every failure of the transport is an xportXFailure; its type name is its kind.
    if (auto* f = dynamic_cast<xportXFailure*>(failure.get())) {
      std::printf("kind: %s\nlabel: %s\ndetail: %s\n", f->getZunTypeName().CastToCString(),
                  f->label().CastToCString(), f->detail().CastToCString());
      return 1;
    }
    std::printf("another failure: %s\n", failure->message().CastToCString());
    return 1;
  }
  return 0;
}
