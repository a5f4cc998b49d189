// The cell behind a NativeTransport object, without a JVM: one call at a
// time, a close from any thread that wakes the call inside and waits for it,
// closes racing each other and racing calls, and the receive timeout's
// setting. Under the sanitizer build a call that touched the transport after
// its release would fail here.
#include "zunjavacell.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "failure.h"
#include "rawpeer.h"
#include "watchdog.h"

namespace {

using zuntest::Bytes;
using zuntest::failureOf;
using zuntest::RawListener;
using zuntest::RawPeer;
using zuntest::Watchdog;

// A cell holding a client transport, serializer installed, and the raw peer
// it is connected to.
struct CellLink {
  CellLink() {
    cell = std::make_unique<zunjavaCell>(zunrpcTcpXport::openClient("127.0.0.1", listener.port(), gvtTimeval{5, 0}));
    cell->installSerializer();
    peer = RawPeer(listener.accept());
  }
  RawListener listener;
  std::unique_ptr<zunjavaCell> cell;
  RawPeer peer;
};

// What a call inside the cell raised, "" when none.
template <class F>
std::string inside(zunjavaCell& cell, const char* label, F&& f) {
  return failureOf([&] {
    zunjavaCall x(cell, label);
    f(*x);
  });
}

bool seesEnd(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return false;
  char b;
  return ::recv(fd, &b, 1, 0) == 0;
}

TEST(Cell, ASecondThreadIsRefusedAndTheCallInsideGetsItsValue) {
  Watchdog dog(30);
  CellLink l;
  std::atomic<bool> entered{false};
  int got = 0;
  std::thread receiving([&] {
    zunjavaCall x(*l.cell, "recvInt");
    entered = true;
    got = x->recvInt();
  });
  while (!entered) std::this_thread::yield();
  // Refused before anything is touched: the refused send and flush put no
  // byte on the wire.
  EXPECT_EQ(inside(*l.cell, "sendInt",
                   [](zunrpcTcpXport& x) {
                     x.sendInt(1);
                     x.sendFlush();
                   }),
            "xportXConcurrentUse(sendInt)");
  l.peer.send(Bytes{0, 0, 0, 42});
  receiving.join();
  EXPECT_EQ(got, 42);
  EXPECT_EQ(l.peer.recvAll(100), Bytes{});
  // Free again once the call has left, from any thread.
  EXPECT_EQ(inside(*l.cell, "sendFlush", [](zunrpcTcpXport& x) { x.sendFlush(); }), "");
}

TEST(Cell, CloseFromAnotherThreadWakesTheCallInsideAndClosesOnceItLeft) {
  Watchdog dog(30);
  CellLink l;
  l.peer.send(Bytes{0, 0});  // half an int: the receive waits for the rest
  std::atomic<bool> entered{false};
  std::string raised = "still running";
  std::thread receiving([&] {
    raised = failureOf([&] {
      zunjavaCall x(*l.cell, "recvInt");
      entered = true;
      x->recvInt();
    });
  });
  while (!entered) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  l.cell->close();
  // The peer has seen the end by the time close returns.
  EXPECT_TRUE(seesEnd(l.peer.fd()));
  receiving.join();
  EXPECT_EQ(raised, "xportXConnectionClosed(recvInt)");
  EXPECT_EQ(inside(*l.cell, "recvInt", [](zunrpcTcpXport& x) { x.recvInt(); }), "xportXNotConnected(recvInt)");
}

TEST(Cell, AfterCloseEveryCallIsRefusedAndCloseDoesNothing) {
  Watchdog dog(30);
  auto cell = std::make_unique<zunjavaCell>(zunrpcTcpXport::openServer(-1));
  int port = cell->port("getPort");
  EXPECT_NE(port, 0);
  EXPECT_EQ(cell->recvTimeoutSeconds("getReceiveTimeout"), 0);
  cell->close();
  EXPECT_THROW(RawPeer::connectTo(port), std::runtime_error);  // the listening socket is gone
  EXPECT_EQ(inside(*cell, "waitForConnection", [](zunrpcTcpXport& x) { x.awaitConnection(); }),
            "xportXNotConnected(waitForConnection)");
  EXPECT_EQ(failureOf([&] { cell->port("getPort"); }), "xportXNotConnected(getPort)");
  EXPECT_EQ(failureOf([&] { cell->recvTimeoutSeconds("getReceiveTimeout"); }), "xportXNotConnected(getReceiveTimeout)");
  EXPECT_EQ(failureOf([&] { cell->recvSpinSeconds("getReceiveSpin"); }), "xportXNotConnected(getReceiveSpin)");
  cell->close();
}

// Closers and callers all at once, again and again: each call completes,
// is refused, or raises because the connection went; each close returns;
// nothing touches the released transport (the sanitizers watch).
TEST(Cell, ClosesRacingEachOtherAndCalls) {
  Watchdog dog(60);
  for (int round = 0; round < 50; ++round) {
    CellLink l;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    std::vector<std::string> odd(4);
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        for (int n = 0; n < 200; ++n) {
          std::string r = inside(*l.cell, "sendInt", [&](zunrpcTcpXport& x) {
            x.sendInt(n);
            if (n % 16 == 0) x.sendFlush();
          });
          if (!r.empty() && r != "xportXConcurrentUse(sendInt)" && r != "xportXNotConnected(sendInt)" &&
              r != "xportXConnectionClosed(sendFlush)") {
            odd[i] = r;
          }
        }
      });
    }
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        l.cell->close();
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    for (const std::string& r : odd) EXPECT_EQ(r, "");
    EXPECT_EQ(inside(*l.cell, "sendInt", [](zunrpcTcpXport& x) { x.sendInt(0); }), "xportXNotConnected(sendInt)");
  }
}

