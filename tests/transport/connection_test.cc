// Connection management of the TCP transport: listening, connecting within a
// deadline, accepting, closing, and the deadline loop that the waits share.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "failure.h"
#include "fakeresolver.h"
#include "rawpeer.h"
#include "zunrpcsettings.h"
#include "zuntcpxport.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Outcome {
  bool finished = false;  // came back within the bound
  std::string raised;     // the exception's type name, "" when none
  std::string label;      // the label of an xportXFailure
  Clock::duration took{};
};

// Runs f on a thread of its own and waits for it at most `bound`. A call that
// does not come back is left running, detached, so that the test fails
// instead of hanging; f must therefore own everything it touches.
Outcome runBounded(std::function<void()> f, seconds bound = seconds(10)) {
  auto done = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> result = done->get_future();
  std::thread([done, f = std::move(f)] {
    Outcome o;
    o.finished = true;
    Clock::time_point start = Clock::now();
    try {
      f();
    } catch (xthrowable* e) {
      xcaught c(e);
      o.raised = c->getZunTypeName().CastToCString();
      if (auto* f = dynamic_cast<xportXFailure*>(e)) o.label = f->label().CastToCString();
    }
    o.took = Clock::now() - start;
    done->set_value(o);
  }).detach();
  if (result.wait_for(bound) != std::future_status::ready) return Outcome{};
  return result.get();
}

// True when the peer at fd sees the end of the stream (not merely silence)
// within 5 s.
bool seesEndOfStream(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, 0) == 0;
}

// A loopback port on which nothing listens (as far as anyone can know).
std::shared_ptr<zunrpcTcpXport> serverOnFreePort() { return zunrpcTcpXport::openServer(-1); }

TEST(TcpXportState, NewTransportHasInfiniteTimeoutsAndNothingInstalled) {
  zunrpcTcpXport x;
  const struct {
    const char* name;
    gvtTimeval value;
  } timeouts[] = {{"connect", x.getConnectTimeout()}, {"recv", x.getRecvTimeout()}};
  for (const auto& t : timeouts) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.value.tv_sec, 2147483647);
    EXPECT_EQ(t.value.tv_usec, 0);
  }
  EXPECT_EQ(x.getSerializer(), nullptr);
  EXPECT_EQ(x.getPort(), 0);
  EXPECT_FALSE(x.isConnected());
  EXPECT_FALSE(x.isListening());
}

TEST(TcpXportListen, SystemChosenAndGivenPorts) {
  auto chosen = zunrpcTcpXport::openServer(-1);
  int port = chosen->getPort();
  EXPECT_NE(port, 0);
  EXPECT_TRUE(chosen->isListening());
  // Something listens there: a connect succeeds.
  EXPECT_NO_THROW(zuntest::RawPeer::connectTo(port));
  chosen->close();

  // The port just given up is free again.
  auto given = zunrpcTcpXport::openServer(port);
  EXPECT_EQ(given->getPort(), port);
  EXPECT_NO_THROW(zuntest::RawPeer::connectTo(port));
  given->close();
}

TEST(TcpXportListen, PortInUseRaisesListenFailed) {
  zuntest::RawListener taken;
  Outcome o = runBounded([port = taken.port()] { zunrpcTcpXport::openServer(port); });
  ASSERT_TRUE(o.finished);
  EXPECT_EQ(o.raised, "xportXListenFailed");
  EXPECT_EQ(o.label, "openServer");
}

// Every test starts with TVR_JAVA_LISTEN_ADDRESS unset and leaves it as it
// found it.
class ListenAddress : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv(kListenAddressVariable)) saved_ = v;
    ::unsetenv(kListenAddressVariable);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv(kListenAddressVariable, saved_->c_str(), 1);
    } else {
      ::unsetenv(kListenAddressVariable);
    }
  }

  // Whether a client reaches port at host within 5 s.
  static bool reaches(const char* host, int port) {
    gvtNetAddress address(port, host);
    gvtSocketStream stream;
    return gvtNetBaseServer::Connect(stream, address, gvtTimeval{5, 0});
  }

  // A socket bound, not listening, to port on the loopback address of
  // `family`; invalid when something there has the port. While it is held
  // nothing else can listen there, so a connect there is refused unless
  // the server under test listens there itself (and then the bind fails).
  static gvtFd holdLoopback(int family, int port) {
    gvtFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fd;
    sockaddr_storage a{};
    socklen_t length = 0;
    if (family == AF_INET6) {
      auto* six = reinterpret_cast<sockaddr_in6*>(&a);
      six->sin6_family = AF_INET6;
      six->sin6_addr = in6addr_loopback;
      six->sin6_port = htons(static_cast<uint16_t>(port));
      length = sizeof *six;
    } else {
      auto* four = reinterpret_cast<sockaddr_in*>(&a);
      four->sin_family = AF_INET;
      four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      four->sin_port = htons(static_cast<uint16_t>(port));
      length = sizeof *four;
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), length) != 0) return gvtFd();
    return fd;
  }

  // A server from open() whose port is free on the other family's loopback,
  // held there (another process's server on that port and address would
  // answer the check that this one does not listen there); null when ten
  // servers in a row had their port taken there.
  static std::unique_ptr<zunrpcTcpXport> openHeldElsewhere(int otherFamily, gvtFd& held) {
    for (int tries = 0; tries < 10; ++tries) {
      auto server = zunrpcTcpXport::openServer(-1);
      held = holdLoopback(otherFamily, server->getPort());
      if (held.valid()) return server;
      server->close();
    }
    return nullptr;
  }

  std::optional<std::string> saved_;
};

