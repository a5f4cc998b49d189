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
//   string           a 3-byte big-endian length n (modulo 70000), a 2-byte
//                    big-endian k, and k bytes: the text is n bytes of those
//                    k repeated (of "z" when k is 0)
//   string of units  the same, n and k counting units, each unit of the k
//                    two bytes, big-endian
//   after those, five more ops: runs of bytes, shorts, ints, longs and
//   reals, each a 2-byte big-endian count n (modulo 20000), a form byte and
//   an 8-byte seed the values are made from. The form's bit 0 sends the run
//   in one bulk call (else value by value); bits 1-2 receive it in one bulk
//   call, value by value, in two bulk calls, or its first third value by
//   value and the rest in one bulk call: each form must read the other's.
// Past the input's end every byte reads as 0.
//
// The sender sends the items from its own thread, flushing where the list
// says and at the end, then closes; the receiver takes them in order and must
// then find the end of the connection. Reals compare by their bits, so a NaN
// must keep its payload; an optional send of its type's sentinel must come
// back as the sentinel; a string arrives up to its first zero byte; one longer
// than 65535 bytes must raise xportXStringTooLong and put nothing on the wire.
// A string of units must arrive as the modified UTF-8 of its units (each on
// its own, U+0000 as C0 80), written out here a unit at a time; it is too
// long when that is.

#include <algorithm>
#include <thread>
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

// n values of the plain op's type from seed, each as a single receive
// gives it.
std::vector<Result> runValues(int op, size_t n, uint64_t seed) {
  std::vector<Result> v(n);
  for (Result& r : v) {
    seed += 0x9E3779B97F4A7C15ULL;
    uint64_t z = seed;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    switch (op) {
      case Byte: r = num(static_cast<signed char>(z)); break;
      case Short: r = num(static_cast<short>(z)); break;
      case Int: r = num(static_cast<int>(z)); break;
      default: r.bits = z; break;  // a long, a real by its bits
    }
  }
  return v;
}

// Sends a run in one bulk call or value by value.
void sendRun(zunrpcTcpXport& x, int op, const std::vector<Result>& v, bool bulk) {
  const size_t n = v.size();
  auto each = [&](auto& a, auto&& single) {
    using T = typename std::remove_reference_t<decltype(a)>::value_type;
    for (size_t i = 0; i < n; ++i) {
      if constexpr (std::is_floating_point_v<T>) {
        std::memcpy(&a[i], &v[i].bits, sizeof(T));
      } else {
        a[i] = static_cast<T>(v[i].bits);
      }
    }
    if (!bulk) {
      for (const T& e : a) single(e);
    }
  };
  switch (op) {
    case Byte: {
      std::vector<signed char> a(n);
      each(a, [&](signed char e) { x.sendByte(e); });
      if (bulk) x.sendBytes(a.data(), n);
      break;
    }
    case Short: {
      std::vector<short> a(n);
      each(a, [&](short e) { x.sendShort(e); });
      if (bulk) x.sendShorts(a.data(), n);
      break;
    }
    case Int: {
      std::vector<int> a(n);
      each(a, [&](int e) { x.sendInt(e); });
      if (bulk) x.sendInts(a.data(), n);
      break;
    }
    case Long: {
      std::vector<int64_t> a(n);
      each(a, [&](int64_t e) { x.sendLong(e); });
      if (bulk) x.sendLongs(a.data(), n);
      break;
    }
    default: {
      std::vector<double> a(n);
      each(a, [&](double e) { x.sendReal(e); });
      if (bulk) x.sendReals(a.data(), n);
      break;
    }
  }
}

