// The transport under faults of a live connection, over loopback TCP: a peer
// that resets while this side is blocked inside a long value, a peer that
// half-closes, a peer that stops reading, a server that never answers a
// connect, and many connections opened and closed in a row.
//
// Not tested, because it is not supported: closing a server transport from
// another thread while awaitConnection blocks in it. A transport must not be
// closed while another thread is inside one of its calls.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "failure.h"
#include "link.h"
#include "rawpeer.h"
#include "watchdog.h"
#include "wirebytes.h"
#include "zuntcpxport.h"

namespace {

using X = zunrpcTcpXport;
using zuntest::Bytes;
using zuntest::failureOf;
using zuntest::Link;
using zuntest::RawListener;
using zuntest::RawPeer;
using zuntest::Role;
using zuntest::roleName;
using zuntest::str;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using zuntest::Watchdog;

std::string text(size_t n, char c) { return std::string(n, c); }

// ---- the peer resets while this side is inside a long value ----

TEST(PeerResets, ACallBlockedInsideALongValueRaisesConnectionClosed) {
  // Without MSG_NOSIGNAL a send to the reset connection would end this
  // program with SIGPIPE; that only shows if SIGPIPE is not ignored.
  struct sigaction action {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
  ASSERT_EQ(action.sa_handler, SIG_DFL) << "SIGPIPE must keep its default action for this test to mean anything";

  const std::string big = text(60000, 'r');
  const struct {
    const char* name;
    // What the peer does before it resets; the reset follows 100 ms later,
    // by which time `call` is blocked.
    std::function<void(RawPeer&)> before;
    std::function<void(X&)> call;
    const char* want;
  } cases[] = {
      {"recvString, with 30000 of its 60000 bytes arrived",
       [&](RawPeer& p) {
         Bytes w = str(big);
         w.resize(2 + 30000);
         p.send(w);
       },
       [](X& x) { x.recvString(); }, "xportXConnectionClosed(recvString)"},
      // The kernel takes a few of the 60000-byte strings; a later one blocks
      // in its send until the reset ends it.
      {"sending 60000-byte strings, the peer having read 4096 bytes",
       [](RawPeer& p) { EXPECT_EQ(p.recv(4096).size(), 4096u); },
       [&](X& x) {
         for (int i = 0; i < 200; ++i) {
           x.sendString(xstring(big));
           x.sendFlush();
         }
       },
       "xportXConnectionClosed(sendFlush)"},
  };
  for (Role role : {Role::Client, Role::Server}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(roleName(role)) + ": " + c.name);
      Watchdog dog(30);
      Link l(role);
      std::thread resetter([&] {
        c.before(l.peer);
        std::this_thread::sleep_for(milliseconds(100));
        l.peer.close(true);
      });
      std::string got = failureOf([&] { c.call(*l.x); });
      resetter.join();
      EXPECT_EQ(got, c.want);
      // The connection stays broken: a send after it is refused, not lost.
      EXPECT_EQ(failureOf([&] {
                  l.x->sendInt(1);
                  l.x->sendFlush();
                }),
                "xportXConnectionClosed(sendFlush)");
    }
  }
}

// ---- the peer half-closes ----

TEST(PeerHalfCloses, EverythingItSentArrivesThenTheEndAndThisSideStillSends) {
  // More than the input buffer holds, so the end is found after several reads.
  const std::string big = text(40000, 'h');
  Bytes sent{0x01, 0x00, 0x00, 0x00, 0x2a};
  for (int i = 0; i < 3; ++i) {
    Bytes s = str(big);
    sent.insert(sent.end(), s.begin(), s.end());
  }
  sent.push_back(0x7f);
  for (Role role : {Role::Client, Role::Server}) {
    SCOPED_TRACE(roleName(role));
    Watchdog dog(30);
    Link l(role);
    std::thread feeder([&] {
      l.peer.send(sent);
      l.peer.shutdownWrite();
    });
    EXPECT_EQ(l.x->recvMessage(), 1);
    EXPECT_EQ(l.x->recvInt(), 42);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE("string " + std::to_string(i));
      xstring s = l.x->recvString();
      EXPECT_EQ(s.Length(), big.size());
      EXPECT_TRUE(std::string(s.CastToCString(), s.Length()) == big);
    }
    EXPECT_EQ(l.x->recvByte(), 0x7f);
    feeder.join();
    // Every receive now finds the end, and keeps finding it.
    EXPECT_EQ(failureOf([&] { l.x->recvInt(); }), "xportXConnectionClosed(recvInt)");
    EXPECT_EQ(failureOf([&] { l.x->recvMessage(); }), "xportXConnectionClosed(recvMessage)");
    // The other direction is still open.
    EXPECT_EQ(failureOf([&] {
                l.x->sendReturn();
                l.x->sendString(xstring(big));
                l.x->sendFlush();
              }),
              "");
    Bytes want{0x02};
    Bytes s = str(big);
    want.insert(want.end(), s.begin(), s.end());
    Bytes got = l.peer.recv(want.size());
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
}