TEST(Cell, AnUnclosedCellClosesWhenItGoes) {
  Watchdog dog(30);
  CellLink l;
  l.cell.reset();
  EXPECT_TRUE(seesEnd(l.peer.fd()));
}

// The receive timeout's and the receive spin's settings, each as the
// transport takes it and as the getter reads it back.
TEST(Cell, ReceiveTimeoutAndSpinSettings) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  struct Setting {
    const char* label;
    void (zunjavaCell::*set)(double);
    double (zunjavaCell::*get)(const char*) const;
    gvtTimeval (zunrpcTcpXport::*inTransport)() const;
  };
  const Setting timeout{"setReceiveTimeout", &zunjavaCell::setRecvTimeout, &zunjavaCell::recvTimeoutSeconds,
                        &zunrpcTcpXport::getRecvTimeout};
  const Setting spin{"setReceiveSpin", &zunjavaCell::setRecvSpin, &zunjavaCell::recvSpinSeconds,
                     &zunrpcTcpXport::getRecvSpin};
  const struct {
    const Setting& setting;
    double seconds;
    double readBack;         // NaN: refused
    gvtTimeval inTransport;  // afterwards
  } cases[] = {
      {timeout, 2.5, 2.5, {2, 500000}},
      {timeout, 0, 0, gvtTimeval::Infinite()},
      {timeout, 1e126, 0, gvtTimeval::Infinite()},
      {timeout, kInf, 0, gvtTimeval::Infinite()},
      {timeout, 1e-9, 1e-9, {0, 1}},  // too short for a microsecond, still a limit
      {timeout, -1, kNaN, {7, 0}},
      {timeout, -1e-300, kNaN, {7, 0}},
      {timeout, kNaN, kNaN, {7, 0}},
      {spin, 0.0001, 0.0001, {0, 100}},
      {spin, 0, 0, {0, 0}},  // off
      {spin, -0.0, 0, {0, 0}},
      {spin, kInf, kInf, gvtTimeval::Infinite()},  // as long as the receive waits
      {spin, 3e9, 3e9, gvtTimeval::Infinite()},
      {spin, 1e-9, 1e-9, {0, 1}},  // too short for a microsecond, still a spin
      {spin, -1, kNaN, {7, 0}},
      {spin, -1e-300, kNaN, {7, 0}},
      {spin, kNaN, kNaN, {7, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting.label) + " " + std::to_string(c.seconds));
    CellLink l;
    auto set = [&](double seconds) {
      return inside(*l.cell, c.setting.label, [&](zunrpcTcpXport&) { ((*l.cell).*c.setting.set)(seconds); });
    };
    ASSERT_EQ(set(7), "");
    std::string raised = set(c.seconds);
    double readBack = ((*l.cell).*c.setting.get)("getter");
    gvtTimeval inTransport;
    ASSERT_EQ(inside(*l.cell, "recvInt", [&](zunrpcTcpXport& x) { inTransport = (x.*c.setting.inTransport)(); }), "");
    if (std::isnan(c.readBack)) {
      EXPECT_EQ(raised, std::string("xportXBadArgument(") + c.setting.label + ")");
      EXPECT_EQ(readBack, 7);  // unchanged
    } else {
      EXPECT_EQ(raised, "");
      EXPECT_EQ(readBack, c.readBack);
      EXPECT_FALSE(std::signbit(readBack));
    }
    EXPECT_TRUE(inTransport == c.inTransport) << inTransport.tv_sec << " s " << inTransport.tv_usec << " us";
  }
  CellLink l;
  EXPECT_EQ(zuntest::failureAndDetailOf([&] {
              zunjavaCall x(*l.cell, "setReceiveSpin");
              l.cell->setRecvSpin(-1);
            }),
            "xportXBadArgument(setReceiveSpin): -1 seconds: a spin is 0 (off) or more");
}

}  // namespace
