// The transport's bulk calls (sendBytes ... sendReals, recvBytes ...
// recvReals) over loopback TCP: each type in one table, against the bytes of
// the single calls written out independently, with this library's own
// serializer and with another one that encodes the same way (which takes
// the general path of value after value).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "failure.h"
#include "likewire.h"
#include "link.h"
#include "rawpeer.h"
#include "watchdog.h"
#include "wirebytes.h"
#include "zuntcpxport.h"

namespace {

using X = zunrpcTcpXport;
using zuntest::be;
using zuntest::Bytes;
using zuntest::concat;
using zuntest::failureAndDetailOf;
using zuntest::hex;
using zuntest::Link;

constexpr unsigned char kMark = 0x5A;

// A serializer that is not zunrpcSerializer but puts the same bytes: the
// bulk calls cannot assume its encoding, and go value after value.
class SameBytes final : public zuntest::LikeWire {};

// ---- the element types ----

template <class T>
struct Api;

#define API(T, Name, Plural, Single)                                          \
  template <>                                                                 \
  struct Api<T> {                                                             \
    static constexpr const char* kName = Name;                                \
    static constexpr const char* kRecvLabel = "recv" #Plural;                 \
    static void sendAll(X& x, const T* a, size_t n) { x.send##Plural(a, n); } \
    static void recvAll(X& x, T* a, size_t n) { x.recv##Plural(a, n); }       \
    static void sendOne(X& x, T v) { x.send##Single(v); }                     \
    static T recvOne(X& x) { return x.recv##Single(); }                       \
  };
API(signed char, "bytes", Bytes, Byte)
API(short, "shorts", Shorts, Short)
API(int, "ints", Ints, Int)
API(int64_t, "longs", Longs, Long)
API(double, "reals", Reals, Real)
#undef API

// The encoding of one value, written out: integers most significant byte
// first, a real as the host's bytes.
template <class T>
void encode(T v, Bytes& out) {
  if constexpr (std::is_integral_v<T>) {
    Bytes b = be(static_cast<std::make_unsigned_t<T>>(v), sizeof(T));
    out.insert(out.end(), b.begin(), b.end());
  } else {
    unsigned char b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    out.insert(out.end(), b, b + sizeof v);
  }
}

// Values from every bit pattern (reals: NaNs with payloads, -0.0 and all),
// the same for the same seed.
template <class T>
std::vector<T> valuesOf(size_t n, uint64_t seed) {
  std::vector<T> v(n);
  uint64_t s = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (T& e : v) {
    s += 0x9E3779B97F4A7C15ULL;
    uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    std::memcpy(&e, &z, sizeof e);
  }
  return v;
}

enum class Form { Bulk, Loop };

// An array of one of the types, as the table sees it.
struct Array {
  virtual ~Array() = default;
  virtual size_t size() const = 0;
  // The bytes elements [from, to) would have on the wire.
  virtual Bytes wire(size_t from, size_t to) const = 0;
  Bytes wire() const { return wire(0, size()); }
  // Sends or receives elements [from, from + n), in one call or one by one.
  virtual void send(X& x, size_t from, size_t n, Form form) const = 0;
  virtual void recv(X& x, size_t from, size_t n, Form form) = 0;
};

template <class T>
struct ArrayOf final : Array {
  std::vector<T> v;
  explicit ArrayOf(std::vector<T> values) : v(std::move(values)) {}
  size_t size() const override { return v.size(); }
  Bytes wire(size_t from, size_t to) const override {
    Bytes b;
    b.reserve((to - from) * sizeof(T));
    for (size_t i = from; i < to; ++i) encode(v[i], b);
    return b;
  }
  void send(X& x, size_t from, size_t n, Form form) const override {
    if (form == Form::Bulk) {
      Api<T>::sendAll(x, v.data() + from, n);
    } else {
      for (size_t i = from; i < from + n; ++i) Api<T>::sendOne(x, v[i]);
    }
  }
  void recv(X& x, size_t from, size_t n, Form form) override {
    if (form == Form::Bulk) {
      Api<T>::recvAll(x, v.data() + from, n);
    } else {
      for (size_t i = from; i < from + n; ++i) v[i] = Api<T>::recvOne(x);
    }
  }
};

struct Type {
  const char* name;
  const char* recvLabel;
  size_t size;
  // n values made from seed.
  std::function<std::unique_ptr<Array>(size_t n, uint64_t seed)> make;
};

template <class T>
Type typeOf() {
  return {Api<T>::kName, Api<T>::kRecvLabel, sizeof(T),
          [](size_t n, uint64_t seed) { return std::make_unique<ArrayOf<T>>(valuesOf<T>(n, seed)); }};
}

const std::vector<Type>& types() {
  static const std::vector<Type> all = {typeOf<signed char>(), typeOf<short>(), typeOf<int>(), typeOf<int64_t>(),
                                        typeOf<double>()};
  return all;
}

// Each type, with no spin and with one that lasts the whole wait.
std::vector<std::pair<Type, gvtTimeval>> typesAndSpins() {
  std::vector<std::pair<Type, gvtTimeval>> all;
  for (const Type& t : types()) {
    for (gvtTimeval spin : {gvtTimeval(), gvtTimeval::Infinite()}) all.emplace_back(t, spin);
  }
  return all;
}

// 0, 1, either side of the output buffer's size, and far past it (many of
// the chunks a long run goes in, and a tail).
std::vector<size_t> lengthsOf(const Type& t) {
  const size_t buffer = gvtSocketBuf::kOutCapacity / t.size;
  return {0, 1, buffer - 1, buffer, buffer + 1, 100000};
}

// ---- the fixture: a transport and a raw peer, with either serializer ----

enum class Encoding { Own, Other };

class Bulk : public ::testing::TestWithParam<std::tuple<zuntest::Ends, Encoding>> {
 protected:
  // A fresh link, the serializer of the parameter installed.
  std::unique_ptr<Link> link() {
    auto l = std::make_unique<Link>(std::get<0>(GetParam()));
    if (std::get<1>(GetParam()) == Encoding::Other) l->x->useSerializer(&other_);
    return l;
  }

 private:
  zuntest::Watchdog dog_{60};
  SameBytes other_;
};

INSTANTIATE_TEST_SUITE_P(RolesAndEncodings, Bulk,
                         ::testing::Combine(::testing::ValuesIn(zuntest::everyEnds()),
                                            ::testing::Values(Encoding::Own, Encoding::Other)),
                         [](const auto& info) {
                           return zuntest::endsName(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) == Encoding::Own ? "Own" : "Other");
                         });

// What the peer reads while `send` runs (it may be more than the socket
// holds), `n` bytes and then the end of the connection.
Bytes readWhile(Link& l, size_t n, const std::function<void()>& send) {
  Bytes got;
  std::thread reader([&] { got = l.peer.recv(n, 20000); });
  send();
  l.x->sendFlush();
  l.x->close();
  reader.join();
  Bytes extra = l.peer.recvAll();
  got.insert(got.end(), extra.begin(), extra.end());
  return got;
}

// Sends `bytes` from another thread (they may be more than the socket
// holds) while `recv` runs.
void feedWhile(Link& l, const Bytes& bytes, const std::function<void()>& recv) {
  std::thread feeder([&] { l.peer.send(bytes); });
  recv();
  feeder.join();
}

// A bulk send puts exactly the loop's bytes, after and before single
// values, buffered or not; a bulk receive takes exactly the loop's values
// and nothing after them.
TEST_P(Bulk, EachTypeMovesExactlyTheBytesOfTheLoop) {
  for (const Type& t : types()) {
    for (size_t n : lengthsOf(t)) {
      SCOPED_TRACE(std::string(t.name) + " x " + std::to_string(n));
      auto values = t.make(n, n);
      const Bytes wire = values->wire();
      {
        auto l = link();
        Bytes sent = readWhile(*l, wire.size() + 2, [&] {
          l->x->sendByte(kMark);
          values->send(*l->x, 0, n, Form::Bulk);
          l->x->sendByte(kMark);
        });
        EXPECT_EQ(hex(sent), hex(concat({Bytes{kMark}, wire, Bytes{kMark}})));
      }
      {
        auto l = link();
        auto got = t.make(n, n + 1);
        feedWhile(*l, concat({Bytes{kMark}, wire, Bytes{kMark}}), [&] {
          EXPECT_EQ(l->x->recvByte(), static_cast<signed char>(kMark));
          got->recv(*l->x, 0, n, Form::Bulk);
          EXPECT_EQ(l->x->recvByte(), static_cast<signed char>(kMark));
        });
        EXPECT_EQ(hex(got->wire()), hex(wire));
      }
    }
  }
}

// Two transports, one on each end: each form reads what the other sent.
TEST_P(Bulk, EachFormReadsTheOther) {
  for (const Type& t : types()) {
    for (size_t n : {size_t{1}, gvtSocketBuf::kOutCapacity / t.size + 1, size_t{100000}}) {
      SCOPED_TRACE(std::string(t.name) + " x " + std::to_string(n));
      auto l = link();
      std::unique_ptr<X> y = X::adoptConnection(l->peer.take());
      zunrpcSerializer wire;
      y->useSerializer(&wire);
      auto first = t.make(n, 1);
      auto second = t.make(n, 2);
      std::thread sender([&] {
        first->send(*l->x, 0, n, Form::Bulk);
        second->send(*l->x, 0, n, Form::Loop);
        l->x->sendFlush();
      });
      auto got = t.make(2 * n, 3);
      got->recv(*y, 0, n, Form::Loop);
      got->recv(*y, n, n, Form::Bulk);
      sender.join();
      EXPECT_EQ(hex(got->wire(0, n)), hex(first->wire()));
      EXPECT_EQ(hex(got->wire(n, 2 * n)), hex(second->wire()));
      y->close();
    }
  }
}

// Values that come a byte at a time are each taken whole.
TEST_P(Bulk, ValuesArrivingAByteAtATimeAreTakenWhole) {
  for (const Type& t : types()) {
    SCOPED_TRACE(t.name);
    auto l = link();
    auto values = t.make(3, 7);
    auto got = t.make(3, 8);
    std::thread feeder([&] { l->peer.dribble(values->wire(), 1); });
    got->recv(*l->x, 0, 3, Form::Bulk);
    feeder.join();
    EXPECT_EQ(hex(got->wire()), hex(values->wire()));
  }
}

// The connection ends in the middle of a value: the elements before it hold
// the values that came whole, the rest are untouched, and the end is final.
TEST_P(Bulk, AnEndInTheMiddleKeepsTheWholeValuesAndIsFinal) {
  const size_t n = 10, whole = 4;
  for (const Type& t : types()) {
    SCOPED_TRACE(t.name);
    auto l = link();
    auto values = t.make(n, 11);
    auto got = t.make(n, 12);
    const Bytes before = got->wire();
    Bytes wire = values->wire(0, whole + 1);
    wire.pop_back();  // the fifth value cut short (none of it, for a byte)
    l->peer.send(wire);
    l->peer.close();
    const std::string closed =
        std::string("xportXConnectionClosed(") + t.recvLabel + "): the peer closed the connection";
    EXPECT_EQ(failureAndDetailOf([&] { got->recv(*l->x, 0, n, Form::Bulk); }), closed);
    EXPECT_EQ(hex(got->wire()),
              hex(concat({values->wire(0, whole), Bytes(before.begin() + whole * t.size, before.end())})));
    // The piece of the fifth value is gone: no later receive takes it.
    EXPECT_EQ(failureAndDetailOf([&] { got->recv(*l->x, 0, n, Form::Bulk); }), closed);
    EXPECT_EQ(failureAndDetailOf([&] { l->x->recvByte(); }),
              "xportXConnectionClosed(recvByte): the peer closed the connection");
  }
}

// The receive timeout bounds the call, also one that spins all the while:
// the values that came are taken and stored, the piece of the next stays
// buffered, and a later receive goes on exactly there.
TEST_P(Bulk, ATimeoutKeepsWhatCameAndLosesNothing) {
  const size_t n = 10, whole = 4;
  for (const auto& [t, spin] : typesAndSpins()) {
    SCOPED_TRACE(std::string(t.name) + (spin.IsInfinite() ? ", spinning" : ""));
    auto l = link();
    l->x->setRecvTimeout(gvtTimeval::Millis(100));
    l->x->setRecvSpin(spin);
    auto values = t.make(n, 21);
    auto got = t.make(n, 22);
    const Bytes before = got->wire();
    const Bytes wire = values->wire();
    const size_t sent = whole * t.size + t.size / 2;  // half the fifth value, for more than a byte
    l->peer.send(Bytes(wire.begin(), wire.begin() + sent));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(failureAndDetailOf([&] { got->recv(*l->x, 0, n, Form::Bulk); }),
              std::string("xportXTimeout(") + t.recvLabel + "): 4 of 10 values received; no whole value within 0.1 s");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
    EXPECT_EQ(hex(got->wire()),
              hex(concat({values->wire(0, whole), Bytes(before.begin() + whole * t.size, before.end())})));
    l->peer.send(concat({Bytes(wire.begin() + sent, wire.end()), Bytes{kMark}}));
    got->recv(*l->x, whole, 1, Form::Loop);
    got->recv(*l->x, whole + 1, n - whole - 1, Form::Bulk);
    EXPECT_EQ(l->x->recvByte(), static_cast<signed char>(kMark));
    EXPECT_EQ(hex(got->wire()), hex(wire));
  }
}

}  // namespace
