// The socket layer under faults injected into its system calls (SysFaults,
// through the table in gvtsyscalls.h): interrupted calls, a failing poll,
// sends and receives that move fewer bytes than asked. Each case checks that
// its fault was really applied, and the descriptor test that every socket the
// platform makes is closed exactly once, whichever way it ends.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "gvtnet.h"
#include "gvtsocketstream.h"
#include "rawpeer.h"
#include "sysfaults.h"
#include "watchdog.h"
#include "wirebytes.h"
#include "zuntcpxport.h"

namespace {

using zuntest::be;
using zuntest::Bytes;
using zuntest::concat;
using zuntest::hex;
using zuntest::str;
using zuntest::Sys;
using zuntest::SysFaults;

const gvtTimeval kWait = gvtTimeval::Millis(5000);

gvtIORC tryRead(gvtSocketStream& s, gvtZString& v) { return s.TryRead(v, 0); }
template <class T>
gvtIORC tryRead(gvtSocketStream& s, T& v) {
  return s.TryRead(v);
}

// A value taken as the transport takes it: whole, or a wait for the rest.
template <class T>
bool receive(gvtSocketStream& s, T& v, gvtTimeval wait = kWait) {
  if (tryRead(s, v) == IORC_NOT_READY && !s.Wait(wait)) return false;
  return s.Read(v) == IORC_OK;
}

// A stream on one end of a loopback connection with a raw peer on the
// other, and a listening server, all made before any fault is planned.
struct Scene {
  Scene() {
    zuntest::RawPair pair = zuntest::connectedPair();
    stream.Attach(pair.a.take());
    stream.Use(&wire);
    peer = std::move(pair.b);
    if (!server.Init(0, nullptr)) throw std::runtime_error(server.error());
  }

