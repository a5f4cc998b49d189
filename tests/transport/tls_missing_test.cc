// A system without OpenSSL 3: TLS fails on its first use, saying what is
// missing, and everything else works as before. The loader is made to
// look for a library that does not exist.
#include <gtest/gtest.h>

#include "failure.h"
#include "gvttlsapi.h"
#include "link.h"
#include "rawpeer.h"
#include "zuntcpxport.h"

namespace {

struct LoaderLooksElsewhere {
  LoaderLooksElsewhere() { gvtTlsLoadFromForTest("libssl-not-here.so.3"); }
  ~LoaderLooksElsewhere() { gvtTlsLoadFromForTest(nullptr); }
};

TEST(TlsWithoutOpenSsl, EachTlsOpenSaysWhatIsMissingAndPlainTcpWorks) {
  LoaderLooksElsewhere missing;
  zunrpcTlsSettings s;
  s.caFile = "/proc/self/exe";  // read before the library is looked for
  s.certFile = s.caFile;
  s.keyFile = s.caFile;
  const std::string want =
      "xportXTls(TLS): TLS needs OpenSSL 3 (libssl.so.3): libssl-not-here.so.3: cannot open shared object file: No "
      "such file or directory";
  zuntest::RawListener listener;
  EXPECT_EQ(zuntest::failureAndDetailOf([&] {
              zunrpcTcpXport::openClient("127.0.0.1", listener.port(), gvtTimeval{5, 0}, s)->close();
            }),
            want);
  EXPECT_EQ(zuntest::failureAndDetailOf([&] { zunrpcTcpXport::openServer("127.0.0.1", 0, s)->close(); }), want);

  zuntest::Link l(zuntest::Role::Client, zuntest::Socket::Tcp);
  l.x->sendInt(5);
  l.x->sendFlush();
  EXPECT_EQ(zuntest::hex(l.peer.recv(4)), "00 00 00 05");
}

}  // namespace
