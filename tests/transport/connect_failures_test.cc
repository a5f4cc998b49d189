// What a connect that cannot succeed raises, and when: a refused port, a
// host that is not found, a resolver that never answers, ports out of range
// and host forms that are refused. Each failure's kind, label and detail,
// and a bound on its time: at the deadline (and not much later), or at once.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "fakeresolver.h"
#include "rawpeer.h"
#include "sysfaults.h"
#include "watchdog.h"
#include "zuntcpxport.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long past its deadline a failing connect may take to come back: one
// more poll's rounding, the scheduler. Generous for sanitizers and emulators.
constexpr milliseconds kLate(500);

struct Failure {
  std::string kind, label, detail;  // all "" when openClient succeeded
  Clock::duration took{};
};

Failure connect(const char* host, int port, gvtTimeval timeout) {
  Failure f;
  Clock::time_point start = Clock::now();
  try {
    auto x = zunrpcTcpXport::openClient(host, port, timeout);
    x->close();
  } catch (xthrowable* e) {
    xcaught c(e);
    f.kind = c->getZunTypeName().CastToCString();
    if (auto* failure = dynamic_cast<xportXFailure*>(e)) {
      f.label = failure->label().CastToCString();
      f.detail = failure->detail().CastToCString();
    }
  }
  f.took = Clock::now() - start;
  return f;
}

// A loopback port on which nothing listens (as far as anyone can know).
std::string withPort(std::string text, int port) {
  size_t at = text.find("{port}");
  if (at != std::string::npos) text.replace(at, 6, std::to_string(port));
  return text;
}

TEST(ConnectFailures, KindLabelDetailAndTime) {
  zuntest::Watchdog dog(60);
  zuntest::FakeResolver resolver;
  resolver.notFound("nosuch.example");
  resolver.stall("stalled.example");
  const zuntest::RefusedPort refusedPort;
  const int refused = refusedPort.port();
  const bool ipv6 = zuntest::haveIpv6Loopback();
  constexpr int kRefused = -1000;  // stands for the refused port
  const struct {
    const char* host;
    int port;
    gvtTimeval timeout;
    const char* kind;
    const char* detail;
    bool atOnce;  // else at the deadline
    bool needsIpv6;
  } cases[] = {
      {"127.0.0.1", kRefused, gvtTimeval::Millis(300), "xportXTimeout",
       "connection refused: 127.0.0.1:{port}, timeout 0.3 s", false, false},
      {"localhost", kRefused, gvtTimeval::Millis(300), "xportXTimeout",
       "connection refused: localhost:{port}, timeout 0.3 s", false, false},
      {"[::1]", kRefused, gvtTimeval::Millis(250), "xportXTimeout", "connection refused: [::1]:{port}, timeout 0.25 s",
       false, true},
      {"nosuch.example", kRefused, gvtTimeval::Millis(300), "xportXTimeout",
       "host not found: nosuch.example:{port}, timeout 0.3 s", false, false},
      {"stalled.example", kRefused, gvtTimeval::Millis(300), "xportXTimeout",
       "no answer: stalled.example:{port}, timeout 0.3 s", false, false},
      {"stalled.example", kRefused, gvtTimeval{1, 0}, "xportXTimeout", "no answer: stalled.example:{port}, timeout 1 s",
       false, false},
      {"127.0.0.1", -1, gvtTimeval{10, 0}, "xportXBadArgument", "port -1 is out of range 0..65535", true, false},
      {"127.0.0.1", 65536, gvtTimeval{10, 0}, "xportXBadArgument", "port 65536 is out of range 0..65535", true, false},
      {"nosuch.example", 99999, gvtTimeval{10, 0}, "xportXBadArgument", "port 99999 is out of range 0..65535", true,
       false},
      {"0x7f.0.0.1", kRefused, gvtTimeval{10, 0}, "xportXBadArgument",
       "0x7f.0.0.1: hexadecimal and octal IPv4 forms are refused", true, false},
      {"0177.0.0.1", kRefused, gvtTimeval{10, 0}, "xportXBadArgument",
       "0177.0.0.1: hexadecimal and octal IPv4 forms are refused", true, false},
      {"127.0.0.01", kRefused, gvtTimeval{10, 0}, "xportXBadArgument",
       "127.0.0.01: hexadecimal and octal IPv4 forms are refused", true, false},
      {"127.1", kRefused, gvtTimeval{10, 0}, "xportXBadArgument", "127.1: hexadecimal and octal IPv4 forms are refused",
       true, false},
      {"2130706433", kRefused, gvtTimeval{10, 0}, "xportXBadArgument",
       "2130706433: hexadecimal and octal IPv4 forms are refused", true, false},
  };
  for (const auto& c : cases) {
    const int port = c.port == kRefused ? refused : c.port;
    SCOPED_TRACE(std::string(c.host) + " port " + std::to_string(port));
    if (c.needsIpv6 && !ipv6) continue;
    Failure f = connect(c.host, port, c.timeout);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.label, "connect to server");
    EXPECT_EQ(f.detail, withPort(c.detail, port));
    auto timeout = std::chrono::microseconds(int64_t{c.timeout.tv_sec} * 1000000 + c.timeout.tv_usec);
    if (c.atOnce) {
      EXPECT_LT(f.took, milliseconds(1000)) << "an argument no attempt can use waited";
    } else {
      // The transport's clock counts whole microseconds: allow the one it drops.
      EXPECT_GE(f.took, timeout - std::chrono::microseconds(1));
      EXPECT_LT(f.took, timeout + kLate) << "the deadline did not hold";
    }
  }
  // A stalled look-up is waited for, not asked again and again.
  EXPECT_EQ(resolver.lookups("stalled.example"), 2);  // once for each case
  // No resolver for the forms that were refused.
  for (const char* refusedForm : {"0x7f.0.0.1", "0177.0.0.1", "127.0.0.01", "127.1", "2130706433"}) {
    EXPECT_EQ(resolver.lookups(refusedForm), 0) << refusedForm;
  }
}

