// Values from the input go through one transport and come back out of another
// over a connected socket pair; every one must arrive as it was sent.
//
// The input is a list of items, each an op byte (a send of fuzzops.h's list
// by its number modulo kOps + 8: then a flush, then sendStringUnits and
// sendOptStringUnits, a string given as UTF-16 units) and its value:
//   optional forms   a flag byte first: nonzero sends the type's sentinel
//                    (the nil string), and no value follows
//   message          a byte: the kind is 1 + byte % 7
//   bool, byte       1 byte
//   short, int       2, 4 bytes, big-endian
//   long, real,      8 bytes, big-endian (a real by its bits)
//   handle
//   string           a count n, a 2-byte big-endian k, and k bytes: the
//                    text is n bytes of those k repeated (of "z" when k is 0)
//   string of units  the same, n and k counting units, each unit of the k
//                    two bytes, big-endian
//   after those, five more ops: runs of bytes, shorts, ints, longs and
//   reals, each a count n, a form byte and an 8-byte seed the values are
//   made from. The form's bit 0 sends the run in one bulk call (else value
//   by value); bits 1-2 receive it in one bulk call, value by value, in two
//   bulk calls, or its first third value by value and the rest in one bulk
//   call: each form must read the other's.
// A count is one byte, 0 to 254; 255 is followed by a long count, 3 bytes
// big-endian modulo 70000 for a string (past the 65535 bytes that fit), 2
// bytes modulo 20000 for a run (past the buffers and the 64 KiB window).
// Long counts are what costs time, so random bytes seldom make one, and an
// input stops taking items once its strings and runs hold 256 KiB.
// Past the input's end every byte reads as 0.
//
// The sender sends the items from its own thread, flushing where the list
// says and at the end, then closes; the receiver takes them in order and must
// then find the end of the connection. Reals compare by their bits, so a NaN
// must keep its payload; an optional send of its type's sentinel must come
// back as the sentinel; a string arrives up to its first zero byte; one longer
// than 65535 bytes must raise xportXStringTooLong and put nothing on the wire.
// A string of units must arrive as the modified UTF-8 of its units (each on
// its own, U+0000 as C0 80), written out here a unit at a time (those of its
// pattern, whose text repeats); it is too long when that is.

#include <algorithm>
#include <type_traits>
#include <vector>

#include "fuzzops.h"
#include "utf16units.h"
#include "zunrpctrace.h"

using namespace zunfuzz;