// ---- the peer stops reading ----

// Sends rounds of 4006 bytes (an int and a 4000-byte string, which stay in
// the output buffer until the flush) to a peer that does not read, until
// 8 MB are queued or the kernel stops taking them. Then the peer closes,
// resets, or reads everything.
class StalledPeer : public ::testing::Test {
 protected:
  static constexpr size_t kRoundBytes = 4 + 2 + 4000;
  static constexpr size_t kLimit = 8u << 20;

  static std::string roundText(size_t round) { return text(4000, static_cast<char>('a' + round % 26)); }

  void SetUp() override {
    zuntest::RawPair pair = zuntest::connectedPair();
    // The transport owns the descriptor; fd_ names it, so that its send
    // queue can be looked at.
    fd_ = pair.a.fd();
    x_ = X::adoptConnection(pair.a.take());
    x_->useSerializer(&wire_);
    peer_ = std::move(pair.b);
    sender_ = std::thread([this] {
      failure_ = failureOf([this] {
        for (size_t round = 0; !stop_ && attempted_ < kLimit; ++round) {
          attempted_ += kRoundBytes;
          x_->sendInt(static_cast<int>(round));
          x_->sendString(xstring(roundText(round)));
          inFlush_ = true;
          x_->sendFlush();
          inFlush_ = false;
          flushed_ += kRoundBytes;
        }
      });
      done_ = true;
    });
  }

  void TearDown() override {
    stop_ = true;
    peer_.close(true);
    if (sender_.joinable()) sender_.join();
    if (x_) x_->close();
  }

  // Waits until no flush has come back for 300 ms while one is under way
  // (or for 3 s whatever the sender is doing: it is stuck elsewhere); false
  // when the sender ended first (the kernel took all 8 MB).
  bool waitForStall() {
    size_t last = flushed_;
    Clock::time_point since = Clock::now();
    while (!done_) {
      std::this_thread::sleep_for(milliseconds(20));
      Clock::duration quiet = Clock::now() - since;
      if (flushed_ != last) {
        last = flushed_;
        since = Clock::now();
      } else if ((quiet > milliseconds(300) && inFlush_) || quiet > std::chrono::seconds(3)) {
        return true;
      }
    }
    return false;
  }

  // Bytes the kernel holds for this connection: unread at the peer, and not
  // yet sent or acknowledged at the transport.
  size_t queued() const {
    int unread = 0, unsent = 0;
    EXPECT_EQ(ioctl(peer_.fd(), FIONREAD, &unread), 0);
    EXPECT_EQ(ioctl(fd_, SIOCOUTQ, &unsent), 0);
    return static_cast<size_t>(unread) + static_cast<size_t>(unsent);
  }

  // Every byte that a flush reported delivered is held by the kernel; at a
  // stall the transport is blocked inside a flush. False when the sender
  // ended without a stall.
  bool checkStall() {
    bool stalled = waitForStall();
    EXPECT_GT(flushed_.load(), 0u);
    EXPECT_LE(flushed_.load(), queued()) << "a flush reported bytes that the kernel did not take";
    if (stalled) {
      EXPECT_TRUE(inFlush_) << "the transport stopped sending outside a flush";
    }
    return stalled;
  }

  Watchdog dog_{60};
  zunrpcSerializer wire_;  // outlives x_
  int fd_ = -1;            // owned by x_
  std::unique_ptr<X> x_;
  RawPeer peer_;
  std::thread sender_;
  std::atomic<size_t> attempted_{0}, flushed_{0};
  std::atomic<bool> inFlush_{false}, stop_{false}, done_{false};
  std::string failure_;
};

TEST_F(StalledPeer, ABlockedFlushRaisesWhenThePeerGoes) {
  if (!checkStall()) GTEST_SKIP() << "the kernel took all " << kLimit << " bytes; nothing blocked";
  // With bytes unread, a close resets the connection just as SO_LINGER 0 does.
  peer_.close(false);
  sender_.join();
  EXPECT_TRUE(done_);
  EXPECT_EQ(failure_, "xportXConnectionClosed(sendFlush)");
}