void fetchUnits(void* data, size_t start, size_t count, uint16_t* out) {
  std::memcpy(out, static_cast<const std::vector<uint16_t>*>(data)->data() + start, count * sizeof(uint16_t));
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
  std::string text(size_t n, size_t k) {
    k = std::min(k, n_ - at_);
    std::string pattern = k ? std::string(reinterpret_cast<const char*>(p_ + at_), k) : "z";
    at_ += k;
    std::string t(n, '\0');
    for (size_t i = 0; i < n; ++i) t[i] = pattern[i % pattern.size()];
    return t;
  }
  std::vector<uint16_t> units(size_t n, size_t k) {
    k = std::min(k, (n_ - at_) / 2);
    std::vector<uint16_t> pattern;
    for (size_t i = 0; i < k; ++i) pattern.push_back(static_cast<uint16_t>(be(2)));
    if (pattern.empty()) pattern.push_back('z');
    std::vector<uint16_t> u(n);
    for (size_t i = 0; i < n; ++i) u[i] = pattern[i % pattern.size()];
    return u;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t at_ = 0;
};

struct Item {
  int op = Flush;
  uint64_t bits = 0;  // a number, or a real's bits
  xstring text;  // for a string of units, its modified UTF-8
  std::vector<uint16_t> units;
  // A run: its values, and how it is sent and received.
  std::vector<Result> run;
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
    const size_t n = in.be(2) % 20000;
    it.form = static_cast<int>(in.be(1));
    it.run = runValues(it.plainOfRun(), n, in.be(8));
    return it;
  }
  if (it.op == UnitsString || it.op == UnitsOptString) {
    if (it.op == UnitsOptString && in.be(1) != 0) {  // nil, which goes as a plain optional string
      it.op = OptString;
      it.text = xstring::Nil();
      return it;
    }
    size_t n = in.be(3) % 70000;
    it.units = in.units(n, in.be(2));
    it.text = xstring(zuntest::modifiedUtf8(it.units));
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
      size_t n = in.be(3) % 70000;
      it.text = xstring(in.text(n, in.be(2)));
      break;
    }
    default: it.bits = in.be(8); break;  // long, real, handle
  }
  return it;
}

void send(zunrpcTcpXport& x, const Item& it) {
  if (it.op >= kFirstRun) return sendRun(x, it.plainOfRun(), it.run, it.form & 1);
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
      auto units = it.units;
      bool sent = it.op == UnitsString ? x.sendStringUnits(units.size(), fetchUnits, &units)
                                       : x.sendOptStringUnits(units.size(), fetchUnits, &units);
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
    default: return num(b);  // a real's bits, a handle
  }
}

// Receives a run in the item's form and checks every value.
void receiveRun(zunrpcTcpXport& x, const Item& it) {
  const int op = it.plainOfRun();
  const size_t n = it.run.size();
  std::vector<Result> got(n);
  const size_t loop = (it.form >> 1 & 3) == 1 ? n : (it.form >> 1 & 3) == 3 ? n / 3 : 0;
  const size_t split = (it.form >> 1 & 3) == 2 ? n / 2 : n;
  try {
    for (size_t i = 0; i < loop; ++i) got[i] = receive(x, op);
    if (loop < n) {
      receiveBulk(x, op, split - loop, got.data() + loop);
      receiveBulk(x, op, n - split, got.data() + split);
    }
  } catch (xthrowable* e) {
    xcaught c(e);
    fail("a run of %zu for %s raised before its values came: %s", n, bulkName(op), describe(e).c_str());
  }
  for (size_t i = 0; i < n; ++i) {
    if (!(got[i] == it.run[i])) {
      fail("%s (form %d): element %zu of %zu is %016" PRIx64 ", not %016" PRIx64, bulkName(op), it.form, i, n,
           got[i].bits, it.run[i].bits);
    }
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
  // Bounded, so that runs of long strings keep an input cheap.
  size_t textBytes = 0;
  while (in.more() && items.size() < 1000 && textBytes < (1u << 20)) {
    items.push_back(makeItem(in));
    textBytes += items.back().text.Length() + 8 * items.back().run.size();
  }

  Ends ends = socketPair();
  static zunrpcSerializer serializer;
  std::unique_ptr<zunrpcTcpXport> tx = zunrpcTcpXport::adoptConnection(std::move(ends.a));
  std::unique_ptr<zunrpcTcpXport> rx = zunrpcTcpXport::adoptConnection(std::move(ends.b));
  tx->useSerializer(&serializer);
  rx->useSerializer(&serializer);
  std::thread sender([&] { sendAll(*tx, items); });

  for (const Item& it : items) {
    if (it.op == Flush || it.tooLong()) continue;
    if (it.op >= kFirstRun) {
      receiveRun(*rx, it);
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
  sender.join();
  rx->close();
  return 0;
}