  zunrpcSerializer wire;  // outlives the streams
  gvtSocketStream stream;
  zuntest::RawPeer peer;
  gvtNetBaseServer server;
};

// Connects `client` to the scene's server and accepts into `accepted`.
void connectBoth(Scene& s, gvtSocketStream& client, gvtSocketStream& accepted) {
  gvtNetAddress address(s.server.Port(), "127.0.0.1");
  ASSERT_TRUE(gvtNetBaseServer::Connect(client, address, kWait));
  ASSERT_TRUE(s.server.Accept(accepted, kWait));
  client.Use(&s.wire);
  accepted.Use(&s.wire);
  client << 0x0a0b0c0d;
  ASSERT_TRUE(client.Flush());
  int got = 0;
  ASSERT_TRUE(receive(accepted, got));
  EXPECT_EQ(got, 0x0a0b0c0d) << "the two streams are not the two ends of one connection";
}

// A client waiting to be accepted, accepted with `call` interrupted once.
void acceptInterrupted(Scene& s, SysFaults& f, Sys call) {
  zuntest::RawPeer client = zuntest::RawPeer::connectTo(s.server.Port());
  f.interrupt(call);
  gvtSocketStream accepted;
  EXPECT_TRUE(s.server.Accept(accepted, kWait));
  EXPECT_TRUE(accepted.IsOpen());
}

TEST(InterruptedCalls, EachIsRetriedAndItsWorkDone) {
  zuntest::Watchdog dog(60);
  const struct {
    const char* name;
    Sys call;
    int minCalls;  // the interrupted one and the retry, both through the table
    std::function<void(Scene&, SysFaults&)> run;
  } cases[] = {
      {"recv, taking what is there", Sys::Recv, 2,
       [](Scene& s, SysFaults& f) {
         s.peer.send(be(0x01020304, 4));
         f.interrupt(Sys::Recv);
         int v = 0;
         ASSERT_TRUE(receive(s.stream, v, gvtTimeval::Infinite()));
         EXPECT_EQ(v, 0x01020304);
       }},
      {"recv, blocked for the rest", Sys::Recv, 2,
       [](Scene& s, SysFaults& f) {
         int v = 0;
         ASSERT_EQ(s.stream.TryRead(v), IORC_NOT_READY);
         f.interrupt(Sys::Recv);
         std::thread later([&] {
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
           s.peer.send(be(0x01020304, 4));
         });
         EXPECT_TRUE(s.stream.Wait(gvtTimeval::Infinite()));
         later.join();
         ASSERT_EQ(s.stream.Read(v), IORC_OK);
         EXPECT_EQ(v, 0x01020304);
       }},
      {"sendmsg", Sys::Sendmsg, 2,
       [](Scene& s, SysFaults& f) {
         f.interrupt(Sys::Sendmsg);
         s.stream << 0x01020304;
         EXPECT_TRUE(s.stream.Flush());
         EXPECT_EQ(hex(s.peer.recv(4)), "01 02 03 04");
       }},
      {"poll, waiting for input", Sys::Poll, 2,
       [](Scene& s, SysFaults& f) {
         int v = 0;
         ASSERT_EQ(s.stream.TryRead(v), IORC_NOT_READY);
         f.interrupt(Sys::Poll);
         s.peer.send(be(0x01020304, 4));
         EXPECT_TRUE(s.stream.Wait(kWait));
         ASSERT_EQ(s.stream.Read(v), IORC_OK);
         EXPECT_EQ(v, 0x01020304);
       }},
      {"poll, waiting for a client", Sys::Poll, 2, [](Scene& s, SysFaults& f) { acceptInterrupted(s, f, Sys::Poll); }},
      {"accept4", Sys::Accept4, 2, [](Scene& s, SysFaults& f) { acceptInterrupted(s, f, Sys::Accept4); }},
      // An interrupted connect is not made again: it goes on in the
      // background, and the poll that follows sees it complete.
      {"connect", Sys::Connect, 1,
       [](Scene& s, SysFaults& f) {
         f.interrupt(Sys::Connect);
         gvtSocketStream client, accepted;
         connectBoth(s, client, accepted);
         EXPECT_GE(f.calls(Sys::Poll), 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    SysFaults faults;
    c.run(scene, faults);
    EXPECT_EQ(faults.faulted(c.call), 1) << "the interruption was never injected";
    EXPECT_GE(faults.calls(c.call), c.minCalls);
  }
}

TEST(FailingPoll, EndsTheWaitWithItsErrorRecorded) {
  zuntest::Watchdog dog(60);
  const struct {
    const char* name;
    std::function<void(Scene&, SysFaults&)> run;
  } cases[] = {
      {"waiting for input",
       [](Scene& s, SysFaults& f) {
         int v = 7;
         ASSERT_EQ(s.stream.TryRead(v), IORC_NOT_READY);
         f.fail(Sys::Poll, ENOMEM);
         const auto start = std::chrono::steady_clock::now();
         EXPECT_FALSE(s.stream.Wait(kWait));
         EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "waited for the timeout";
         EXPECT_TRUE(s.stream.AtEnd());
         EXPECT_EQ(s.stream.LastError(), ENOMEM);
         EXPECT_EQ(s.stream.Read(v), IORC_READ_FAILED);
         EXPECT_EQ(v, 7);
       }},
      {"waiting for a client",
       [](Scene& s, SysFaults& f) {
         zuntest::RawPeer client = zuntest::RawPeer::connectTo(s.server.Port());
         f.fail(Sys::Poll, ENOMEM);
         gvtSocketStream accepted;
         EXPECT_FALSE(s.server.Accept(accepted, kWait));
         EXPECT_FALSE(accepted.IsOpen());
         // The server is unharmed: the next accept takes the client.
         EXPECT_TRUE(s.server.Accept(accepted, kWait));
       }},
      {"waiting for a connect",
       [](Scene& s, SysFaults& f) {
         f.fail(Sys::Poll, ENOMEM);
         gvtNetAddress address(s.server.Port(), "127.0.0.1");
         gvtSocketStream client;
         EXPECT_FALSE(gvtNetBaseServer::Connect(client, address, kWait));
         EXPECT_FALSE(client.IsOpen());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    SysFaults faults;
    c.run(scene, faults);
    EXPECT_EQ(faults.faulted(Sys::Poll), 1) << "the failure was never injected";
  }
}

// A write too big for the output buffer goes out in one sendmsg of two
// pieces: what was buffered (25 ints and a string's header), then the
// string's body. A kernel that takes only part of it leaves the rest to the
// next sendmsg, which must start exactly where the first stopped.
TEST(ShortSendmsg, EveryByteStillArrivesInOrder) {
  zuntest::Watchdog dog(60);
  constexpr size_t kAhead = 25 * 4 + 2;
  constexpr size_t kBody = 9000;
  static_assert(kBody >= gvtSocketBuf::kOutCapacity, "the body must bypass the buffer");
  std::string body(kBody, '\0');
  for (size_t i = 0; i < kBody; ++i) body[i] = static_cast<char>('A' + i % 53);
  Bytes want;
  for (int i = 0; i < 25; ++i) want = concat({want, be(0x01000000u + i, 4)});
  want = concat({want, str(body), {'!'}});

  const struct {
    const char* name;
    size_t taken;
  } cases[] = {
      {"one byte", 1},
      {"inside the first piece", 50},
      {"one short of its end", kAhead - 1},
      {"exactly the first piece", kAhead},
      {"one byte into the second", kAhead + 1},
      {"inside the second piece", kAhead + 4000},
      {"one short of everything", kAhead + kBody - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    SysFaults faults;
    faults.cap(Sys::Sendmsg, c.taken);
    Bytes got;
    std::thread reader([&] { got = s.peer.recv(want.size(), 10000); });
    for (int i = 0; i < 25; ++i) s.stream << 0x01000000 + i;
    s.stream << body.c_str() << '!';
    EXPECT_FALSE(s.stream.Failed());
    EXPECT_TRUE(s.stream.Flush());
    reader.join();
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the bytes differ";

    EXPECT_EQ(faults.faulted(Sys::Sendmsg), 1);
    const auto sends = faults.requests(Sys::Sendmsg);
    ASSERT_GE(sends.size(), 2u);
    EXPECT_EQ(sends[0].bytes, kAhead + kBody);
    EXPECT_EQ(sends[0].pieces, 2u);
    // The second call asks for exactly what the first left.
    EXPECT_EQ(sends[1].bytes, kAhead + kBody - c.taken);
    EXPECT_EQ(sends[1].pieces, c.taken < kAhead ? 2u : 1u);
  }
}

TEST(ShortRecv, ValuesArriveWholeAPieceAtATime) {
  zuntest::Watchdog dog(60);
  const std::string text(300, 't');
  const double real = -2.5e-3;
  const Bytes wire = concat({str(text), be(0x01020304, 4), be(0x0102030405060708, 8), zuntest::host(real)});
  for (size_t cap : {size_t{1}, size_t{3}, size_t{7}}) {
    SCOPED_TRACE("at most " + std::to_string(cap) + " bytes a recv");
    Scene s;
    SysFaults faults;
    faults.cap(Sys::Recv, cap, -1);
    s.peer.send(wire);
    gvtZString gotText;
    int i = 0;
    int64_t l = 0;
    double d = 0;
    ASSERT_TRUE(receive(s.stream, gotText));
    ASSERT_TRUE(receive(s.stream, i));
    ASSERT_TRUE(receive(s.stream, l));
    ASSERT_TRUE(receive(s.stream, d));
    EXPECT_EQ(std::string(gotText.c_str()), text);
    EXPECT_EQ(i, 0x01020304);
    EXPECT_EQ(l, 0x0102030405060708);
    EXPECT_EQ(std::memcmp(&d, &real, sizeof d), 0);
    EXPECT_EQ(s.stream.Buffered(), 0u);
    // Every recv was cut short, so it took at least this many.
    EXPECT_GE(faults.faulted(Sys::Recv), static_cast<int>((wire.size() + cap - 1) / cap));
  }
}

TEST(Descriptors, EveryOneThePlatformMakesIsClosedExactlyOnce) {
  zuntest::Watchdog dog(60);
  SysFaults faults;
  {
    zunrpcSerializer wire;
    // A connection between two transports, closed from either end, twice.
    auto server = zunrpcTcpXport::openServer(-1);
    auto client = zunrpcTcpXport::openClient("127.0.0.1", server->getPort(), kWait);
    server->awaitConnection();
    server->useSerializer(&wire);
    client->useSerializer(&wire);
    client->sendInt(5);
    client->sendFlush();
    EXPECT_EQ(server->recvInt(), 5);
    client->close();
    client->close();
    // A second peer of a server with many, closed by going.
    {
      auto second = zunrpcTcpXport::openClient("127.0.0.1", server->getPort(), kWait);
      std::unique_ptr<zunrpcTcpXport> accepted = server->acceptNext();
    }
    server->close();
    server->close();

    // A port in use: the second server's socket never listens.
    gvtNetBaseServer a, b;
    ASSERT_TRUE(a.Init(0, nullptr));
    EXPECT_FALSE(b.Init(a.Port(), nullptr));
    // Init again on a server that listens: the old socket goes.
    ASSERT_TRUE(a.Init(0, nullptr));
    gvtNetAddress address(a.Port(), "127.0.0.1");

    // A refused connect.
    {
      gvtNetBaseServer gone;
      ASSERT_TRUE(gone.Init(0, nullptr));
      gvtNetAddress refused(gone.Port(), "127.0.0.1");
      gone.Shutdown();
      gvtSocketStream s;
      EXPECT_FALSE(gvtNetBaseServer::Connect(s, refused, kWait));
    }
    // A connect whose poll fails.
    {
      faults.fail(Sys::Poll, ENOMEM);
      gvtSocketStream s;
      EXPECT_FALSE(gvtNetBaseServer::Connect(s, address, kWait));
      EXPECT_EQ(faults.faulted(Sys::Poll), 1);
    }
    // A stream given a second connection drops the first, and a stream
    // accepted into twice likewise; both close the last when they go.
    {
      gvtSocketStream s, accepted;
      ASSERT_TRUE(gvtNetBaseServer::Connect(s, address, kWait));
      ASSERT_TRUE(a.Accept(accepted, kWait));
      ASSERT_TRUE(gvtNetBaseServer::Connect(s, address, kWait));
      ASSERT_TRUE(a.Accept(accepted, kWait));
    }
    // A close that reports an error has closed all the same, once.
    {
      gvtSocketStream s, accepted;
      ASSERT_TRUE(gvtNetBaseServer::Connect(s, address, kWait));
      ASSERT_TRUE(a.Accept(accepted, kWait));
      faults.fail(Sys::Close, EIO);
      EXPECT_EQ(s.Close(), IORC_WRITE_FAILED);
      EXPECT_EQ(faults.faulted(Sys::Close), 1);
      EXPECT_EQ(s.Close(), IORC_OK);  // nothing left to close
    }
  }
  // Made through the table: the two transports' sockets and the accepted
  // one (3), the second peer and its accepted end (2), the servers' (a
  // twice, b, gone: 4), the two connects that failed, the three that did
  // not and the three accepted ends (8).
  EXPECT_EQ(faults.opened(), 17) << "the injector did not see every socket made";
  EXPECT_EQ(faults.stillOpen(), 0);
  EXPECT_EQ(faults.closedTwice(), 0);
}

}  // namespace