TEST_F(StalledPeer, ABlockedFlushRaisesWhenThePeerResets) {
  if (!checkStall()) GTEST_SKIP() << "the kernel took all " << kLimit << " bytes; nothing blocked";
  peer_.close(true);
  sender_.join();
  EXPECT_EQ(failure_, "xportXConnectionClosed(sendFlush)");
}

TEST_F(StalledPeer, ABlockedFlushCompletesWhenThePeerReadsAgainAndNothingIsLost) {
  if (!checkStall()) GTEST_SKIP() << "the kernel took all " << kLimit << " bytes; nothing blocked";
  stop_ = true;
  Bytes got;
  std::thread reader([&] { got = peer_.recv(kLimit + kRoundBytes, 30000); });
  sender_.join();  // the flush under way completes as the peer reads
  EXPECT_EQ(failure_, "");
  x_->close();  // the end of the stream ends the reader
  reader.join();
  ASSERT_EQ(flushed_.load(), attempted_.load());
  ASSERT_EQ(got.size(), flushed_.load());
  for (size_t round = 0; round < got.size() / kRoundBytes; ++round) {
    Bytes want{static_cast<unsigned char>(round >> 24), static_cast<unsigned char>(round >> 16),
               static_cast<unsigned char>(round >> 8), static_cast<unsigned char>(round)};
    Bytes s = str(roundText(round));
    want.insert(want.end(), s.begin(), s.end());
    ASSERT_TRUE(std::equal(want.begin(), want.end(), got.begin() + round * kRoundBytes)) << "round " << round;
  }
}

// ---- a server that never answers ----

TEST(SilentServer, ConnectEndsAtItsDeadlineAndLeaksNothing) {
  Watchdog dog(30);
  zuntest::SilentServer server;
  if (!server.reallySilent()) GTEST_SKIP() << "this kernel answers connects to a full accept queue";
  const int before = zuntest::openDescriptors();
  for (gvtTimeval timeout : {gvtTimeval::Millis(0), gvtTimeval::Millis(400)}) {
    SCOPED_TRACE(std::to_string(timeout.tv_usec / 1000) + " ms");
    Clock::time_point start = Clock::now();
    std::string detail;
    std::string got = failureOf([&] {
      try {
        X::openClient("127.0.0.1", server.port(), timeout);
      } catch (xthrowable* e) {
        if (auto* f = dynamic_cast<xportXFailure*>(e)) detail = f->detail().CastToCString();
        throw;
      }
    });
    Clock::duration took = Clock::now() - start;
    EXPECT_EQ(got, "xportXTimeout(connect to server)");
    EXPECT_EQ(detail, "no answer: 127.0.0.1:" + std::to_string(server.port()) + ", timeout " +
                          (timeout.tv_usec ? "0.4" : "0") + " s");
    // It gives up at the deadline, not before (the clock counts whole
    // microseconds: allow the one it drops).
    EXPECT_GE(took, std::chrono::microseconds(timeout.tv_usec - 1));
    EXPECT_EQ(zuntest::openDescriptors(), before);
  }
}

// ---- many connections ----

TEST(ManyConnections, ThousandCyclesLeaveTheDescriptorCountUnchanged) {
  Watchdog dog(110);
  zunrpcSerializer wire;
  auto cycle = [&wire](int i) {
    auto server = X::openServer(-1);
    auto client = X::openClient("127.0.0.1", server->getPort(), gvtTimeval{5, 0});
    server->awaitConnection();
    server->useSerializer(&wire);
    client->useSerializer(&wire);
    client->sendCall();
    client->sendInt(i);
    client->sendFlush();
    EXPECT_EQ(server->recvMessage(), 1);
    EXPECT_EQ(server->recvInt(), i);
    server->sendReturn();
    server->sendString(xstring("cycle " + std::to_string(i)));
    server->sendFlush();
    EXPECT_EQ(client->recvMessage(), 2);
    EXPECT_EQ(std::string(client->recvString().CastToCString()), "cycle " + std::to_string(i));
    // Three ways to end: either side first, or the server after a receive
    // that found the client gone.
    switch (i % 3) {
      case 0:
        client->close();
        server->close();
        break;
      case 1:
        server->close();
        client->close();
        break;
      default:
        client->close();
        EXPECT_EQ(failureOf([&] { server->recvInt(); }), "xportXConnectionClosed(recvInt)");
        server->close();
    }
  };
  cycle(-1);  // whatever the first connection makes the process keep is not a leak
  const int before = zuntest::openDescriptors();
  for (int i = 0; i < 1000 && !HasFailure(); ++i) cycle(i);
  EXPECT_EQ(zuntest::openDescriptors(), before);
}

}  // namespace