namespace {

constexpr int Flush = kOps;  // not a receive: the sender flushes here
constexpr int UnitsString = kOps + 1;
constexpr int UnitsOptString = kOps + 2;
constexpr int kFirstRun = kOps + 3;  // then a run of each of runTypes
constexpr int runTypes[] = {Byte, Short, Int, Long, Real};
constexpr int kItemOps = kFirstRun + 5;

// On the helpers that only make or copy data: their loops would guide
// nothing, and under the fuzzer's tracing of every comparison they cost
// more than the transport's own work on the data.
#define DATA_ONLY __attribute__((no_sanitize("coverage")))

// The single and bulk calls of a run's element type T.
template <class T>
struct Calls;
template <>
struct Calls<signed char> {
  static void send(zunrpcTcpXport& x, signed char v) { x.sendByte(v); }
  static signed char recv(zunrpcTcpXport& x) { return x.recvByte(); }
  static void sendBulk(zunrpcTcpXport& x, const signed char* a, size_t n) { x.sendBytes(a, n); }
  static void recvBulk(zunrpcTcpXport& x, signed char* a, size_t n) { x.recvBytes(a, n); }
};
template <>
struct Calls<short> {
  static void send(zunrpcTcpXport& x, short v) { x.sendShort(v); }
  static short recv(zunrpcTcpXport& x) { return x.recvShort(); }
  static void sendBulk(zunrpcTcpXport& x, const short* a, size_t n) { x.sendShorts(a, n); }
  static void recvBulk(zunrpcTcpXport& x, short* a, size_t n) { x.recvShorts(a, n); }
};
template <>
struct Calls<int> {
  static void send(zunrpcTcpXport& x, int v) { x.sendInt(v); }
  static int recv(zunrpcTcpXport& x) { return x.recvInt(); }
  static void sendBulk(zunrpcTcpXport& x, const int* a, size_t n) { x.sendInts(a, n); }
  static void recvBulk(zunrpcTcpXport& x, int* a, size_t n) { x.recvInts(a, n); }
};
template <>
struct Calls<int64_t> {
  static void send(zunrpcTcpXport& x, int64_t v) { x.sendLong(v); }
  static int64_t recv(zunrpcTcpXport& x) { return x.recvLong(); }
  static void sendBulk(zunrpcTcpXport& x, const int64_t* a, size_t n) { x.sendLongs(a, n); }
  static void recvBulk(zunrpcTcpXport& x, int64_t* a, size_t n) { x.recvLongs(a, n); }
};
template <>
struct Calls<double> {
  static void send(zunrpcTcpXport& x, double v) { x.sendReal(v); }
  static double recv(zunrpcTcpXport& x) { return x.recvReal(); }
  static void sendBulk(zunrpcTcpXport& x, const double* a, size_t n) { x.sendReals(a, n); }
  static void recvBulk(zunrpcTcpXport& x, double* a, size_t n) { x.recvReals(a, n); }
};

// A value of T as a single receive's Result holds it: widened, a real by
// its bits.
template <class T>
uint64_t bitsOf(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    return real(v).bits;
  } else {
    return num(v).bits;
  }
}

// Calls f with a null T* for the run element type of the plain op.
template <class F>
void withRunType(int op, F&& f) {
  switch (op) {
    case Byte: return f(static_cast<signed char*>(nullptr));
    case Short: return f(static_cast<short*>(nullptr));
    case Int: return f(static_cast<int*>(nullptr));
    case Long: return f(static_cast<int64_t*>(nullptr));
    default: return f(static_cast<double*>(nullptr));
  }
}

// n values of T from seed.
template <class T>
DATA_ONLY std::vector<T> runValues(size_t n, uint64_t seed) {
  std::vector<T> v(n);
  for (T& e : v) {
    seed += 0x9E3779B97F4A7C15ULL;
    uint64_t z = seed;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    if constexpr (std::is_floating_point_v<T>) {
      std::memcpy(&e, &z, sizeof e);  // a real by its bits
    } else {
      e = static_cast<T>(z);
    }
  }
  return v;
}

// v with every bit flipped.
template <class T>
DATA_ONLY std::vector<T> complemented(const std::vector<T>& v) {
  std::vector<T> c(v);
  auto* bytes = reinterpret_cast<unsigned char*>(c.data());
  for (size_t i = 0; i < c.size() * sizeof(T); ++i) bytes[i] = static_cast<unsigned char>(~bytes[i]);
  return c;
}

// Sends a run in one bulk call or value by value.
template <class T>
void sendRun(zunrpcTcpXport& x, size_t n, uint64_t seed, bool bulk) {
  const std::vector<T> v = runValues<T>(n, seed);
  if (bulk) return Calls<T>::sendBulk(x, v.data(), n);
  for (T e : v) Calls<T>::send(x, e);
}