TEST_F(ListenAddress, UnsetOrEmptyListensOnIpv4LoopbackOnly) {
  EXPECT_EQ(zunrpcListenAddress(), nullptr);
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(value ? "empty" : "unset");
    if (value) ::setenv(kListenAddressVariable, value, 1);
    std::unique_ptr<zunrpcTcpXport> server;
    gvtFd held;
    if (zuntest::haveIpv6Loopback()) {
      server = openHeldElsewhere(AF_INET6, held);
      ASSERT_TRUE(server) << "the port of each server was in use on ::1";
      EXPECT_FALSE(reaches("::1", server->getPort()));
    } else {
      server = zunrpcTcpXport::openServer(-1);
    }
    EXPECT_TRUE(reaches("127.0.0.1", server->getPort()));
    server->close();
  }
}

TEST_F(ListenAddress, EachServerOpenListensWhereTheVariableSays) {
  if (!zuntest::haveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  ::setenv(kListenAddressVariable, "::1", 1);
  ASSERT_STREQ(zunrpcListenAddress(), "::1");
  gvtFd held;
  auto v6 = openHeldElsewhere(AF_INET, held);
  ASSERT_TRUE(v6) << "the port of each server was in use on 127.0.0.1";
  EXPECT_TRUE(reaches("::1", v6->getPort()));
  EXPECT_FALSE(reaches("127.0.0.1", v6->getPort()));
  // Read again at the next open.
  ::setenv(kListenAddressVariable, "127.0.0.1", 1);
  auto v4 = zunrpcTcpXport::openServer(-1);
  EXPECT_TRUE(reaches("127.0.0.1", v4->getPort()));
  v6->close();
  v4->close();
}

TEST_F(ListenAddress, ANameIsLookedUpAndABadAddressSaysWhy) {
  zuntest::FakeResolver resolver;
  resolver.notFound("nosuch.invalid");
  ::setenv(kListenAddressVariable, "localhost", 1);
  auto named = zunrpcTcpXport::openServer(-1);
  EXPECT_TRUE(reaches("127.0.0.1", named->getPort()));
  named->close();
  const struct {
    const char* value;
    const char* raised;
  } cases[] = {
      {"nosuch.invalid", "xportXListenFailed(openServer): cannot listen on nosuch.invalid port 0: host not found"},
      {"127.1", "xportXBadArgument(openServer): 127.1: hexadecimal and octal IPv4 forms are refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv(kListenAddressVariable, c.value, 1);
    EXPECT_EQ(zuntest::failureAndDetailOf([] { zunrpcTcpXport::openServer(-1); }), c.raised);
  }
}

// A server on the address and port given, whatever TVR_JAVA_LISTEN_ADDRESS
// says.
TEST_F(ListenAddress, AServerListensWhereItIsTold) {
  ::setenv(kListenAddressVariable, "0.0.0.0", 1);
  for (const char* address : {"127.0.0.1", "localhost", "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(address ? address : "null");
    auto chosen = zunrpcTcpXport::openServer(address, 0);
    const int port = chosen->getPort();
    EXPECT_NE(port, 0);
    EXPECT_TRUE(reaches("127.0.0.1", port));
    chosen->close();
    auto given = zunrpcTcpXport::openServer(address, port);
    EXPECT_EQ(given->getPort(), port);
    EXPECT_TRUE(reaches("127.0.0.1", port));
    given->close();
  }
  if (zuntest::haveIpv6Loopback()) {
    auto v6 = zunrpcTcpXport::openServer("[::1]", 0);
    EXPECT_TRUE(reaches("::1", v6->getPort()));
    EXPECT_FALSE(reaches("127.0.0.1", v6->getPort()));
    v6->close();
  }
}

TEST_F(ListenAddress, AServerThatCannotListenSaysWhyWithinTheLookUpTimeout) {
  zuntest::FakeResolver resolver;
  resolver.stall("stalled.invalid");
  zuntest::RawListener taken;
  const std::string port = std::to_string(taken.port());
  const struct {
    const char* address;
    int port;
    std::string raised;
  } cases[] = {
      {"127.0.0.1", 65536, "xportXBadArgument(openServer): port 65536 is out of range 0..65535"},
      {"127.0.0.1", -1, "xportXBadArgument(openServer): port -1 is out of range 0..65535"},
      {"0177.0.0.1", 0, "xportXBadArgument(openServer): 0177.0.0.1: hexadecimal and octal IPv4 forms are refused"},
      {"stalled.invalid", 0, "xportXListenFailed(openServer): cannot listen on stalled.invalid port 0: no answer"},
      {"127.0.0.1", taken.port(),
       "xportXListenFailed(openServer): cannot listen on 127.0.0.1 port " + port + ": " + std::strerror(EADDRINUSE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raised);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(zuntest::failureAndDetailOf(
                  [&] { zunrpcTcpXport::openServer(c.address, c.port, gvtTimeval::Millis(300)); }),
              c.raised);
    EXPECT_LT(Clock::now() - start, seconds(5));
  }
}

TEST(TcpXportConnect, NobodyListeningTimesOutAtTheDeadlineAndLeaksNothing) {
  const zuntest::RefusedPort refused;
  const int port = refused.port();
  int before = zuntest::openDescriptors();
  Outcome o = runBounded([port] { zunrpcTcpXport::openClient("127.0.0.1", port, gvtTimeval{0, 300000}); });
  ASSERT_TRUE(o.finished) << "openClient did not give up";
  EXPECT_EQ(o.raised, "xportXTimeout");
  EXPECT_EQ(o.label, "connect to server");
  // The transport's clock counts whole microseconds: allow the one it drops.
  EXPECT_GE(o.took, milliseconds(300) - std::chrono::microseconds(1));
  EXPECT_LT(o.took, seconds(5));
  EXPECT_EQ(zuntest::openDescriptors(), before);
}

TEST(TcpXportConnect, LocalhostReachesAServerTransport) {
  std::shared_ptr<zunrpcTcpXport> server = serverOnFreePort();
  auto wire = std::make_shared<zunrpcSerializer>();
  auto kind = std::make_shared<int>(0);
  Outcome client = runBounded([server, wire] {
    auto c = zunrpcTcpXport::openClient("localhost", server->getPort(), gvtTimeval{5, 0});
    c->useSerializer(wire.get());
    c->sendCall();
    c->sendFlush();
    c->close();
  });
  ASSERT_TRUE(client.finished);
  EXPECT_EQ(client.raised, "");
  Outcome accepted = runBounded([server, wire, kind] {
    server->awaitConnection();
    server->useSerializer(wire.get());
    *kind = server->recvMessage();
  });
  ASSERT_TRUE(accepted.finished);
  EXPECT_EQ(accepted.raised, "");
  EXPECT_EQ(*kind, 1);
  server->close();
}

// ---- the deadline loop ----

// Attempts that fail until call `succeedOn` (0: never), recording each call.
// After 10 s an attempt succeeds regardless, marked as an escape, so that a
// loop that never stops makes the test fail instead of hanging.
struct Attempts {
  int succeedOn = 0;
  int calls = 0;
  bool escaped = false;
  std::vector<gvtTimeval> waits;
  std::vector<Clock::time_point> starts;
  Clock::time_point escapeAt = Clock::now() + seconds(10);

  static bool attempt(gvtTimeval wait, void* data) {
    auto* a = static_cast<Attempts*>(data);
    a->starts.push_back(Clock::now());
    a->waits.push_back(wait);
    ++a->calls;
    if (a->starts.back() > a->escapeAt) a->escaped = true;
    return a->calls == a->succeedOn || a->escaped;
  }
};

TEST(DeadlineLoop, AttemptsWaitsAndOutcome) {
  const gvtTimeval kInfinite = gvtTimeval::Infinite();
  const struct {
    const char* name;
    gvtTimeval timeout;
    int succeedOn;
    bool raises;
    int minCalls;
    int maxCalls;
  } cases[] = {
      {"timeout 0, failing: one attempt", {0, 0}, 0, true, 1, 1},
      {"timeout 0, succeeding: success wins over the passed deadline", {0, 0}, 1, false, 1, 1},
      // Quick failures are spaced 1 ms, 2 ms, ... up to 20 ms: about 15
      // attempts fit in 200 ms; back to back, or never growing past 1 ms,
      // there would be hundreds.
      {"200 ms, failing", {0, 200000}, 0, true, 4, 59},
      {"200 ms, succeeding at once", {0, 200000}, 1, false, 1, 1},
      {"infinite, succeeding on the 30th", kInfinite, 30, false, 30, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = std::make_shared<Attempts>();
    a->succeedOn = c.succeedOn;
    Outcome o = runBounded(
        [a, timeout = c.timeout] {
          zunrpcTcpXport x;
          x.retryUntilDeadline(&Attempts::attempt, a.get(), timeout, "the label");
        },
        seconds(30));
    ASSERT_TRUE(o.finished);
    EXPECT_FALSE(a->escaped) << "the loop went on for more than 10 s";
    EXPECT_EQ(o.raised, c.raises ? "xportXTimeout" : "");
    if (c.raises) {
      EXPECT_EQ(o.label, "the label");
      gvtTimeval span = c.timeout;
      EXPECT_GE(o.took, std::chrono::microseconds(int64_t{span.tv_sec} * 1000000 + span.tv_usec - 1));
    }
    EXPECT_GE(a->calls, c.minCalls);
    EXPECT_LE(a->calls, c.maxCalls);
    // The first attempt may wait the whole timeout, each later one no
    // longer than what is left of it: none runs past the deadline (by more
    // than the moment between reading the clock and starting the attempt).
    ASSERT_FALSE(a->waits.empty());
    EXPECT_EQ(a->waits[0].tv_sec, c.timeout.tv_sec);
    EXPECT_EQ(a->waits[0].tv_usec, c.timeout.tv_usec);
    for (size_t i = 1; i < a->waits.size() && !c.timeout.IsInfinite(); ++i) {
      SCOPED_TRACE("attempt " + std::to_string(i + 1));
      auto wait = std::chrono::microseconds(int64_t{a->waits[i].tv_sec} * 1000000 + a->waits[i].tv_usec);
      auto span = std::chrono::microseconds(int64_t{c.timeout.tv_sec} * 1000000 + c.timeout.tv_usec);
      EXPECT_LE(a->starts[i] - a->starts[0] + wait, span + milliseconds(1));
    }
  }
}

TEST(DeadlineLoop, QuickFailuresArePausedWithGrowingPauses) {
  auto a = std::make_shared<Attempts>();
  a->succeedOn = 30;
  Outcome o = runBounded(
      [a] {
        zunrpcTcpXport x;
        x.retryUntilDeadline(&Attempts::attempt, a.get(), gvtTimeval::Infinite(), "the label");
      },
      seconds(30));
  ASSERT_TRUE(o.finished);
  ASSERT_EQ(a->calls, 30);
  // A pause is never shorter than 1 ms, and by the 30th attempt it has
  // grown to its longest, 20 ms.
  for (size_t i = 1; i < a->starts.size(); ++i) {
    SCOPED_TRACE("before attempt " + std::to_string(i + 1));
    EXPECT_GE(a->starts[i] - a->starts[i - 1], milliseconds(1));
  }
  EXPECT_GE(a->starts[29] - a->starts[28], milliseconds(20));
}

// ---- accepting and closing ----

TEST(TcpXportAccept, AcceptsAClientAndExchanges) {
  std::shared_ptr<zunrpcTcpXport> server = serverOnFreePort();
  // The kernel completes the connection before anyone accepts it.
  zuntest::RawPeer client = zuntest::RawPeer::connectTo(server->getPort());
  Outcome o = runBounded([server] { server->awaitConnection(); });
  ASSERT_TRUE(o.finished);
  EXPECT_EQ(o.raised, "");
  EXPECT_TRUE(server->isConnected());
  EXPECT_TRUE(server->isListening());

  zunrpcSerializer wire;
  server->useSerializer(&wire);
  server->sendInt(258);
  server->sendFlush();
  EXPECT_EQ(zuntest::hex(client.recv(4)), "00 00 01 02");
  server->close();
  EXPECT_FALSE(server->isConnected());
  EXPECT_FALSE(server->isListening());
  EXPECT_TRUE(seesEndOfStream(client.fd()));
}

TEST(TcpXportClose, ClientCloseEndsTheStream) {
  zuntest::RawListener listener;
  auto client = zunrpcTcpXport::openClient("127.0.0.1", listener.port(), gvtTimeval{5, 0});
  zuntest::RawPeer peer(listener.accept());
  ASSERT_GE(peer.fd(), 0);
  EXPECT_TRUE(client->isConnected());
  client->close();
  EXPECT_FALSE(client->isConnected());
  EXPECT_TRUE(seesEndOfStream(peer.fd()));
  client->close();  // a second close does nothing
  EXPECT_FALSE(client->isConnected());
}

TEST(TcpXportClose, ServerCloseStopsListening) {
  auto server = zunrpcTcpXport::openServer(-1);
  int port = server->getPort();
  server->close();
  EXPECT_FALSE(server->isListening());
  EXPECT_THROW(zuntest::RawPeer::connectTo(port), std::runtime_error);
}

// Whether bytes starts with prefix.
bool startsWith(const zuntest::Bytes& bytes, const zuntest::Bytes& prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// A peer that stopped reading, its buffers and the transport's kernel side
// full: the close sends what fits (nothing, or the start of what was
// buffered) and returns at once, where a flush would wait for good. The
// connection is the test's own, over TCP and over a local socket, filled
// before the transport takes it.
TEST(TcpXportClose, ToAStalledPeerItReturnsAtOnceAndSendsWhatFits) {
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "local" : "TCP");
    gvtFd ours, theirs;
    if (local) {
      int fds[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      ours = gvtFd(fds[0]);
      theirs = gvtFd(fds[1]);
    } else {
      zuntest::RawPair pair = zuntest::connectedPair();
      ours = pair.a.take();
      theirs = pair.b.take();
    }
    const int small = 16384;
    ::setsockopt(ours.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(theirs.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const zuntest::Bytes filler(4096, 0xEE);
    // Until full, and still full a while later: acknowledgements that come
    // late free room, which is filled too.
    size_t filled = 0;
    for (int idle = 0; idle < 4;) {
      ssize_t n = ::send(ours.get(), filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        filled += static_cast<size_t>(n);
        idle = 0;
        continue;
      }
      ASSERT_EQ(errno, EAGAIN);
      ++idle;
      std::this_thread::sleep_for(milliseconds(50));
    }
    auto wire = std::make_shared<zunrpcSerializer>();
    std::shared_ptr<zunrpcTcpXport> x = zunrpcTcpXport::adoptConnection(std::move(ours));
    x->useSerializer(wire.get());
    const std::vector<signed char> buffered(6000, 0x11);
    x->sendBytes(buffered.data(), buffered.size());  // fits the transport's buffer: nothing sent yet
    Outcome o = runBounded([x, wire] { x->close(); });
    ASSERT_TRUE(o.finished) << "the close waited for a peer that does not read";
    EXPECT_LT(o.took, seconds(2));
    EXPECT_FALSE(x->isConnected());
    // What arrives: the filler, then at most what was buffered, then the end.
    zuntest::RawPeer peer(std::move(theirs));
    const zuntest::Bytes got = peer.recvAll(500);
    ASSERT_TRUE(startsWith(got, zuntest::Bytes(filled, 0xEE))) << got.size() << " bytes of " << filled;
    const zuntest::Bytes tail(got.begin() + static_cast<std::ptrdiff_t>(filled), got.end());
    EXPECT_TRUE(startsWith(zuntest::Bytes(buffered.size(), 0x11), tail)) << tail.size() << " bytes after the filler";
    EXPECT_TRUE(seesEndOfStream(peer.fd()));
  }
}

TEST(TcpXportClose, AwaitConnectionWithoutListeningRaisesNotConnected) {
  std::shared_ptr<zunrpcTcpXport> closedServer = serverOnFreePort();
  closedServer->close();
  std::shared_ptr<zunrpcTcpXport> client = std::make_shared<zunrpcTcpXport>();
  const struct {
    const char* name;
    std::shared_ptr<zunrpcTcpXport> x;
  } cases[] = {{"closed server", closedServer}, {"transport that never listened", client}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = runBounded([x = c.x] { x->awaitConnection(); });
    ASSERT_TRUE(o.finished) << "awaitConnection did not come back";
    EXPECT_EQ(o.raised, "xportXNotConnected");
  }
}

TEST(TcpXportSerializer, SecondInstalledWinsAndNeitherIsReleased) {
  // On the heap: a transport that deleted either would be caught freeing it
  // twice.
  auto first = std::make_unique<zunrpcSerializer>();
  auto second = std::make_unique<zunrpcSerializer>();
  {
    zunrpcTcpXport x;
    x.useSerializer(first.get());
    x.useSerializer(second.get());
    EXPECT_EQ(x.getSerializer(), second.get());
    x.close();
  }
  EXPECT_EQ(first->StringSize("ab"), 4);
  EXPECT_EQ(second->StringSize("ab"), 4);
}

}  // namespace
