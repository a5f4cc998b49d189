// The transport's typed operations over loopback TCP, against a raw peer:
// the exact bytes each send puts on the wire, what each receive makes of
// given bytes (whole or arriving a byte at a time), and how both fail when
// the connection ends under them or the transport has been closed; and the
// opens that leave a transport ready to send.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "failure.h"
#include "likewire.h"
#include "link.h"
#include "rawpeer.h"
#include "utf16units.h"
#include "watchdog.h"
#include "wirebytes.h"
#include "zuntcpxport.h"

namespace {

using X = zunrpcTcpXport;
using zuntest::be;
using zuntest::Bytes;
using zuntest::failureOf;
using zuntest::hex;
using zuntest::host;
using zuntest::Link;
using zuntest::present;
using zuntest::Role;
using zuntest::str;
using B = Bytes;

// ---- values and their encodings ----

uint64_t realBits(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

double realOfBits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// A NaN with a payload: a real that went through arithmetic or a
// canonicalising conversion on its way would lose it.
const double kPayloadNaN = realOfBits(0x7ff8000000000123ULL);
const std::string kLongText = [] {
  std::string s;
  for (int i = 0; i < 100; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}();
constexpr signed char kMarker = 0x5A;

// Comparable text of a received or expected value. Reals by their bits, so
// a NaN equals itself and -0.0 differs from 0.0.
template <class T>
std::string show(T v) {
  static_assert(std::is_integral_v<T>);
  return std::to_string(+v);
}

std::string show(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.17g [%016llx]", v, static_cast<unsigned long long>(realBits(v)));
  return b;
}

std::string show(const xstring& s) {
  if (s.IsNil()) return "nil";
  std::string text(s.CastToCString(), s.Length());
  if (text.size() <= 64) return "\"" + text + "\"";
  return "\"" + text.substr(0, 16) + "...\" (" + std::to_string(text.size()) + " bytes, hash " +
         std::to_string(std::hash<std::string>{}(text)) + ")";
}

// ---- failures ----

std::string raised(const char* type, const std::string& label) { return std::string(type) + "(" + label + ")"; }

using Send = std::function<void(X&)>;
using Recv = std::function<std::string(X&)>;

// The received value's text, or the failure's.
std::string outcome(X& x, const Recv& recv) {
  std::string value;
  std::string failure = failureOf([&] { value = recv(x); });
  return failure.empty() ? value : failure;
}

// ---- connections ----

using zuntest::Watchdog;

template <class P>
class Bounded : public ::testing::TestWithParam<P> {
  Watchdog dog_{30};
};

// Each role over each kind of socket, TCP and local.
class EachRole : public Bounded<zuntest::Ends> {};
INSTANTIATE_TEST_SUITE_P(Roles, EachRole, ::testing::ValuesIn(zuntest::everyEnds()),
                         [](const auto& info) { return zuntest::endsName(info.param); });

// ---- 1. sends ----

struct Tx {
  const char* call;
  Send send;
  Bytes wire;
};
#define TX(call, ...) (Tx{#call, [](X& x) { x.call; }, __VA_ARGS__})

const std::vector<Tx>& sendCases() {
  static const std::vector<Tx> cases = {
      TX(sendCall(), B{0x01}),
      TX(sendReturn(), B{0x02}),
      TX(sendException(), B{0x03}),
      TX(sendNativeCall(), B{0x04}),
      TX(sendObtainProxyRef(), B{0x05}),
      TX(sendRemoveProxyRef(), B{0x06}),
      TX(sendShutdown(), B{0x07}),
      // Plain sends carry every value, the sentinels included, unchanged.
      TX(sendBool(0), B{0x00}),
      TX(sendBool(kNilBool), B{0x80}),
      TX(sendBool(0xff), B{0xff}),
      TX(sendByte(-1), B{0xff}),
      TX(sendByte(kNilByte), B{0x80}),
      TX(sendShort(0x0102), B{0x01, 0x02}),
      TX(sendShort(kNilShort), B{0x80, 0x00}),
      TX(sendInt(0x01020304), B{0x01, 0x02, 0x03, 0x04}),
      TX(sendInt(-2), B{0xff, 0xff, 0xff, 0xfe}),
      TX(sendInt(kNilInt), B{0x80, 0x00, 0x00, 0x00}),
      TX(sendLong(0x0102030405060708), be(0x0102030405060708, 8)),
      TX(sendLong(kNilLong), be(0x8000000000000000, 8)),
      TX(sendReal(2.5), host(2.5)),
      TX(sendReal(kNilReal), host(kNilReal)),
      TX(sendReal(kPayloadNaN), host(kPayloadNaN)),
      TX(sendString("abc"), str("abc")),
      TX(sendString(""), B{0x00, 0x00}),
      TX(sendString(xstring::Nil()), B{0x00, 0x00}),  // its text view
      TX(sendString(xstring(kLongText)), str(kLongText)),
      TX(sendHandle(0x100000002), B{0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02}),
      TX(sendHandle(0xfedcba9876543210), be(0xfedcba9876543210, 8)),
      TX(sendHandle(kNilHandle), be(0, 8)),
      // Optional sends: nil is the flag 01 alone, anything else 00 and the value.
      TX(sendOptBool(kNilBool), B{0x01}),
      TX(sendOptBool(0), B{0x00, 0x00}),
      TX(sendOptBool(1), B{0x00, 0x01}),
      TX(sendOptByte(kNilByte), B{0x01}),
      TX(sendOptByte(-127), B{0x00, 0x81}),
      TX(sendOptShort(kNilShort), B{0x01}),
      TX(sendOptShort(-32767), B{0x00, 0x80, 0x01}),
      TX(sendOptInt(5), B{0x00, 0x00, 0x00, 0x00, 0x05}),
      TX(sendOptInt(kNilInt), B{0x01}),
      TX(sendOptInt(INT_MIN + 1), B{0x00, 0x80, 0x00, 0x00, 0x01}),
      TX(sendOptLong(kNilLong), B{0x01}),
      TX(sendOptLong(-1), present(be(~0ULL, 8))),
      TX(sendOptReal(kPayloadNaN), present(host(kPayloadNaN))),
      TX(sendOptReal(kNilReal), B{0x01}),
      TX(sendOptReal(-kNilReal), present(host(-kNilReal))),
      TX(sendOptReal(0.0), present(host(0.0))),
      TX(sendOptString(xstring::Nil()), B{0x01}),
      TX(sendOptString(""), B{0x00, 0x00, 0x00}),
      TX(sendOptString("hi"), present(str("hi"))),
      TX(sendOptHandle(kNilHandle), B{0x01}),
      TX(sendOptHandle(0x100000002), present(be(0x100000002, 8))),
  };
  return cases;
}

// Each case on a fresh connection, whose output buffer is not made yet, so
// that the send goes the general way, through the serializer; and after a
// first value, into the buffer directly.
TEST_P(EachRole, EachSendPutsExactlyItsBytes) {
  for (bool first : {false, true}) {
    for (const Tx& c : sendCases()) {
      SCOPED_TRACE(std::string(c.call) + (first ? " after a first value" : " as the first value"));
      Link l(GetParam());
      Bytes want = c.wire;
      if (first) {
        l.x->sendByte(kMarker);
        want.insert(want.begin(), static_cast<unsigned char>(kMarker));
      }
      c.send(*l.x);
      l.x->sendFlush();
      l.x->close();  // the peer reads to the end: extra bytes would show
      EXPECT_EQ(hex(l.peer.recvAll()), hex(want));
    }
  }
}

// The wire's encoding but for ints, which go least significant byte first:
// a serializer of the caller's own is used for every value, also where the
// transport writes and reads this library's encoding itself.
class LowFirstInts final : public zuntest::LikeWire {
 public:
  gvtIORC ReadInt(int& v, std::streambuf* sb) override {
    unsigned char b[4];
    if (sb->sgetn(reinterpret_cast<char*>(b), 4) != 4) return IORC_READ_FAILED;
    v = static_cast<int>(uint32_t{b[3]} << 24 | uint32_t{b[2]} << 16 | uint32_t{b[1]} << 8 | b[0]);
    return IORC_OK;
  }
  gvtIORC WriteInt(int v, std::streambuf* sb) override {
    auto u = static_cast<uint32_t>(v);
    const char b[4] = {static_cast<char>(u), static_cast<char>(u >> 8), static_cast<char>(u >> 16),
                       static_cast<char>(u >> 24)};
    return sb->sputn(b, 4) == 4 ? IORC_OK : IORC_WRITE_FAILED;
  }
};

TEST_P(EachRole, AnotherSerializerEncodesEveryValue) {
  Link l(GetParam());
  LowFirstInts lowFirst;
  l.x->useSerializer(&lowFirst);
  l.x->sendByte(kMarker);  // the output buffer is made
  l.x->sendInt(0x01020304);
  l.x->sendOptInt(5);
  l.x->sendHandle(0x0102030405060708);  // two ints
  const uint16_t units[] = {'h', 'i'};
  auto fetch = [](void* data, size_t start, size_t count, uint16_t* out) {
    std::memcpy(out, static_cast<const uint16_t*>(data) + start, count * sizeof *out);
  };
  EXPECT_FALSE(l.x->sendStringUnits(2, fetch, const_cast<uint16_t*>(units))) << "the encoding is the serializer's";
  l.x->sendFlush();
  EXPECT_EQ(hex(l.peer.recv(14)),
            hex(B{0x5a, 0x04, 0x03, 0x02, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(hex(l.peer.recv(4)), hex(B{0x08, 0x07, 0x06, 0x05}));
  l.peer.send(B{0x5a, 0x04, 0x03, 0x02, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00});
  EXPECT_EQ(l.x->recvByte(), kMarker);  // the rest is buffered now
  EXPECT_EQ(l.x->recvInt(), 0x01020304);
  EXPECT_EQ(l.x->recvOptInt(), 5);
}

TEST_P(EachRole, NothingReachesThePeerBeforeFlush) {
  Link l(GetParam());
  Bytes all;
  for (const Tx& c : sendCases()) {
    c.send(*l.x);
    all.insert(all.end(), c.wire.begin(), c.wire.end());
  }
  ASSERT_LT(all.size(), gvtSocketBuf::kOutCapacity) << "the sends must fit the output buffer";
  EXPECT_EQ(hex(l.peer.recvAll(100)), "");
  l.x->sendFlush();
  EXPECT_EQ(hex(l.peer.recv(all.size())), hex(all));
}

// ---- 2., 3. receives ----

struct Rx {
  const char* call;
  Bytes wire;
  Recv recv;
  std::string want;
};
#define RX(call, want, ...) (Rx{#call, __VA_ARGS__, [](X& x) { return show(x.call); }, show(want)})

const std::vector<Rx>& recvCases() {
  static const std::vector<Rx> cases = {
      RX(recvMessage(), 1, B{0x01}),
      RX(recvMessage(), 7, B{0x07}),
      RX(recvMessage(), -123, B{0x85}),  // sign-extended, not checked
      RX(recvBool(), 0, B{0x00}),
      RX(recvBool(), 0x80, B{0x80}),
      RX(recvBool(), 0xff, B{0xff}),
      RX(recvByte(), -128, B{0x80}),
      RX(recvByte(), 127, B{0x7f}),
      RX(recvShort(), 0x0102, B{0x01, 0x02}),
      RX(recvShort(), kNilShort, B{0x80, 0x00}),
      RX(recvInt(), 0x01020304, B{0x01, 0x02, 0x03, 0x04}),
      RX(recvInt(), -2, B{0xff, 0xff, 0xff, 0xfe}),
      RX(recvInt(), kNilInt, B{0x80, 0x00, 0x00, 0x00}),
      RX(recvLong(), int64_t{0x0102030405060708}, be(0x0102030405060708, 8)),
      RX(recvLong(), int64_t{-2}, be(0xfffffffffffffffe, 8)),
      RX(recvLong(), kNilLong, be(0x8000000000000000, 8)),
      RX(recvReal(), 2.5, host(2.5)),
      RX(recvReal(), kPayloadNaN, host(kPayloadNaN)),
      RX(recvReal(), kNilReal, host(kNilReal)),
      RX(recvString(), xstring(""), B{0x00, 0x00}),  // empty, not nil
      RX(recvString(), xstring("abc"), str("abc")),
      RX(recvString(), xstring(kLongText), str(kLongText)),
      RX(recvHandle(), zunrpcHandle{0x100000002}, B{0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02}),
      RX(recvHandle(), zunrpcHandle{0x80000000}, B{0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00}),
      RX(recvHandle(), ~zunrpcHandle{0}, be(~0ULL, 8)),
      // Optional receives: any nonzero flag is nil and ends the value.
      RX(recvOptBool(), kNilBool, B{0x01}),
      RX(recvOptBool(), kNilBool, B{0x02}),
      RX(recvOptBool(), kNilBool, B{0xff}),
      RX(recvOptBool(), 0, B{0x00, 0x00}),
      RX(recvOptBool(), 1, B{0x00, 0x01}),
      RX(recvOptByte(), kNilByte, B{0x01}),
      RX(recvOptByte(), 5, B{0x00, 0x05}),
      RX(recvOptShort(), kNilShort, B{0x01}),
      RX(recvOptShort(), -2, B{0x00, 0xff, 0xfe}),
      RX(recvOptInt(), kNilInt, B{0x01}),
      RX(recvOptInt(), kNilInt, B{0x02}),
      RX(recvOptInt(), kNilInt, B{0x00, 0x80, 0x00, 0x00, 0x00}),
      RX(recvOptInt(), 5, B{0x00, 0x00, 0x00, 0x00, 0x05}),
      RX(recvOptLong(), kNilLong, B{0x01}),
      RX(recvOptLong(), int64_t{-1}, present(be(~0ULL, 8))),
      RX(recvOptReal(), kNilReal, B{0x01}),
      RX(recvOptReal(), kNilReal, B{0xff}),
      RX(recvOptReal(), -kNilReal, present(host(-kNilReal))),
      RX(recvOptReal(), kPayloadNaN, present(host(kPayloadNaN))),
      RX(recvOptString(), xstring::Nil(), B{0x01}),
      RX(recvOptString(), xstring::Nil(), B{0x80}),
      RX(recvOptString(), xstring(""), B{0x00, 0x00, 0x00}),
      RX(recvOptString(), xstring("hi"), present(str("hi"))),
      RX(recvOptHandle(), kNilHandle, B{0x01}),
      RX(recvOptHandle(), zunrpcHandle{0x100000002}, present(be(0x100000002, 8))),
  };
  return cases;
}

enum class Arrival { Whole, ByteAtATime };
void PrintTo(Arrival a, std::ostream* os) { *os << (a == Arrival::Whole ? "Whole" : "ByteAtATime"); }

class Receives : public Bounded<std::tuple<zuntest::Ends, Arrival>> {};
INSTANTIATE_TEST_SUITE_P(RolesAndArrivals, Receives,
                         ::testing::Combine(::testing::ValuesIn(zuntest::everyEnds()),
                                            ::testing::Values(Arrival::Whole, Arrival::ByteAtATime)),
                         [](const auto& info) {
                           return zuntest::endsName(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) == Arrival::Whole ? "Whole" : "ByteAtATime");
                         });

// Each case's bytes are followed by a marker byte, then the end of the
// peer's output: a receive that takes too few bytes leaves the marker
// misplaced, one that takes too many eats it and hits the end.
TEST_P(Receives, EachReceiveTakesExactlyItsValue) {
  const auto [ends, arrival] = GetParam();
  for (const Rx& c : recvCases()) {
    SCOPED_TRACE(std::string(c.call) + " of " + hex(c.wire));
    Link l(ends);
    Bytes wire = c.wire;
    wire.push_back(static_cast<unsigned char>(kMarker));
    std::thread feeder;
    if (arrival == Arrival::Whole) {
      l.peer.send(wire);
      l.peer.shutdownWrite();
    } else {
      // A byte at a time, with a longer pause halfway (between the two halves
      // of a handle, inside a string's text).
      feeder = std::thread([&] {
        size_t half = wire.size() / 2;
        l.peer.dribble(Bytes(wire.begin(), wire.begin() + half), 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        l.peer.dribble(Bytes(wire.begin() + half, wire.end()), 2);
        l.peer.shutdownWrite();
      });
    }
    std::string got = outcome(*l.x, c.recv);
    std::string next = outcome(*l.x, [](X& x) { return show(x.recvByte()); });
    if (feeder.joinable()) feeder.join();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(next, show(kMarker)) << "the receive did not take exactly its bytes";
  }
}

// Both ends this library: every value, in every type, sent in one stream and
// received in order, in both directions.
struct Trip {
  std::string call;
  Send send;
  Recv recv;
  std::string want;
};

template <class T>
struct Same {
  using type = T;
};

template <class T>
void addTrips(std::vector<Trip>& out, const char* name, void (X::*send)(T), T (X::*recv)(),
              const std::vector<typename Same<T>::type>& values) {
  for (const T& v : values) {
    out.push_back(Trip{std::string(name) + "(" + show(v).substr(0, 24) + ")", [send, v](X& x) { (x.*send)(v); },
                       [recv](X& x) { return show((x.*recv)()); }, show(v)});
  }
}

std::vector<Trip> tripCases() {
  std::vector<Trip> t;
  const std::tuple<const char*, void (X::*)(), MessageKind> kinds[] = {
      {"sendCall", &X::sendCall, MessageKind::Call},
      {"sendReturn", &X::sendReturn, MessageKind::Return},
      {"sendException", &X::sendException, MessageKind::Exception},
      {"sendNativeCall", &X::sendNativeCall, MessageKind::NativeCall},
      {"sendObtainProxyRef", &X::sendObtainProxyRef, MessageKind::ObtainProxyRef},
      {"sendRemoveProxyRef", &X::sendRemoveProxyRef, MessageKind::RemoveProxyRef},
      {"sendShutdown", &X::sendShutdown, MessageKind::Shutdown},
  };
  for (const auto& [name, send, kind] : kinds) {
    t.push_back(Trip{name, send, [](X& x) { return show(x.recvMessage()); }, show(static_cast<int>(kind))});
  }
  const std::vector<zunrpcBool> bools = {0, 1, 0x7f, kNilBool, 0xff};
  const std::vector<signed char> bytes = {0, -1, 127, kNilByte};
  const std::vector<short> shorts = {0, -1, SHRT_MAX, kNilShort};
  const std::vector<int> ints = {0, 1, -1, INT_MAX, kNilInt};
  const std::vector<int64_t> longs = {0, -1, INT64_MAX, kNilLong, int64_t{1} << 40};
  const std::vector<double> reals = {0.0,
                                     -0.0,
                                     2.5,
                                     -1e-300,
                                     std::numeric_limits<double>::denorm_min(),
                                     std::numeric_limits<double>::max(),
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(),
                                     kPayloadNaN,
                                     kNilReal,
                                     -kNilReal};
  const std::vector<zunrpcHandle> handles = {kNilHandle, 1, 0xffffffff, 0x100000002, ~zunrpcHandle{0}};
  addTrips(t, "sendBool", &X::sendBool, &X::recvBool, bools);
  addTrips(t, "sendOptBool", &X::sendOptBool, &X::recvOptBool, bools);
  addTrips(t, "sendByte", &X::sendByte, &X::recvByte, bytes);
  addTrips(t, "sendOptByte", &X::sendOptByte, &X::recvOptByte, bytes);
  addTrips(t, "sendShort", &X::sendShort, &X::recvShort, shorts);
  addTrips(t, "sendOptShort", &X::sendOptShort, &X::recvOptShort, shorts);
  addTrips(t, "sendInt", &X::sendInt, &X::recvInt, ints);
  addTrips(t, "sendOptInt", &X::sendOptInt, &X::recvOptInt, ints);
  addTrips(t, "sendLong", &X::sendLong, &X::recvLong, longs);
  addTrips(t, "sendOptLong", &X::sendOptLong, &X::recvOptLong, longs);
  addTrips(t, "sendReal", &X::sendReal, &X::recvReal, reals);
  addTrips(t, "sendOptReal", &X::sendOptReal, &X::recvOptReal, reals);
  addTrips(t, "sendHandle", &X::sendHandle, &X::recvHandle, handles);
  addTrips(t, "sendOptHandle", &X::sendOptHandle, &X::recvOptHandle, handles);
  const xstring longest(std::string(zunrpcSerializer::kMaxStringBytes, 'q'));
  addTrips(t, "sendString", &X::sendString, &X::recvString, {xstring(""), xstring("a"), xstring(kLongText), longest});
  addTrips(t, "sendOptString", &X::sendOptString, &X::recvOptString,
           {xstring(""), xstring::Nil(), xstring("a"), longest});
  return t;
}

TEST(TransportRoundTrip, EveryValueArrivesEqualInBothDirections) {
  Watchdog dog(30);
  const std::vector<Trip> trips = tripCases();
  for (bool serverSends : {false, true}) {
    SCOPED_TRACE(serverSends ? "server to client" : "client to server");
    zunrpcSerializer wire;
    auto server = X::openServer(-1);
    auto client = X::openClient("127.0.0.1", server->getPort(), gvtTimeval{5, 0});
    server->awaitConnection();
    server->useSerializer(&wire);
    client->useSerializer(&wire);
    X& from = serverSends ? *server : *client;
    X& to = serverSends ? *client : *server;
    std::string sendFailure;
    // The sender ends its side when done, so a receiver out of step fails
    // instead of waiting.
    std::thread sender([&] {
      sendFailure = failureOf([&] {
        for (const Trip& c : trips) c.send(from);
        from.sendFlush();
      });
      from.close();
    });
    for (const Trip& c : trips) {
      SCOPED_TRACE(c.call);
      EXPECT_EQ(outcome(to, c.recv), c.want);
    }
    sender.join();
    EXPECT_EQ(sendFailure, "");
    to.close();
  }
}

// ---- 4. the peer ending the connection inside a value ----

struct Cut {
  const char* call;
  Bytes part;
  Recv recv;
  const char* label;
};
#define CUT(call, label, ...) (Cut{#call, __VA_ARGS__, [](X& x) { return show(x.call); }, label})

const std::vector<Cut>& cutCases() {
  static const std::vector<Cut> cases = {
      CUT(recvMessage(), "recvMessage", B{}),
      CUT(recvBool(), "recvBool", B{}),
      CUT(recvByte(), "recvByte", B{}),
      CUT(recvShort(), "recvShort", B{0x01}),
      CUT(recvInt(), "recvInt", B{}),
      CUT(recvInt(), "recvInt", B{0x01, 0x02, 0x03}),
      CUT(recvLong(), "recvLong", B{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}),
      CUT(recvReal(), "recvReal", B{0x01, 0x02, 0x03, 0x04, 0x05}),
      CUT(recvString(), "recvString", B{}),
      CUT(recvString(), "recvString", B{0x00}),
      CUT(recvString(), "recvString", B{0x00, 0x05, 'a', 'b'}),
      CUT(recvHandle(), "recvHandle", B{0x00, 0x00, 0x00, 0x01}),
      CUT(recvHandle(), "recvHandle", B{0x00, 0x00, 0x00, 0x01, 0x00, 0x00}),
      // Optional receives: the flag is read by recvBool, the value by the
      // plain receive of its type.
      CUT(recvOptBool(), "recvBool", B{}),
      CUT(recvOptBool(), "recvBool", B{0x00}),
      CUT(recvOptByte(), "recvByte", B{0x00}),
      CUT(recvOptShort(), "recvShort", B{0x00, 0x01}),
      CUT(recvOptInt(), "recvBool", B{}),
      CUT(recvOptInt(), "recvInt", B{0x00}),
      CUT(recvOptInt(), "recvInt", B{0x00, 0x01, 0x02}),
      CUT(recvOptLong(), "recvLong", B{0x00, 0x01, 0x02, 0x03}),
      CUT(recvOptReal(), "recvReal", B{0x00, 0x01, 0x02}),
      CUT(recvOptString(), "recvString", B{0x00}),
      CUT(recvOptString(), "recvString", B{0x00, 0x00, 0x03, 'a'}),
      CUT(recvOptHandle(), "recvBool", B{}),
      CUT(recvOptHandle(), "recvHandle", B{0x00, 0x00, 0x00, 0x00, 0x01}),
  };
  return cases;
}

// Every receive once, with the label it fails under when nothing more can
// come (an optional receive's first step is its flag's recvBool).
const std::vector<Cut>& laterReceives() {
  static const std::vector<Cut> cases = {
      CUT(recvMessage(), "recvMessage", B{}), CUT(recvBool(), "recvBool", B{}),
      CUT(recvByte(), "recvByte", B{}),       CUT(recvShort(), "recvShort", B{}),
      CUT(recvInt(), "recvInt", B{}),         CUT(recvLong(), "recvLong", B{}),
      CUT(recvReal(), "recvReal", B{}),       CUT(recvString(), "recvString", B{}),
      CUT(recvHandle(), "recvHandle", B{}),   CUT(recvOptBool(), "recvBool", B{}),
      CUT(recvOptByte(), "recvBool", B{}),    CUT(recvOptShort(), "recvBool", B{}),
      CUT(recvOptInt(), "recvBool", B{}),     CUT(recvOptLong(), "recvBool", B{}),
      CUT(recvOptReal(), "recvBool", B{}),    CUT(recvOptString(), "recvBool", B{}),
      CUT(recvOptHandle(), "recvBool", B{}),
  };
  return cases;
}

struct Ending {
  const char* name;
  bool reset;         // RST instead of FIN
  bool whileWaiting;  // after the receive has begun waiting, or before it starts
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class PeerEndsInsideAValue : public Bounded<Ending> {};
INSTANTIATE_TEST_SUITE_P(Endings, PeerEndsInsideAValue,
                         ::testing::Values(Ending{"CloseBefore", false, false},
                                           Ending{"CloseWhileWaiting", false, true}, Ending{"ResetBefore", true, false},
                                           Ending{"ResetWhileWaiting", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PeerEndsInsideAValue, ReceiveRaisesConnectionClosedWithItsName) {
  const Ending& e = GetParam();
  for (const Cut& c : cutCases()) {
    SCOPED_TRACE(std::string(c.call) + " after " + (c.part.empty() ? "nothing" : hex(c.part)));
    Link l(Role::Server);
    auto end = [&] {
      l.peer.send(c.part);
      if (e.whileWaiting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      l.peer.close(e.reset);
    };
    std::thread ender;
    if (e.whileWaiting) {
      ender = std::thread(end);
    } else {
      end();
    }
    std::string got = zuntest::failureAndDetailOf([&] { c.recv(*l.x); });
    if (ender.joinable()) ender.join();
    const std::string kind = raised("xportXConnectionClosed", c.label);
    ASSERT_EQ(got.substr(0, kind.size()), kind) << got;
    const std::string detail = got.substr(kind.size());
    EXPECT_EQ(detail, e.reset ? ": Connection reset by peer" : ": the peer closed the connection");
    // The end is final: no byte of the value that never came is taken by a
    // later receive, whatever its type, and each says so at once.
    for (const Cut& later : laterReceives()) {
      SCOPED_TRACE(std::string("then ") + later.call);
      EXPECT_EQ(zuntest::failureAndDetailOf([&] { later.recv(*l.x); }),
                raised("xportXConnectionClosed", later.label) + detail);
    }
  }
}

// ---- zero bytes in a received string ----

// recvString's xstring ends at the first zero byte; recvStringBytes hands
// on every byte. Either way the whole string is taken, and the next value
// is intact.
TEST_P(EachRole, ZeroBytesReachStringBytesWholeAndEndTheXstring) {
  Link l(GetParam());
  const std::string body("ab\0cd", 5);
  l.peer.send(zuntest::concat(
      {str(body), be(7, 4), str(body), be(8, 4), present(str(body)), B{1}, str(""), str(std::string(1, '\0'))}));
  EXPECT_EQ(show(l.x->recvString()), show(xstring("ab")));
  EXPECT_EQ(l.x->recvInt(), 7);
  std::string got = "untouched";
  auto take = [&](const char* bytes, size_t n) { got.assign(bytes, n); };
  l.x->recvStringBytes(take);
  EXPECT_EQ(hex(Bytes(got.begin(), got.end())), hex(Bytes(body.begin(), body.end())));
  EXPECT_EQ(l.x->recvInt(), 8);
  got = "untouched";
  EXPECT_TRUE(l.x->recvOptStringBytes(take));
  EXPECT_EQ(got, body);
  got = "untouched";
  EXPECT_FALSE(l.x->recvOptStringBytes(take));
  EXPECT_EQ(got, "untouched") << "nil called take";
  l.x->recvStringBytes(take);
  EXPECT_EQ(got, "");
  l.x->recvStringBytes(take);
  EXPECT_EQ(got, std::string(1, '\0'));
}

// During take the byte after a string's bytes is a zero byte, put back
// afterwards: the next value is intact, and a string that fills the input
// buffer to its last byte is ended in the byte kept past it (which a
// sanitized build checks is there).
TEST_P(EachRole, StringBytesAreZeroTerminatedDuringTake) {
  Link l(GetParam());
  const std::string filling(gvtSocketBuf::kInInitialCapacity - 2, 'f');
  l.peer.send(zuntest::concat({str("abc"), B{0x5a}, str(filling)}));
  std::string got;
  bool terminated = false;
  auto take = [&](const char* bytes, size_t n) {
    got.assign(bytes, n);
    terminated = bytes[n] == 0;
  };
  l.x->recvStringBytes(take);
  EXPECT_EQ(got, "abc");
  EXPECT_TRUE(terminated);
  EXPECT_EQ(l.x->recvByte(), kMarker) << "the byte after the string was not put back";
  // Alone in the buffer now, from its first byte to its last.
  l.x->recvStringBytes(take);
  EXPECT_EQ(got, filling);
  EXPECT_TRUE(terminated);
}

// A string that take raises out of (a receiver that could not make what it
// makes of the bytes) stays on the wire, an optional's flag with it: the
// next receive gets it whole, and the value after it follows. So whether
// the string was whole in the buffer when asked for, arrived while the
// receive waited, or came through another serializer.
TEST_P(EachRole, AStringThatTakeRaisesOutOfStays) {
  struct Refused {};
  const char* const ways[] = {"buffered", "arriving", "another serializer"};
  for (bool optional : {false, true}) {
    for (const char* way : ways) {
      SCOPED_TRACE(std::string(optional ? "recvOptStringBytes, " : "recvStringBytes, ") + way);
      Link l(GetParam());
      l.x->setRecvTimeout(gvtTimeval{5, 0});  // a string lost would leave the next receive waiting
      zuntest::LikeWire other;
      const bool arriving = way == ways[1];
      if (way == ways[2]) l.x->useSerializer(&other);
      const B bytes = zuntest::concat({optional ? present(str("kept")) : str("kept"), B{kMarker}});
      std::thread late;
      if (arriving) {
        late = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          l.peer.send(bytes);
        });
      } else {
        l.peer.send(zuntest::concat({B{kMarker}, bytes}));
        EXPECT_EQ(l.x->recvByte(), kMarker);  // and what follows is buffered, as a rule
      }
      auto recv = [&](auto take) {
        if (optional) {
          EXPECT_TRUE(l.x->recvOptStringBytes(take));
        } else {
          l.x->recvStringBytes(take);
        }
      };
      std::string seen;
      EXPECT_THROW(recv([&](const char* b, size_t n) {
                     seen.assign(b, n);
                     throw Refused{};
                   }),
                   Refused);
      if (late.joinable()) late.join();
      EXPECT_EQ(seen, "kept");
      std::string got;
      recv([&](const char* b, size_t n) { got.assign(b, n); });
      EXPECT_EQ(got, "kept");
      EXPECT_EQ(l.x->recvByte(), kMarker);
    }
  }
}

// A caller that counts in seconds (the Java bridge) has its seconds printed
// in every receive timeout's detail, by %g, whatever span it waits: huge
// ones included, which no test could wait out.
TEST_P(EachRole, AReceiveTimeoutPrintsTheSecondsGiven) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {{1e-9, "1e-09"}, {0.0123456789, "0.0123457"}, {123456789, "1.23457e+08"}, {1e20, "1e+20"}};
  Link l(GetParam());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    l.x->setRecvTimeout(gvtTimeval::Millis(5), c.seconds);
    const std::string within = std::string("no whole value within ") + c.text + " s";
    EXPECT_EQ(zuntest::failureAndDetailOf([&] { l.x->recvInt(); }), "xportXTimeout(recvInt): " + within);
    int values[2];
    EXPECT_EQ(zuntest::failureAndDetailOf([&] { l.x->recvInts(values, 2); }),
              "xportXTimeout(recvInts): 0 of 2 values received; " + within);
    EXPECT_EQ(zuntest::failureAndDetailOf([&] { l.x->recvMessage(); }),
              std::string("xportXTimeout(receiving a message): no message within ") + c.text + " s");
  }
}

// ---- 5. lost output, strings too long ----

TEST_P(EachRole, FlushRaisesConnectionClosedOnceThePeerHasGone) {
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "peer reset" : "peer closed");
    Link l(GetParam());
    l.peer.close(reset);
    // The first bytes may still be taken by the kernel; the answering RST
    // makes a later flush fail.
    std::string failure;
    for (int round = 0; round < 200 && failure.empty(); ++round) {
      failure = failureOf([&] {
        l.x->sendInt(round);
        l.x->sendFlush();
      });
      if (failure.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(failure, raised("xportXConnectionClosed", "sendFlush"));
    EXPECT_EQ(failureOf([&] { l.x->sendFlush(); }), raised("xportXConnectionClosed", "sendFlush"))
        << "a lost connection must stay lost";
  }
}

TEST_P(EachRole, TooLongStringRaisesAndPutsNothing) {
  const xstring tooLong(std::string(zunrpcSerializer::kMaxStringBytes + 1, 'x'));
  const std::pair<const char*, std::function<void(X&)>> ops[] = {
      {"sendString", [&](X& x) { x.sendString(tooLong); }},
      {"sendOptString", [&](X& x) { x.sendOptString(tooLong); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    Link l(GetParam());
    EXPECT_EQ(failureOf([&] { op(*l.x); }), raised("xportXStringTooLong", name));
    l.x->sendInt(7);
    l.x->sendFlush();
    l.x->close();
    EXPECT_EQ(hex(l.peer.recvAll()), hex(be(7, 4)));
  }
}

TEST_P(EachRole, LongestStringGoesThroughIntact) {
  std::string text;
  for (int64_t i = 0; i < zunrpcSerializer::kMaxStringBytes; ++i) text += static_cast<char>('A' + i % 53);
  Bytes want = str(text);
  Bytes opt = present(want);
  want.insert(want.end(), opt.begin(), opt.end());
  Link l(GetParam());
  Bytes got;
  // Read while the transport writes: the kernel need not hold it all.
  std::thread reader([&] { got = l.peer.recv(want.size(), 10000); });
  l.x->sendString(xstring(text));
  l.x->sendOptString(xstring(text));
  std::string failure = failureOf([&] { l.x->sendFlush(); });
  reader.join();
  EXPECT_EQ(failure, "");
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the bytes differ";
}

// ---- strings given as UTF-16 units ----

using Units = std::vector<uint16_t>;
using zuntest::modifiedUtf8;

void fetchUnits(void* data, size_t start, size_t count, uint16_t* out) {
  const Units& u = *static_cast<const Units*>(data);
  std::memcpy(out, u.data() + start, count * sizeof(uint16_t));
}

Units unitsOf(std::initializer_list<std::pair<size_t, uint16_t>> runs) {
  Units u;
  for (auto [count, unit] : runs) u.insert(u.end(), count, unit);
  return u;
}

// The bytes sendString would put for the text's modified UTF-8, whether the
// string goes straight into the output buffer (after a first value, with
// room) or by the scratch buffer (the output buffer not made yet, or too
// full for the most the string could take).
TEST_P(EachRole, StringUnitsPutTheBytesOfTheirModifiedUtf8) {
  const std::pair<const char*, Units> texts[] = {
      {"empty", {}},
      {"ascii", unitsOf({{1, 'a'}, {1, 'b'}, {1, 'c'}})},
      {"two and three bytes", Units{'h', 0xe9, 0x20ac, '!'}},
      {"U+0000 as C0 80, DEL, U+0080, U+07FF, U+0800, U+FFFF", Units{0, 0x7f, 0x80, 0x7ff, 0x800, 0xffff}},
      {"a supplementary character as two surrogates; lone ones", Units{0xd83d, 0xde00, 0xdc00, 'x', 0xd800}},
      {"ASCII blocks broken late", unitsOf({{31, 'a'}, {1, 0xe9}, {17, 'b'}, {1, 0}, {15, 'c'}})},
      {"across the 2,048-unit chunks", unitsOf({{2047, 'a'}, {1, 0xe9}, {1, 0x20ac}, {3000, 'b'}, {1, 0}})},
      {"65535 bytes of three", unitsOf({{21845, 0x20ac}})},
      {"65535 bytes of one", unitsOf({{65535, 'q'}})},
  };
  enum Way { Fresh, AfterAValue, NearlyFull };
  for (Way way : {Fresh, AfterAValue, NearlyFull}) {
    for (const auto& [label, units] : texts) {
      for (bool opt : {false, true}) {
        SCOPED_TRACE(std::string(label) + (opt ? ", sendOptStringUnits" : ", sendStringUnits") +
                     (way == Fresh         ? ", first"
                      : way == AfterAValue ? ", after a value"
                                           : ", nearly full"));
        Link l(GetParam());
        Bytes want;
        if (way != Fresh) {
          std::string before(way == NearlyFull ? gvtSocketBuf::kOutCapacity - 8 : 1, 'p');
          l.x->sendString(xstring(before));
          want = str(before);
        }
        Units copy = units;
        bool sent = opt ? l.x->sendOptStringUnits(units.size(), fetchUnits, &copy)
                        : l.x->sendStringUnits(units.size(), fetchUnits, &copy);
        EXPECT_TRUE(sent);
        Bytes text = str(modifiedUtf8(units));
        if (opt) text = present(text);
        want.insert(want.end(), text.begin(), text.end());
        l.x->sendInt(7);
        want.insert(want.end(), {0, 0, 0, 7});
        Bytes got;
        std::thread reader([&] { got = l.peer.recv(want.size(), 10000); });
        l.x->sendFlush();
        reader.join();
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "the bytes differ";
      }
    }
  }
}

// Too long by its units, or only once encoded (its end, or its start past
// the first chunk): nothing is put, and the detail counts every byte.
TEST_P(EachRole, StringUnitsTooLongRaiseAndPutNothing) {
  const std::pair<Units, const char*> texts[] = {
      {unitsOf({{65536, 'x'}}), "a string of 65536 bytes; at most 65535 fit"},
      {unitsOf({{21846, 0x800}}), "a string of 65538 bytes; at most 65535 fit"},
      {unitsOf({{10, 0x20ac}, {65525, 'a'}}), "a string of 65555 bytes; at most 65535 fit"},
      {unitsOf({{4096, 'a'}, {30720, 0xe9}}), "a string of 65536 bytes; at most 65535 fit"},
  };
  for (const auto& [units, detail] : texts) {
    for (const char* op : {"sendString", "sendOptString"}) {
      SCOPED_TRACE(std::string(op) + ": " + detail);
      Link l(GetParam());
      l.x->sendByte(kMarker);
      Units copy = units;
      bool opt = std::strcmp(op, "sendOptString") == 0;
      EXPECT_EQ(zuntest::failureAndDetailOf([&] {
                  opt ? l.x->sendOptStringUnits(units.size(), fetchUnits, &copy)
                      : l.x->sendStringUnits(units.size(), fetchUnits, &copy);
                }),
                raised("xportXStringTooLong", op) + ": " + detail);
      l.x->sendInt(7);
      l.x->sendFlush();
      l.x->close();
      EXPECT_EQ(hex(l.peer.recvAll()), hex(B{0x5a, 0, 0, 0, 7}));
    }
  }
}

// ---- 6. no connection: a server before its peer, a closed transport ----

// Every send of every kind, each with the label it fails under: the sends
// of the first table, strings given as units, strings too long, the bulk
// sends (of none as of some), the flush.
std::vector<std::pair<std::string, Send>> everySend() {
  std::vector<std::pair<std::string, Send>> sends;
  for (const Tx& c : sendCases()) sends.emplace_back(c.call, c.send);
  static const Units units{'h', 0xe9, 0x20ac};
  auto viaUnits = [](bool opt) {
    return [opt](X& x) {
      Units copy = units;
      bool sent = opt ? x.sendOptStringUnits(copy.size(), fetchUnits, &copy)
                      : x.sendStringUnits(copy.size(), fetchUnits, &copy);
      if (!sent) opt ? x.sendOptString("h") : x.sendString("h");  // the trace is on
    };
  };
  const xstring tooLong(std::string(zunrpcSerializer::kMaxStringBytes + 1, 'x'));
  static const signed char bytes[3] = {1, 2, 3};
  static const short shorts[3] = {1, 2, 3};
  static const int ints[3000] = {1, 2, 3};
  static const int64_t longs[3] = {1, 2, 3};
  static const double reals[3] = {1, 2, 3};
  const std::pair<std::string, Send> more[] = {
      {"sendStringUnits(...)", viaUnits(false)},
      {"sendOptStringUnits(...)", viaUnits(true)},
      {"sendString(too long)", [tooLong](X& x) { x.sendString(tooLong); }},
      {"sendOptString(too long)", [tooLong](X& x) { x.sendOptString(tooLong); }},
      {"sendBytes(3)", [](X& x) { x.sendBytes(bytes, 3); }},
      {"sendShorts(3)", [](X& x) { x.sendShorts(shorts, 3); }},
      {"sendInts(3)", [](X& x) { x.sendInts(ints, 3); }},
      {"sendInts(3000)", [](X& x) { x.sendInts(ints, 3000); }},
      {"sendInts(0)", [](X& x) { x.sendInts(ints, 0); }},
      {"sendLongs(3)", [](X& x) { x.sendLongs(longs, 3); }},
      {"sendReals(3)", [](X& x) { x.sendReals(reals, 3); }},
      {"sendFlush()", [](X& x) { x.sendFlush(); }},
  };
  sends.insert(sends.end(), std::begin(more), std::end(more));
  return sends;
}

// The label a send of everySend() fails under: its name, with "Units" for
// the strings given as units left out.
std::string sendLabel(const std::string& call) {
  std::string name = call.substr(0, call.find('('));
  size_t units = name.find("Units");
  return units == std::string::npos ? name : name.erase(units);
}

// A server before its peer has connected, with a serializer already
// installed or not: each send raises at once and puts nothing, so the
// peer's first bytes are those sent after the accept.
TEST(ServerBeforeItsPeer, EverySendRaisesNotConnectedAndKeepsNothing) {
  Watchdog dog(30);
  for (bool serializerFirst : {true, false}) {
    SCOPED_TRACE(serializerFirst ? "serializer installed first" : "serializer installed after the accept");
    zunrpcSerializer wire;
    auto x = X::openServer(-1);
    if (serializerFirst) x->useSerializer(&wire);
    for (const auto& [call, send] : everySend()) {
      SCOPED_TRACE(call);
      EXPECT_EQ(zuntest::failureAndDetailOf([&] { send(*x); }),
                raised("xportXNotConnected", sendLabel(call)) + ": the transport has no connection");
    }
    zuntest::RawPeer peer = zuntest::RawPeer::connectTo(x->getPort());
    x->awaitConnection();
    if (!serializerFirst) x->useSerializer(&wire);
    x->sendInt(7);
    x->sendFlush();
    x->close();
    EXPECT_EQ(hex(peer.recvAll()), hex(be(7, 4)));
  }
}

// ---- the opens ready to send ----

// A transport from one of the opens that install the wire serializer, and
// the raw peer at the other end of its connection.
struct Ready {
  std::unique_ptr<zuntest::ScratchDir> dir;  // a local socket's
  std::unique_ptr<X> x;
  zuntest::RawPeer peer;
};

struct ReadyOpen {
  const char* name;
  bool server;
  bool local;
  // The open, given a raw listener's port (for a TCP client) and the
  // socket's path (for a local one).
  std::unique_ptr<X> (*open)(int port, const char* path);
};
void PrintTo(const ReadyOpen& o, std::ostream* os) { *os << o.name; }

const ReadyOpen kReadyOpens[] = {
    {"connect", false, false,
     [](int port, const char*) {
       return X::connect("127.0.0.1", port, gvtTimeval{5, 0});
     }},
    {"listen", true, false, [](int, const char*) { return X::listen("127.0.0.1", 0); }},
    {"listenOnAnyPort", true, false, [](int, const char*) { return X::listen(-1); }},
    {"connectLocal", false, true,
     [](int, const char* path) {
       return X::connectLocal(path, gvtTimeval{5, 0});
     }},
    {"listenLocal", true, true, [](int, const char* path) { return X::listenLocal(path); }},
};

// The transport o opens, connected to a raw peer: a server once it has
// accepted it.
Ready readyBy(const ReadyOpen& o) {
  Ready r;
  std::string path;
  if (o.local) {
    r.dir = std::make_unique<zuntest::ScratchDir>();
    path = r.dir->file("ready.sock");
  }
  if (o.server) {
    r.x = o.open(0, path.c_str());
    r.peer = o.local ? zuntest::RawPeer::connectToPath(path) : zuntest::RawPeer::connectTo(r.x->getPort());
    r.x->awaitConnection();
  } else {
    zuntest::RawListener listener = o.local ? zuntest::RawListener(path) : zuntest::RawListener();
    r.x = o.open(listener.port(), path.c_str());
    r.peer = zuntest::RawPeer(listener.accept());
  }
  return r;
}

class ReadyOpens : public Bounded<ReadyOpen> {};
INSTANTIATE_TEST_SUITE_P(Opens, ReadyOpens, ::testing::ValuesIn(kReadyOpens),
                         [](const auto& info) { return std::string(info.param.name); });

// Straight after the open (and the accept, for a server), with no
// useSerializer: values go and come in the wire's encoding. One installed
// then replaces it.
TEST_P(ReadyOpens, EncodeWithTheWireSerializerUntilAnotherIsInstalled) {
  Ready r = readyBy(GetParam());
  EXPECT_EQ(r.x->getSerializer(), &zunrpcSerializer::standard());
  r.x->sendInt(0x01020304);
  r.x->sendString("ok");
  r.x->sendFlush();
  EXPECT_EQ(hex(r.peer.recv(8)), hex(B{0x01, 0x02, 0x03, 0x04, 0x00, 0x02, 'o', 'k'}));
  r.peer.send(B{0xff, 0xff, 0xff, 0xfe});
  EXPECT_EQ(r.x->recvInt(), -2);

  LowFirstInts lowFirst;
  r.x->useSerializer(&lowFirst);
  r.x->sendInt(0x01020304);
  r.x->sendFlush();
  EXPECT_EQ(hex(r.peer.recv(4)), hex(B{0x04, 0x03, 0x02, 0x01}));
  r.x->close();
}

// Each transport acceptNext makes has the listener's serializer, whichever
// it is; a listener with none hands none on.
TEST(AcceptNext, HandsOnTheListenersSerializer) {
  Watchdog dog(30);
  LowFirstInts lowFirst;
  struct Case {
    const char* name;
    std::unique_ptr<X> listener;
    std::string wire;  // of sendInt(0x01020304) and a flush, or what the flush raises
  };
  Case cases[] = {
      {"listen", X::listen(-1), "01 02 03 04"},
      {"openServer and a serializer of the caller's", X::openServer(-1), "04 03 02 01"},
      {"openServer", X::openServer(-1), "xportXNotConnected(sendFlush): no serializer installed"},
  };
  cases[1].listener->useSerializer(&lowFirst);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    zuntest::RawPeer peer = zuntest::RawPeer::connectTo(c.listener->getPort());
    std::unique_ptr<X> accepted = c.listener->acceptNext();
    EXPECT_EQ(accepted->getSerializer(), c.listener->getSerializer());
    accepted->sendInt(0x01020304);
    std::string failure = zuntest::failureAndDetailOf([&] { accepted->sendFlush(); });
    EXPECT_EQ(failure.empty() ? hex(peer.recv(4)) : failure, c.wire);
    accepted->close();
    c.listener->close();
  }
}

TEST_P(EachRole, ClosedTransportRaisesNotConnected) {
  Link l(GetParam());
  l.x->sendInt(1);  // buffered: the close sends it
  l.x->close();
  EXPECT_FALSE(l.x->isConnected());
  EXPECT_FALSE(l.x->isListening());
  for (const auto& [call, send] : everySend()) {
    SCOPED_TRACE(call);
    EXPECT_EQ(failureOf([&] { send(*l.x); }), raised("xportXNotConnected", sendLabel(call)));
  }
  EXPECT_EQ(hex(l.peer.recvAll()), "00 00 00 01") << "what was buffered, and nothing after the close";
  const std::pair<const char*, Recv> recvs[] = {
      {"recvMessage", [](X& x) { return show(x.recvMessage()); }},
      {"recvInt", [](X& x) { return show(x.recvInt()); }},
      {"recvString", [](X& x) { return show(x.recvString()); }},
      {"recvHandle", [](X& x) { return show(x.recvHandle()); }},
      {"recvBool", [](X& x) { return show(x.recvOptInt()); }},
  };
  for (const auto& [label, recv] : recvs) {
    SCOPED_TRACE(label);
    EXPECT_EQ(outcome(*l.x, recv), raised("xportXNotConnected", label));
  }
}

}  // namespace