TEST(ConnectFailures, FailedLookUpsBackOffLikeRefusedConnects) {
  zuntest::Watchdog dog(30);
  zuntest::FakeResolver resolver;
  resolver.notFound("nosuch.example");
  Failure f = connect("nosuch.example", 80, gvtTimeval::Millis(300));
  EXPECT_EQ(f.kind, "xportXTimeout");
  // Pauses of 1, 2, 4, 8, 16 ms, then 20 ms each: about 19 look-ups fit in
  // 300 ms. Asked back to back, there would be thousands.
  EXPECT_GE(resolver.lookups("nosuch.example"), 5);
  EXPECT_LE(resolver.lookups("nosuch.example"), 25);
}

TEST(ConnectFailures, AnErrorOfTheSystemIsSaidInItsWords) {
  zuntest::Watchdog dog(30);
  zuntest::SysFaults faults;
  faults.fail(zuntest::Sys::Connect, ENETUNREACH, -1);
  const zuntest::RefusedPort refused;
  const int port = refused.port();
  Failure f = connect("127.0.0.1", port, gvtTimeval::Millis(200));
  EXPECT_EQ(f.kind, "xportXTimeout");
  EXPECT_EQ(f.detail, "Network is unreachable: 127.0.0.1:" + std::to_string(port) + ", timeout 0.2 s");
}

// A caller that counts in seconds (the Java bridge) has its seconds printed,
// by %g, whatever span it waits: huge ones included, which no deadline of a
// test could see run out.
TEST(ConnectFailures, TheSecondsGivenAreTheSecondsPrinted) {
  zuntest::Watchdog dog(30);
  const zuntest::RefusedPort refused;
  const int port = refused.port();
  const struct {
    double seconds;
    const char* text;
  } cases[] = {{1e-9, "1e-09"}, {0.0123456789, "0.0123457"}, {123456789, "1.23457e+08"}, {1e20, "1e+20"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string detail;
    try {
      zunrpcTcpXport::openClient("127.0.0.1", port, gvtTimeval::Millis(5), c.seconds)->close();
    } catch (xthrowable* e) {
      xcaught caught(e);
      if (auto* failure = dynamic_cast<xportXFailure*>(e)) detail = failure->detail().CastToCString();
    }
    EXPECT_EQ(detail, "connection refused: 127.0.0.1:" + std::to_string(port) + ", timeout " + c.text + " s");
  }
}

// A wait that runs out tells nothing new: once an attempt was refused, the
// refusal stays the cause though the attempts after it get no answer (on a
// busy machine the last attempt's short wait may run out before the
// refusal comes).
TEST(ConnectFailures, ARefusalStandsWhenALaterAttemptGetsNoAnswer) {
  zuntest::Watchdog dog(30);
  const zuntest::SilentServer server;
  if (!server.reallySilent()) GTEST_SKIP() << "this kernel answers connects to a full accept queue";
  zuntest::SysFaults faults;
  faults.fail(zuntest::Sys::Connect, ECONNREFUSED);  // the first attempt only
  Failure f = connect("127.0.0.1", server.port(), gvtTimeval::Millis(300));
  EXPECT_EQ(f.kind, "xportXTimeout");
  EXPECT_EQ(f.detail, "connection refused: 127.0.0.1:" + std::to_string(server.port()) + ", timeout 0.3 s");
  EXPECT_GE(faults.calls(zuntest::Sys::Connect), 2) << "no attempt came after the refusal";
}

// Every accepted form reaches a listener; only names go to the resolver.
TEST(ConnectFailures, AcceptedHostFormsAndWhichOnesAreLookedUp) {
  zuntest::Watchdog dog(30);
  zuntest::FakeResolver resolver;
  const bool ipv6 = zuntest::haveIpv6Loopback();
  const struct {
    const char* host;
    bool v6;
    bool lookedUp;
  } cases[] = {
      {"127.0.0.1", false, false}, {"", false, false},     {"localhost", false, true},
      {"::1", true, false},        {"[::1]", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.host + "'");
    if (c.v6 && !ipv6) continue;
    const char* listenAt = c.v6 ? "::1" : "127.0.0.1";
    gvtNetBaseServer listener;
    ASSERT_TRUE(listener.Init(0, listenAt)) << listener.error();
    const int before = resolver.lookups();
    Failure f = connect(c.host, listener.Port(), gvtTimeval{5, 0});
    EXPECT_EQ(f.kind, "") << f.label << ": " << f.detail;
    EXPECT_EQ(resolver.lookups() - before, c.lookedUp ? 1 : 0);
    listener.Shutdown();
  }
}

}  // namespace