// Receives a run in its form (see the top) and checks every value.
template <class T>
void receiveRun(zunrpcTcpXport& x, int op, size_t n, uint64_t seed, int form) {
  const std::vector<T> want = runValues<T>(n, seed);
  // Each element starts as the complement of its value: one that a
  // receive leaves untouched cannot pass.
  std::vector<T> got = complemented(want);
  const size_t loop = (form >> 1 & 3) == 1 ? n : (form >> 1 & 3) == 3 ? n / 3 : 0;
  const size_t split = (form >> 1 & 3) == 2 ? n / 2 : n;
  try {
    for (size_t i = 0; i < loop; ++i) got[i] = Calls<T>::recv(x);
    if (loop < n) {
      Calls<T>::recvBulk(x, got.data() + loop, split - loop);
      Calls<T>::recvBulk(x, got.data() + split, n - split);
    }
  } catch (xthrowable* e) {
    xcaught c(e);
    fail("a run of %zu for %s raised before its values came: %s", n, bulkName(op), describe(e).c_str());
  }
  // By their bytes: a real by its bits, so that a NaN keeps its payload.
  if (n == 0 || std::memcmp(got.data(), want.data(), n * sizeof(T)) == 0) return;
  for (size_t i = 0; i < n; ++i) {
    if (std::memcmp(&got[i], &want[i], sizeof(T)) != 0) {
      fail("%s (form %d): element %zu of %zu is %016" PRIx64 ", not %016" PRIx64, bulkName(op), form, i, n,
           bitsOf(got[i]), bitsOf(want[i]));
    }
  }
}

void fetchUnits(void* data, size_t start, size_t count, uint16_t* out) {
  std::memcpy(out, static_cast<const std::vector<uint16_t>*>(data)->data() + start, count * sizeof(uint16_t));
}

// The first n elements of pattern repeated over and over.
template <class C>
DATA_ONLY C repeated(const C& pattern, size_t n) {
  C out(n, 0);
  size_t have = std::min(pattern.size(), n);
  std::copy_n(pattern.begin(), have, out.begin());
  for (size_t m; have < n; have += m) {
    m = std::min(have, n - have);
    std::copy_n(out.begin(), m, out.begin() + have);
  }
  return out;
}

