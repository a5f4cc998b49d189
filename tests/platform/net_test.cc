/*
 * Runs the server, address and stream classes against real sockets, on loopback ports and on local
 * socket paths. The TCP tests mostly listen on port 0, take the port the system chose from Port(),
 * and connect to it or try to listen on it again. The local tests use raw peers and listeners as
 * the other end, and one of them puts its own getsockopt into the gvtSys call table to fake peer
 * credentials for the length of one accept.
 */
#include "gvtnet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fakeresolver.h"
#include "gvtsyscalls.h"
#include "rawpeer.h"
#include "zunrpcserializer.h"

namespace {

using Clock = std::chrono::steady_clock;

// A server whose listening socket a test can look at.
class ProbeServer : public gvtNetBaseServer {
 public:
  // Asks the kernel rather than the server, so the tests see the address really bound. The storage
  // is zeroed first and fits either family; if the call fails, the family stays 0 and BoundText
  // gives empty text.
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
  // The 5 s wait is entered only when the first try does not find the value; a false answer fails
  // the caller's assertion before its own blocking Read.
  return s.TryRead(v) == IORC_OK || s.Wait(gvtTimeval::Millis(5000));
}

using NetTest = ::testing::Test;

TEST_F(NetTest, InitListensOnLoopbackByDefault) {
  ProbeServer server;
  EXPECT_EQ(server.Port(), 0);
  // Port 0 lets the system pick a free port, so tests running side by side do not collide; Port()
  // is 0 before this call and the real port after it.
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
  // The skip comes after the empty-address check, so that half still runs on a machine without
  // IPv6.
  if (!zuntest::haveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  ProbeServer server;
  ASSERT_TRUE(server.Init(0, "::1")) << server.error();
  const sockaddr_storage bound = server.Bound();
  EXPECT_EQ(bound.ss_family, AF_INET6);
  EXPECT_EQ(BoundText(bound), "::1");
  EXPECT_NE(server.Port(), 0);
}

TEST_F(NetTest, InitListensOnANameAfterItsLookUp) {
  zuntest::FakeResolver resolver;
  ProbeServer server;
  ASSERT_TRUE(server.Init(0, "localhost")) << server.error();
  EXPECT_EQ(resolver.lookups("localhost"), 1);
  // IPv4 first, whatever order the resolver gives.
  EXPECT_EQ(BoundText(server.Bound()), "127.0.0.1");
  EXPECT_NE(server.Port(), 0);
}

TEST_F(NetTest, InitThatCannotListenSaysWhy) {
  zuntest::FakeResolver resolver;
  resolver.stall("stalled.invalid");
  for (const char* name : {"no-such-host.invalid", "127.0.0.256", "::1::2", "127.0.0.1 x"}) resolver.notFound(name);
  gvtNetBaseServer taken;
  ASSERT_TRUE(taken.Init(0, nullptr)) << taken.error();
  // Built at run time because the port is the system's choice; taken has to stay listening through
  // the loop for the last two rows to fail this way.
  const std::string inUse =
      "cannot listen on 127.0.0.1 port " + std::to_string(taken.Port()) + ": " + std::strerror(EADDRINUSE);
  struct Case {
    int port;
    const char* address;
    std::string error;
  } cases[] = {
      {0, "no-such-host.invalid", "cannot listen on no-such-host.invalid port 0: host not found"},
      {0, "127.0.0.256", "cannot listen on 127.0.0.256 port 0: host not found"},
      {0, "::1::2", "cannot listen on ::1::2 port 0: host not found"},
      // An address and more is a name: inet_aton's reading is not taken.
      {0, "127.0.0.1 x", "cannot listen on 127.0.0.1 x port 0: host not found"},
      {0, "stalled.invalid", "cannot listen on stalled.invalid port 0: no answer"},
      {0, "0x7f.0.0.1", "0x7f.0.0.1: hexadecimal and octal IPv4 forms are refused"},
      {0, "127.1", "127.1: hexadecimal and octal IPv4 forms are refused"},
      {65536, "127.0.0.1", "port 65536 is out of range 0..65535"},
      {-1, nullptr, "port -1 is out of range 0..65535"},
      {taken.Port(), "127.0.0.1", inUse},
      {taken.Port(), "localhost",
       "cannot listen on localhost port " + std::to_string(taken.Port()) + ": " + std::strerror(EADDRINUSE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address ? c.address : "null") + " port " + std::to_string(c.port));
    gvtNetBaseServer server;
    const Clock::time_point start = Clock::now();
    // The stalled name gets no answer, so this 200 ms limit is what ends its look-up; the 5 s
    // below leave room for a slow machine.
    EXPECT_FALSE(server.Init(c.port, c.address, gvtTimeval::Millis(200)));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "the look-up was not bounded";
    EXPECT_FALSE(server.IsListening());
    EXPECT_EQ(server.error(), c.error);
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
    // Four different bytes, so a lost or misplaced one changes the number. The flush must come
    // before the other end waits, or that wait could run out with the value still on this side.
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
  // Bound with port 0, since a was zeroed; this call writes the port the system chose back into a.
  ASSERT_EQ(getsockname(holder.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  gvtNetAddress address(ntohs(a.sin_port), "127.0.0.1");
  ASSERT_FALSE(address.entries().empty()) << address.error();

  // Counted after the holder socket and the address exist, so a difference at the end comes from
  // the loop: one descriptor lost per attempt would make it 50.
  const int before = zuntest::openDescriptors();
  const auto start = Clock::now();
  for (int i = 0; i < 50; ++i) {
    gvtSocketStream stream;
    EXPECT_FALSE(gvtNetBaseServer::Connect(stream, address, gvtTimeval::Millis(30000)));
    EXPECT_FALSE(stream.IsOpen());
  }
  // 20 s is less than one connect's 30 s limit, so even a single attempt that waited it out fails
  // here.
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
  // Taken while the server still listens, so the connect below aims at the port that was just
  // given up.
  gvtNetAddress address(server.Port(), "127.0.0.1");
  server.Shutdown();
  EXPECT_FALSE(server.IsListening());
  gvtSocketStream client, accepted;
  EXPECT_FALSE(gvtNetBaseServer::Connect(client, address, gvtTimeval::Millis(5000)));
  EXPECT_FALSE(server.Accept(accepted, gvtTimeval::Millis(10)));
  server.Shutdown();  // again: harmless
  EXPECT_FALSE(server.IsListening());
}

// ---- local sockets ----

// The credentials the kernel gives, but for the peers the plan names: the
// first `strangers` peers asked about are of user 4242, and the next
// `unreadable` cannot be asked about at all.
struct CredentialPlan {
  int strangers = 0;
  int unreadable = 0;
} gPlan;

// Changes SO_PEERCRED queries and passes other options straight on. Each planned answer uses up
// one count, strangers before unreadable: with {2, 1} the first two peers get user 4242, the third
// fails with ENOPROTOOPT, and later ones get the real answer. For a stranger the real call runs
// first and just the uid is replaced; if that call fails, the count is not used.
int PlannedCredentials(int fd, int level, int name, void* value, socklen_t* len) {
  if (level == SOL_SOCKET && name == SO_PEERCRED) {
    if (gPlan.strangers == 0 && gPlan.unreadable > 0) {
      --gPlan.unreadable;
      errno = ENOPROTOOPT;
      return -1;
    }
    int r = gvtRealSysCalls.getsockopt(fd, level, name, value, len);
    if (r == 0 && gPlan.strangers > 0) {
      --gPlan.strangers;
      static_cast<ucred*>(value)->uid = 4242;
    }
    return r;
  }
  return gvtRealSysCalls.getsockopt(fd, level, name, value, len);
}

// Global because the hook is a plain function with no place for test state; cleared before each
// accept.
std::vector<std::pair<unsigned, unsigned>> gRefused;
void RecordRefused(unsigned peer, unsigned own) { gRefused.emplace_back(peer, own); }

// True when the peer at fd sees the end of its connection within 5 s.
bool SeesEnd(int fd) {
  pollfd p{fd, POLLIN, 0};
  // Both data and a closed connection make the socket readable, so the one-byte recv decides: 0 is
  // the end, 1 is data. A timeout or poll error counts as not ended.
  if (::poll(&p, 1, 5000) != 1) return false;
  char b;
  return ::recv(fd, &b, 1, 0) == 0;
}

// A peer of another user, or one whose credentials cannot be read, is
// closed as soon as it is accepted, and the same wait goes on to the next
// peer; with every user allowed, nobody is asked.
TEST_F(NetTest, ALocalServerClosesPeersOfAnotherUserAndWaitsOn) {
  zuntest::ScratchDir dir;
  const std::string path = dir.file("server.sock");
  const gvtLocalAddress where(path.c_str());
  // The closed count is also the index of the peer to be accepted: after two strangers, peers 0
  // and 1 are closed and peer 2 is the one. An unreadable peer is closed but not reported, as
  // there is no user to name.
  const struct {
    const char* label;
    bool anyUser;
    CredentialPlan plan;
    size_t closed;    // peers closed before the one accepted
    size_t reported;  // of them, reported to the hook
  } cases[] = {
      {"this user's", false, {0, 0}, 0, 0},
      {"two strangers first", false, {2, 0}, 2, 2},
      {"credentials unknown", false, {0, 1}, 1, 0},
      {"any user allowed", true, {2, 1}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    gvtNetBaseServer server;
    ASSERT_TRUE(server.InitLocal(where, c.anyUser)) << server.error();
    EXPECT_EQ(server.Port(), 0);
    server.OnRefusedPeer(&RecordRefused);
    std::vector<zuntest::RawPeer> peers;
    // All three connect before the accept starts and wait in the queue in this order, enough for
    // two refused peers and one accepted.
    for (int i = 0; i < 3; ++i) peers.push_back(zuntest::RawPeer::connectToPath(path));
    gRefused.clear();
    gPlan = c.plan;
    gvtSys.getsockopt = PlannedCredentials;
    gvtFd accepted = server.AcceptOne(gvtTimeval{5, 0});
    // Restored before the first assertion, which could leave the test early and let the faked call
    // reach later tests.
    gvtSys = gvtRealSysCalls;
    ASSERT_TRUE(accepted.valid());
    for (size_t i = 0; i < c.closed; ++i) EXPECT_TRUE(SeesEnd(peers[i].fd())) << "peer " << i;
    EXPECT_EQ(gRefused, (std::vector<std::pair<unsigned, unsigned>>(c.reported, {4242, geteuid()})));
    // The one accepted is the next peer.
    peers[c.closed].send(zuntest::Bytes{0x2a});
    zunrpcSerializer wire;
    gvtSocketStream stream;
    stream.Attach(std::move(accepted));
    stream.Use(&wire);
    char v = 0;
    ASSERT_TRUE(Arrives(stream, v));
    EXPECT_EQ(stream.Read(v), IORC_OK);
    EXPECT_EQ(v, 0x2a);
    server.Shutdown();
  }
}

// One attempt: what it met, in the words the connect timeout's detail uses.
TEST_F(NetTest, ALocalConnectSaysWhatItMet) {
  zuntest::ScratchDir dir;
  const std::string path = dir.file("c.sock");
  gvtLocalAddress address(path.c_str());
  gvtSocketStream stream;
  EXPECT_FALSE(gvtNetBaseServer::ConnectLocal(stream, address, gvtTimeval{1, 0}));
  EXPECT_EQ(address.error(), "no such socket");
  { zuntest::RawListener stale(path); }
  // The block above opened and closed a listener, leaving the socket file with nobody behind it;
  // connecting then is refused, where a missing file gives the other text. The file is removed
  // before the live listener takes the path.
  EXPECT_FALSE(gvtNetBaseServer::ConnectLocal(stream, address, gvtTimeval{1, 0}));
  EXPECT_EQ(address.error(), "connection refused");
  EXPECT_FALSE(stream.IsOpen());
  ::unlink(path.c_str());
  zuntest::RawListener live(path);
  EXPECT_TRUE(gvtNetBaseServer::ConnectLocal(stream, address, gvtTimeval{1, 0}));
  // Success clears the text left by the refused attempt on this same address.
  EXPECT_EQ(address.error(), "");
  EXPECT_TRUE(stream.IsOpen());
}

}  // namespace
