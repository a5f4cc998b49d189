#include "gvtnet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "rawpeer.h"
#include "zunrpcserializer.h"

namespace {

using Clock = std::chrono::steady_clock;

// A server whose listening socket a test can look at.
class ProbeServer : public gvtNetBaseServer {
 public:
  sockaddr_storage Bound() const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    getsockname(listenFd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    return a;
  }
};

std::string BoundText(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
  } else if (a.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
  }
  return text;
}

// Whether a whole T comes within a bounded wait, so that reading it cannot block.
template <class T>
bool Arrives(gvtSocketStream& s, T& v) {
  return s.TryRead(v) == IORC_OK || s.Wait(gvtTimeval::Millis(5000));
}

using NetTest = ::testing::Test;

TEST_F(NetTest, InitListensOnLoopbackByDefault) {
  ProbeServer server;
  EXPECT_EQ(server.Port(), 0);
  ASSERT_TRUE(server.Init(0, nullptr)) << server.error();
  EXPECT_TRUE(server.IsListening());
  EXPECT_NE(server.Port(), 0);
  EXPECT_EQ(BoundText(server.Bound()), "127.0.0.1");
  EXPECT_TRUE(server.error().empty());
}

TEST_F(NetTest, InitOnAPortInUseFails) {
  gvtNetBaseServer first;
  ASSERT_TRUE(first.Init(0, nullptr)) << first.error();
  gvtNetBaseServer second;
  EXPECT_FALSE(second.Init(first.Port(), nullptr));
  EXPECT_FALSE(second.IsListening());
  EXPECT_FALSE(second.error().empty());
  EXPECT_TRUE(first.IsListening());
}

TEST_F(NetTest, InitListensOnTheAddressGiven) {
  ProbeServer empty;
  ASSERT_TRUE(empty.Init(0, "")) << empty.error();
  EXPECT_EQ(BoundText(empty.Bound()), "127.0.0.1");
  if (!zuntest::haveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  ProbeServer server;
  ASSERT_TRUE(server.Init(0, "::1")) << server.error();
  const sockaddr_storage bound = server.Bound();
  EXPECT_EQ(bound.ss_family, AF_INET6);
  EXPECT_EQ(BoundText(bound), "::1");
  EXPECT_NE(server.Port(), 0);
}

TEST_F(NetTest, BadListenAddressFailsInit) {
  for (const char* value : {"not-an-address", "127.0.0.256", "localhost", "::1::2"}) {
    SCOPED_TRACE(value);
    gvtNetBaseServer server;
    EXPECT_FALSE(server.Init(0, value));
    EXPECT_FALSE(server.IsListening());
    EXPECT_FALSE(server.error().empty());
  }
}

TEST_F(NetTest, AcceptWithoutClientAnswersFalse) {
  gvtNetBaseServer server;
  gvtSocketStream stream;
  EXPECT_FALSE(server.Accept(stream, gvtTimeval::Millis(10)));  // not listening
  ASSERT_TRUE(server.Init(0, nullptr)) << server.error();
  EXPECT_FALSE(server.Accept(stream, gvtTimeval::Millis(50)));
  EXPECT_FALSE(stream.IsOpen());
}

TEST_F(NetTest, ConnectReachesAListeningServer) {
  gvtNetBaseServer server;
  ASSERT_TRUE(server.Init(0, nullptr)) << server.error();
  zunrpcSerializer wire;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    gvtNetAddress address(server.Port(), host);
    ASSERT_TRUE(address.Resolve(gvtTimeval::Millis(5000))) << address.error();
    gvtSocketStream client, accepted;
    ASSERT_TRUE(gvtNetBaseServer::Connect(client, address, gvtTimeval::Millis(5000)));
    EXPECT_TRUE(client.IsOpen());
    ASSERT_TRUE(server.Accept(accepted, gvtTimeval::Millis(5000)));
    // One value each way shows the two streams are the two ends.
    client.Use(&wire);
    accepted.Use(&wire);
    client << 0x0a0b0c0d;
    ASSERT_TRUE(client.Flush());
    int got = 0;
    ASSERT_TRUE(Arrives(accepted, got));
    ASSERT_EQ(accepted.Read(got), IORC_OK);
    EXPECT_EQ(got, 0x0a0b0c0d);
    accepted << 'k';
    ASSERT_TRUE(accepted.Flush());
    char back = 0;
    ASSERT_TRUE(Arrives(client, back));
    ASSERT_EQ(client.Read(back), IORC_OK);
    EXPECT_EQ(back, 'k');
  }
}

TEST_F(NetTest, RefusedConnectFailsAtOnceAndLeaksNothing) {
  // A bound socket that does not listen holds a port where connects are refused.
  gvtFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(holder.valid());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(holder.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  gvtNetAddress address(ntohs(a.sin_port), "127.0.0.1");
  ASSERT_FALSE(address.entries().empty()) << address.error();

  const int before = zuntest::openDescriptors();
  const auto start = Clock::now();
  for (int i = 0; i < 50; ++i) {
    gvtSocketStream stream;
    EXPECT_FALSE(gvtNetBaseServer::Connect(stream, address, gvtTimeval::Millis(30000)));
    EXPECT_FALSE(stream.IsOpen());
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20)) << "a refused connect waited for its timeout";
  EXPECT_EQ(zuntest::openDescriptors(), before);
}

TEST_F(NetTest, AddressThatCannotResolveSaysWhy) {
  struct Case {
    const char* label;
    int port;
    const char* host;
  } cases[] = {
      {"port -1", -1, "127.0.0.1"},
      {"port 65536", 65536, "127.0.0.1"},
      {"unknown host", 80, "no-such-host.invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    gvtNetAddress address(c.port, c.host);
    EXPECT_TRUE(address.entries().empty());
    EXPECT_FALSE(address.Resolve());
    EXPECT_FALSE(address.error().empty());
    gvtSocketStream stream;
    EXPECT_FALSE(gvtNetBaseServer::Connect(stream, address, gvtTimeval::Millis(1000)));
    EXPECT_FALSE(stream.IsOpen());
  }
}

TEST_F(NetTest, ShutdownStopsListening) {
  gvtNetBaseServer server;
  ASSERT_TRUE(server.Init(0, nullptr)) << server.error();
  gvtNetAddress address(server.Port(), "127.0.0.1");
  server.Shutdown();
  EXPECT_FALSE(server.IsListening());
  gvtSocketStream client, accepted;
  EXPECT_FALSE(gvtNetBaseServer::Connect(client, address, gvtTimeval::Millis(5000)));
  EXPECT_FALSE(server.Accept(accepted, gvtTimeval::Millis(10)));
  server.Shutdown();  // again: harmless
  EXPECT_FALSE(server.IsListening());
}

}  // namespace