// The input read from the front.
class Input {
 public:
  Input(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool more() const { return at_ < n_; }
  uint64_t be(size_t k) {
    uint64_t v = 0;
    for (size_t i = 0; i < k; ++i) v = v << 8 | (at_ < n_ ? p_[at_++] : 0);
    return v;
  }
  // A count of strings and runs; `longBytes` and `modulo` make a long one.
  size_t count(size_t longBytes, size_t modulo) {
    const size_t c = be(1);
    return c < 255 ? c : be(longBytes) % modulo;
  }
  // n bytes: the next k bytes repeated, or "z" when k is 0.
  std::string text(size_t n, size_t k) {
    k = std::min(k, n_ - at_);
    std::string pattern = k ? std::string(reinterpret_cast<const char*>(p_ + at_), k) : "z";
    at_ += k;
    return repeated(pattern, n);
  }
  // k units, each two bytes big-endian; "z" when k is 0.
  std::vector<uint16_t> units(size_t k) {
    k = std::min(k, (n_ - at_) / 2);
    std::vector<uint16_t> pattern;
    for (size_t i = 0; i < k; ++i) pattern.push_back(static_cast<uint16_t>(be(2)));
    if (pattern.empty()) pattern.push_back('z');
    return pattern;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t at_ = 0;
};

struct Item {
  int op = Flush;
  uint64_t bits = 0;  // a number, or a real's bits
  xstring text;       // for a string of units, its modified UTF-8
  std::vector<uint16_t> units;
  // A run: its count, the seed of its values, and how it is sent and
  // received.
  size_t runCount = 0;
  uint64_t runSeed = 0;
  int form = 0;
  int plainOfRun() const { return runTypes[op - kFirstRun]; }
  bool tooLong() const {
    return (op == String || op == OptString || op == UnitsString || op == UnitsOptString) && text.Length() > 65535;
  }
  // The receive that takes it.
  int recvOp() const { return op == UnitsString ? String : op == UnitsOptString ? OptString : op; }
};

Item makeItem(Input& in) {
  Item it;
  it.op = static_cast<int>(in.be(1) % kItemOps);
  if (it.op == Flush) return it;
  if (it.op >= kFirstRun) {
    it.runCount = in.count(2, 20000);
    it.form = static_cast<int>(in.be(1));
    it.runSeed = in.be(8);
    return it;
  }
  if (it.op == UnitsString || it.op == UnitsOptString) {
    if (it.op == UnitsOptString && in.be(1) != 0) {  // nil, which goes as a plain optional string
      it.op = OptString;
      it.text = xstring::Nil();
      return it;
    }
    const size_t n = in.count(3, 70000);
    const std::vector<uint16_t> pattern = in.units(in.be(2));
    it.units = repeated(pattern, n);
    // Each unit is written out on its own, so the text of the pattern
    // repeated is the pattern's text repeated.
    const std::string once = zuntest::modifiedUtf8(pattern);
    const std::string rest =
        zuntest::modifiedUtf8(std::vector<uint16_t>(pattern.begin(), pattern.begin() + n % pattern.size()));
    it.text = xstring(repeated(once, n / pattern.size() * once.size()) + rest);
    return it;
  }
  const bool opt = it.op >= kFirstOpt;
  const int plain = opt ? it.op - kFirstOpt + Bool : it.op;
  if (opt && in.be(1) != 0) {  // nil
    it.bits = nilOf(plain).bits;
    if (plain == String) it.text = xstring::Nil();
    return it;
  }
  switch (plain) {
    case Message: it.bits = 1 + in.be(1) % 7; break;
    case Bool:
    case Byte: it.bits = in.be(1); break;
    case Short: it.bits = in.be(2); break;
    case Int: it.bits = in.be(4); break;
    case String: {
      const size_t n = in.count(3, 70000);
      it.text = xstring(in.text(n, in.be(2)));
      break;
    }
    default: it.bits = in.be(8); break;  // long, real, handle
  }
  return it;
}

void send(zunrpcTcpXport& x, const Item& it) {
  if (it.op >= kFirstRun) {
    return withRunType(it.plainOfRun(), [&](auto* type) {
      sendRun<std::remove_pointer_t<decltype(type)>>(x, it.runCount, it.runSeed, it.form & 1);
    });
  }
  const uint64_t b = it.bits;
  double d;
  std::memcpy(&d, &b, sizeof d);
  switch (it.op) {
    case Message:
      switch (b) {
        case 1: return x.sendCall();
        case 2: return x.sendReturn();
        case 3: return x.sendException();
        case 4: return x.sendNativeCall();
        case 5: return x.sendObtainProxyRef();
        case 6: return x.sendRemoveProxyRef();
        default: return x.sendShutdown();
      }
    case Bool: return x.sendBool(static_cast<zunrpcBool>(b));
    case Int: return x.sendInt(static_cast<int>(b));
    case Long: return x.sendLong(static_cast<int64_t>(b));
    case Byte: return x.sendByte(static_cast<signed char>(b));
    case Short: return x.sendShort(static_cast<short>(b));
    case Real: return x.sendReal(d);
    case String: return x.sendString(it.text);
    case Handle: return x.sendHandle(b);
    case OptBool: return x.sendOptBool(static_cast<zunrpcBool>(b));
    case OptInt: return x.sendOptInt(static_cast<int>(b));
    case OptLong: return x.sendOptLong(static_cast<int64_t>(b));
    case OptByte: return x.sendOptByte(static_cast<signed char>(b));
    case OptShort: return x.sendOptShort(static_cast<short>(b));
    case OptReal: return x.sendOptReal(d);
    case OptString: return x.sendOptString(it.text);
    case OptHandle: return x.sendOptHandle(b);
    case UnitsString:
    case UnitsOptString: {
      void* units = const_cast<std::vector<uint16_t>*>(&it.units);  // only read
      bool sent = it.op == UnitsString ? x.sendStringUnits(it.units.size(), fetchUnits, units)
                                       : x.sendOptStringUnits(it.units.size(), fetchUnits, units);
      // Declined only where the direct paths are off: the trace is on.
      if (!sent && !ZUNRPC_TRACING()) fail("%s declined with the wire serializer installed", opName(it.recvOp()));
      if (!sent) return it.op == UnitsString ? x.sendString(it.text) : x.sendOptString(it.text);
      return;
    }
    default: return x.sendFlush();
  }
}

// What the receiver must get for an item that was sent.
Result expected(const Item& it) {
  const int op = it.recvOp();
  const int plain = op >= kFirstOpt ? op - kFirstOpt + Bool : op;
  const uint64_t b = it.bits;
  switch (plain) {
    case Message: return num(static_cast<int>(b));
    case Bool: return num(static_cast<zunrpcBool>(b));
    case Int: return num(static_cast<int>(b));
    case Long: return num(static_cast<int64_t>(b));
    case Byte: return num(static_cast<signed char>(b));
    case Short: return num(static_cast<short>(b));
    case String:
      if (it.text.IsNil()) return text(it.text);
      return text(xstring(it.text.CastToCString()));  // up to the first zero byte
    default: return num(b);                           // a real's bits, a handle
  }
}

void sendAll(zunrpcTcpXport& x, const std::vector<Item>& items) {
  for (const Item& it : items) {
    try {
      send(x, it);
      if (it.tooLong()) fail("a string of %zu bytes was sent", it.text.Length());
    } catch (xthrowable* e) {
      xcaught c(e);
      if (!it.tooLong() || !dynamic_cast<xportXStringTooLong*>(e)) {
        fail("sending for %s raised %s", it.op >= kFirstRun ? "a run" : opName(it.recvOp()), describe(e).c_str());
      }
      // Its detail counts the bytes the text would take.
      std::string detail = "a string of " + std::to_string(it.text.Length()) + " bytes; at most 65535 fit";
      if (dynamic_cast<xportXFailure*>(e)->detail() != detail.c_str()) {
        fail("sending for %s raised %s", opName(it.recvOp()), describe(e).c_str());
      }
    }
  }
  try {
    x.sendFlush();
  } catch (xthrowable* e) {
    xcaught c(e);
    fail("the last flush raised %s", describe(e).c_str());
  }
  x.close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  std::vector<Item> items;
  // Bounded, so that long strings and runs keep an input cheap.
  size_t volume = 0;
  while (in.more() && items.size() < 1000 && volume < (1u << 18)) {
    items.push_back(makeItem(in));
    volume += items.back().text.Length() + 8 * items.back().runCount;
  }

  Ends ends = socketPair();
  static zunrpcSerializer serializer;
  std::unique_ptr<zunrpcTcpXport> tx = zunrpcTcpXport::adoptConnection(std::move(ends.a));
  std::unique_ptr<zunrpcTcpXport> rx = zunrpcTcpXport::adoptConnection(std::move(ends.b));
  tx->useSerializer(&serializer);
  rx->useSerializer(&serializer);
  beside().start([&] { sendAll(*tx, items); });

  for (const Item& it : items) {
    if (it.op == Flush || it.tooLong()) continue;
    if (it.op >= kFirstRun) {
      withRunType(it.plainOfRun(), [&](auto* type) {
        receiveRun<std::remove_pointer_t<decltype(type)>>(*rx, it.plainOfRun(), it.runCount, it.runSeed, it.form);
      });
      continue;
    }
    try {
      const Result got = receive(*rx, it.recvOp());
      const Result want = expected(it);
      if (!(got == want)) failMismatch(it.recvOp(), got, want);
    } catch (xthrowable* e) {
      xcaught c(e);
      fail("%s raised before its value came: %s", opName(it.recvOp()), describe(e).c_str());
    }
  }
  try {
    int kind = rx->recvMessage();
    fail("a byte %d came after the last value", kind);
  } catch (xthrowable* e) {
    xcaught c(e);
    if (!dynamic_cast<xportXConnectionClosed*>(e)) fail("at the end: %s", describe(e).c_str());
  }
  beside().wait();
  rx->close();
  return 0;
}
