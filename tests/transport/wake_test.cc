// What another thread can do to a transport while a call is inside it
// (wake), and the receive timeout: a receive that runs out of time loses
// nothing of a value that partly arrived.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "failure.h"
#include "link.h"
#include "rawpeer.h"
#include "watchdog.h"
#include "zuntcpxport.h"

namespace {

using X = zunrpcTcpXport;
using zuntest::Bytes;
using zuntest::failureOf;
using zuntest::Link;
using zuntest::RawPeer;
using zuntest::Role;
using zuntest::Watchdog;

// True when the peer at fd sees the connection end (a clean end of the
// stream after any bytes still unread, or a reset) within 5 s.
bool seesEnd(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    char b[4096];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

// Runs `call` on a thread of its own, wakes the transport from this one once
// the call has had time to block, and answers what the call raised.
std::string wokenOutcome(X& x, const std::function<void()>& call) {
  std::string raised = "still running";
  std::thread caller([&] { raised = failureOf(call); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  x.wake();
  caller.join();
  return raised;
}

// ---- a call blocked in a connected transport ----

struct BlockedCall {
  const char* name;
  Bytes first;  // what the peer sends before the call blocks
  bool finiteTimeout;
  std::function<void(X&)> call;
  const char* raised;
  // The receive spins for as long as it waits, never sleeping: only the
  // wake can end it before the watchdog does.
  bool spinning = false;
};

class Woken : public ::testing::TestWithParam<std::tuple<zuntest::Ends, BlockedCall>> {
  Watchdog dog_{30};
};

TEST_P(Woken, TheBlockedCallRaisesAndThePeerSeesTheEnd) {
  auto [ends, c] = GetParam();
  Link link(ends);
  if (c.finiteTimeout) link.x->setRecvTimeout(gvtTimeval{60, 0});
  if (c.spinning) link.x->setRecvSpin(gvtTimeval::Infinite());
  if (!c.first.empty()) link.peer.send(c.first);
  int descriptors = zuntest::openDescriptors();
  EXPECT_EQ(wokenOutcome(*link.x, [&] { c.call(*link.x); }), c.raised);
  EXPECT_TRUE(seesEnd(link.peer.fd()));
  // The descriptors stay open until close: the woken call held their numbers.
  EXPECT_EQ(zuntest::openDescriptors(), descriptors);
  // Woken for good: a receive that would wait raises at once.
  EXPECT_EQ(failureOf([&] { link.x->recvLong(); }), "xportXConnectionClosed(recvLong)");
  link.x->wake();  // again: nothing more happens
  link.x->close();
  EXPECT_EQ(zuntest::openDescriptors(), descriptors - (ends.role == Role::Server ? 2 : 1));
}

// A flush whose bytes the peer never reads: fills the kernel's buffers on
// both sides until a send blocks.
void flushForever(X& x) {
  const xstring chunk(std::string(4000, 'x'));
  for (;;) {
    x.sendString(chunk);
    x.sendFlush();
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    BlockingCalls, Woken,
    ::testing::Combine(
        ::testing::ValuesIn(zuntest::everyEnds()),
        ::testing::Values(
            BlockedCall{"RecvMessage", {}, false, [](X& x) { x.recvMessage(); },
                        "xportXConnectionClosed(recvMessage)"},
            BlockedCall{"RecvMessageWithTimeout", {}, true, [](X& x) { x.recvMessage(); },
                        "xportXConnectionClosed(recvMessage)"},
            BlockedCall{"RecvIntMidValue", {0, 0}, false, [](X& x) { x.recvInt(); },
                        "xportXConnectionClosed(recvInt)"},
            BlockedCall{"RecvIntMidValueWithTimeout", {0, 0}, true, [](X& x) { x.recvInt(); },
                        "xportXConnectionClosed(recvInt)"},
            BlockedCall{"RecvStringMidValue", {0, 5, 'a', 'b'}, false, [](X& x) { x.recvString(); },
                        "xportXConnectionClosed(recvString)"},
            BlockedCall{"RecvOptHandleMidValue", {0, 0, 0, 0, 1}, false, [](X& x) { x.recvOptHandle(); },
                        "xportXConnectionClosed(recvHandle)"},
            BlockedCall{"FlushToAStalledPeer", {}, false, flushForever, "xportXConnectionClosed(sendFlush)"},
            BlockedCall{"RecvMessageSpinning", {}, true, [](X& x) { x.recvMessage(); },
                        "xportXConnectionClosed(recvMessage)", true},
            BlockedCall{"RecvIntMidValueSpinning", {0, 0}, true, [](X& x) { x.recvInt(); },
                        "xportXConnectionClosed(recvInt)", true},
            BlockedCall{"RecvIntsSpinning", {0, 0, 0, 1}, true,
                        [](X& x) {
                          int a[3];
                          x.recvInts(a, 3);
                  // clang-format on
                },
                "xportXConnectionClosed(recvInts)",
                true})),
    [](const auto& info) { return zuntest::endsName(std::get<0>(info.param)) + std::get<1>(info.param).name; });

// ---- a server waiting for a client ----

TEST(WokenAccept, AwaitConnectionAndAcceptNextRaiseNotConnected) {
  Watchdog dog(30);
  const std::vector<std::pair<const char*, std::function<void(X&)>>> accepts = {
      {"awaitConnection", [](X& x) { x.awaitConnection(); }},
      {"acceptNext", [](X& x) { x.acceptNext(); }},
  };
  zuntest::ScratchDir dir;
  const std::string path = dir.file("woken.sock");
  for (bool local : {false, true}) {
    for (const auto& [name, accept] : accepts) {
      SCOPED_TRACE(std::string(name) + (local ? " on a local socket" : ""));
      std::unique_ptr<X> server = local ? X::openLocalServer(path.c_str()) : X::openServer(-1);
      EXPECT_EQ(wokenOutcome(*server, [&] { accept(*server); }), "xportXNotConnected(server-side connection)");
      // It accepts no one from now on, and says so at once.
      EXPECT_EQ(failureOf([&] { accept(*server); }), "xportXNotConnected(server-side connection)");
      EXPECT_THROW(local ? RawPeer::connectToPath(path) : RawPeer::connectTo(server->getPort()), std::runtime_error);
      server->close();
    }
  }
}

// Clients arriving while the server is woken: every accept either hands the
// client over or raises, and the client then sees the end; none is kept
// half-attached (ASan and the descriptor count would tell).
TEST(WokenAccept, AClientArrivingDuringTheWakeIsHandedOverOrDropped) {
  Watchdog dog(60);
  int descriptors = zuntest::openDescriptors();
  for (int round = 0; round < 100; ++round) {
    std::unique_ptr<X> server = X::openServer(-1);
    std::string accepted = "still running";
    std::thread accepting([&] { accepted = failureOf([&] { server->awaitConnection(); }); });
    RawPeer client = RawPeer::connectTo(server->getPort());
    server->wake();
    accepting.join();
    ASSERT_TRUE(accepted.empty() || accepted == "xportXNotConnected(server-side connection)") << accepted;
    EXPECT_TRUE(seesEnd(client.fd()));
    server->close();
  }
  EXPECT_EQ(zuntest::openDescriptors(), descriptors);
}

// ---- the receive timeout ----

// A receive with part of its value arrived: it runs out of time, labelled
// with the receive; the rest arrives; the same receive then gets the whole
// value, and nothing more is left.
struct PartValue {
  const char* name;
  Bytes first;
  Bytes rest;
  std::function<std::string(X&)> recv;
  const char* label;
  std::string value;
};

class RecvTimeout : public ::testing::TestWithParam<PartValue> {
  Watchdog dog_{30};
};

// The same with a spin that lasts the whole wait: the timeout still ends it.
TEST_P(RecvTimeout, LosesNothingOfAValueThatPartlyArrived) {
  const PartValue& c = GetParam();
  for (gvtTimeval spin : {gvtTimeval(), gvtTimeval::Infinite()}) {
    SCOPED_TRACE(spin.IsInfinite() ? "spinning" : "not spinning");
    Link link(Role::Client);
    link.x->setRecvTimeout(gvtTimeval::Millis(50));
    link.x->setRecvSpin(spin);
    link.peer.send(c.first);
    std::string value;
    EXPECT_EQ(zuntest::failureAndDetailOf([&] { value = c.recv(*link.x); }),
              std::string("xportXTimeout(") + c.label + "): no " +
                  (c.label == std::string("receiving a message") ? "message" : "whole value") + " within 0.05 s");
    link.peer.send(c.rest);
    EXPECT_EQ(failureOf([&] { value = c.recv(*link.x); }), "");
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(failureOf([&] { link.x->recvByte(); }), "xportXTimeout(recvByte)");
  }
}

std::string text(const xstring& s) { return s.IsNil() ? "nil" : s.CastToCString(); }

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Receives, RecvTimeout,
    ::testing::Values(
        PartValue{"RecvMessage", {}, {2}, [](X& x) { return std::to_string(x.recvMessage()); },
                  "receiving a message", "2"},
        PartValue{"RecvShort", {1}, {2}, [](X& x) { return std::to_string(x.recvShort()); }, "recvShort", "258"},
        PartValue{"RecvInt", {0, 0}, {1, 2}, [](X& x) { return std::to_string(x.recvInt()); }, "recvInt", "258"},
        PartValue{"RecvLong", {0, 0, 0, 0, 0, 0, 1}, {2}, [](X& x) { return std::to_string(x.recvLong()); },
                  "recvLong", "258"},
        PartValue{"RecvReal", {0, 0, 0, 0}, {0, 0, 0xf0, 0x3f}, [](X& x) { return std::to_string(x.recvReal()); },
                  "recvReal", "1.000000"},
        PartValue{"RecvStringHeader", {0}, {2, 'h', 'i'}, [](X& x) { return text(x.recvString()); }, "recvString",
                  "hi"},
        PartValue{"RecvStringBytes", {0, 2, 'h'}, {'i'}, [](X& x) { return text(x.recvString()); }, "recvString",
                  "hi"},
        PartValue{"RecvHandleHalf", {0, 0, 0, 1}, {0, 0, 0, 2},
                  [](X& x) { return std::to_string(x.recvHandle()); }, "recvHandle", "4294967298"},
        PartValue{"RecvOptIntNothing", {}, {0, 0, 0, 0, 7}, [](X& x) { return std::to_string(x.recvOptInt()); },
                  "recvBool", "7"},
        PartValue{"RecvOptIntFlag", {0}, {0, 0, 0, 7}, [](X& x) { return std::to_string(x.recvOptInt()); },
                  "recvInt", "7"},
        PartValue{"RecvOptIntFlagAndHalf", {0, 0, 0}, {0, 7}, [](X& x) { return std::to_string(x.recvOptInt()); },
                  "recvInt", "7"},
        PartValue{"RecvOptBoolFlag", {0}, {1}, [](X& x) { return std::to_string(x.recvOptBool()); }, "recvBool",
                  "1"},
        PartValue{"RecvOptStringFlagAndPart", {0, 0, 3, 'a'}, {'b', 'c'},
                  [](X& x) { return text(x.recvOptString()); }, "recvString", "abc"},
        PartValue{"RecvOptHandleFlagAndHigh", {0, 0, 0, 0, 1}, {0, 0, 0, 2},
                  [](X& x) { return std::to_string(x.recvOptHandle()); }, "recvHandle", "4294967298"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(RecvTimeoutSetting, InfiniteAgainMeansNoLimit) {
  Watchdog dog(30);
  Link link(Role::Client);
  link.x->setRecvTimeout(gvtTimeval::Millis(10));
  EXPECT_EQ(failureOf([&] { link.x->recvInt(); }), "xportXTimeout(recvInt)");
  link.x->setRecvTimeout(gvtTimeval::Infinite());
  EXPECT_TRUE(link.x->getRecvTimeout().IsInfinite());
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    link.peer.send(Bytes{0, 0, 0, 9});
  });
  int v = 0;
  EXPECT_EQ(failureOf([&] { v = link.x->recvInt(); }), "");
  late.join();
  EXPECT_EQ(v, 9);
}

// Off by default; a negative span is refused, changing nothing; an
// infinite one spins for as long as the receive waits.
TEST(RecvSpinSetting, NegativeIsRefusedAndTheSpinStays) {
  zunrpcTcpXport fresh;
  EXPECT_TRUE(fresh.getRecvSpin() == gvtTimeval());
  Link link(Role::Client);
  link.x->setRecvSpin(gvtTimeval{0, 500});
  const struct {
    gvtTimeval spin;
    const char* detail;
  } refused[] = {
      {{-1, 0}, "-1 seconds: a spin is 0 (off) or more"},
      {{0, -1}, "-1e-06 seconds: a spin is 0 (off) or more"},
      {{-2, 500000}, "-1.5 seconds: a spin is 0 (off) or more"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.detail);
    EXPECT_EQ(zuntest::failureAndDetailOf([&] { link.x->setRecvSpin(c.spin); }),
              std::string("xportXBadArgument(setRecvSpin): ") + c.detail);
    EXPECT_TRUE(link.x->getRecvSpin() == (gvtTimeval{0, 500}));
  }
  link.x->setRecvSpin(gvtTimeval{0, 1500000});
  EXPECT_TRUE(link.x->getRecvSpin() == (gvtTimeval{1, 500000})) << "normalised";
  link.x->setRecvSpin(gvtTimeval::Infinite());
  EXPECT_TRUE(link.x->getRecvSpin().IsInfinite());
  link.peer.send(Bytes{0, 0, 0, 9});
  EXPECT_EQ(link.x->recvInt(), 9);
}

}  // namespace
