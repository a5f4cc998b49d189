// The receive path against any bytes a peer may send.
//
// Input: byte 0 is n, the count of op bytes after it; each op byte names a
// receive (its value modulo kOps, see fuzzops.h); for a string, an odd
// quotient names the form that hands on every byte (recvStringBytes,
// recvOptStringBytes) instead of the xstring; for a byte, short, int, long
// or real, a quotient of 2 or more names the bulk receive of that type
// (recvBytes ... recvReals) of a count of values from kBulkCounts. The
// bytes after the ops are
// what the peer sends through a real connected socket before it closes. The
// ops run in turn, over and over (all receives in order when n is 0), until
// one raises.
//
// A string taken by its bytes must be zero-terminated during the take (the
// byte after it put back: the values after it are checked), and the Java
// bridge's test of its text (zunjavaKindOf) must agree with a plain reading
// of the bytes and with the repair.
//
// Each receive must answer exactly what a plain decoding of the same bytes
// gives, or, where the bytes run out before its value is whole, raise
// xportXConnectionClosed; it must never answer a value that did not come,
// and nothing may crash, hang or leak memory or descriptors. That end is
// final: after it every receive, of any type, raises the same failure (the
// same detail) at once, taking nothing of the bytes left over from the value
// that never came. A bulk receive that meets the end holds the values that
// came whole, before the cut, and leaves the other elements as they were.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "fuzzops.h"
#include "zunjavautf.h"

using namespace zunfuzz;

namespace {

// The bytes as the encoding reads them, with no buffering in between.
class Wire {
 public:
  Wire(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  // The next k bytes as a big-endian number; false when fewer are left.
  bool be(size_t k, uint64_t& v) {
    if (n_ - at_ < k) return false;
    v = 0;
    for (size_t i = 0; i < k; ++i) v = v << 8 | p_[at_++];
    return true;
  }
  bool raw(void* dst, size_t k) {
    if (n_ - at_ < k) return false;
    std::memcpy(dst, p_ + at_, k);
    at_ += k;
    return true;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t at_ = 0;
};

// What op must answer next, or nothing when the bytes run out first; then
// `label` is the receive whose value ran out (an optional's flag is
// recvBool's, its value its plain receive's).
std::optional<Result> decode(Wire& w, int op, bool everyByte, const char*& label) {
  uint64_t v = 0;
  if (op >= kFirstOpt) {
    label = opName(Bool);
    if (!w.be(1, v)) return std::nullopt;
    op = op - kFirstOpt + Bool;
    if (v != 0) return nilOf(op);
  }
  label = opName(op);
  switch (op) {
    case Message:
      if (!w.be(1, v)) return std::nullopt;
      return num(static_cast<int>(static_cast<signed char>(v)));
    case Bool:
      if (!w.be(1, v)) return std::nullopt;
      return num(static_cast<zunrpcBool>(v));
    case Int:
      if (!w.be(4, v)) return std::nullopt;
      return num(static_cast<int>(static_cast<uint32_t>(v)));
    case Long:
      if (!w.be(8, v)) return std::nullopt;
      return num(static_cast<int64_t>(v));
    case Byte:
      if (!w.be(1, v)) return std::nullopt;
      return num(static_cast<signed char>(v));
    case Short:
      if (!w.be(2, v)) return std::nullopt;
      return num(static_cast<short>(v));
    case Real: {
      double d;
      if (!w.raw(&d, sizeof d)) return std::nullopt;
      return real(d);
    }
    case String: {
      if (!w.be(2, v)) return std::nullopt;
      std::string body(v, '\0');
      if (!w.raw(body.data(), body.size())) return std::nullopt;
      if (!everyByte) body.resize(std::strlen(body.c_str()));  // an xstring's text ends at a zero byte
      return text(xstring(std::move(body)));
    }
    default:
      if (!w.be(8, v)) return std::nullopt;
      return num(static_cast<zunrpcHandle>(v));
  }
}

// What the bridge makes of a received string's bytes.
void checkKind(const char* bytes, size_t n) {
  bool ascii = std::all_of(bytes, bytes + n, [](char c) { return c >= 1 && c <= 0x7f; });
  std::string repaired;
  bool valid = zunjavaRepairModifiedUtf8(bytes, n, repaired);
  zunjavaTextKind kind = zunjavaKindOf(bytes, n);
  if ((kind == zunjavaTextKind::Ascii) != ascii || (kind != zunjavaTextKind::Invalid) != valid) {
    fail("zunjavaKindOf answered %d for %zu bytes: ASCII %d, valid %d", static_cast<int>(kind), n, ascii, valid);
  }
}

// receive(), with strings taken by recvStringBytes and recvOptStringBytes
// when everyByte.
Result receiveOp(zunrpcTcpXport& x, int op, bool everyByte) {
  if (!everyByte || (op != String && op != OptString)) return receive(x, op);
  Result r;
  auto take = [&r](const char* bytes, size_t n) {
    if (bytes[n] != 0) fail("a string of %zu bytes was not zero-terminated during the take", n);
    r.text.assign(bytes, n);
    checkKind(bytes, n);
  };
  if (op == String) {
    x.recvStringBytes(take);
  } else if (!x.recvOptStringBytes(take)) {
    return nilOf(String);
  }
  return r;
}

// The counts of the bulk receives: small ones, and ones either side of the
// 8 KiB buffers in bytes and in values.
constexpr size_t kBulkCounts[] = {1, 2, 3, 7, 100, 1023, 1024, 1025, 2047, 4096, 8191, 8192, 8193};
constexpr size_t kBulkKinds = sizeof kBulkCounts / sizeof kBulkCounts[0];

// One bulk receive of n values of the plain op's type, checked against the
// values decoded one at a time from the reference. False once it has met
// the end of input, whose detail then goes to endDetail.
bool bulkStep(zunrpcTcpXport& x, Wire& reference, int op, size_t n, std::string& endDetail) {
  std::vector<Result> want;
  const char* label = "";
  while (want.size() < n) {
    std::optional<Result> v = decode(reference, op, false, label);
    if (!v) break;
    want.push_back(*v);
  }
  std::vector<Result> got(n);
  const char* name = bulkName(op);
  try {
    receiveBulk(x, op, n, got.data());
    if (want.size() < n) fail("%s of %zu answered with %zu values whole", name, n, want.size());
  } catch (xthrowable* e) {
    xcaught c(e);
    if (want.size() == n) fail("%s of %zu raised with its values whole: %s", name, n, describe(e).c_str());
    auto* closed = dynamic_cast<xportXConnectionClosed*>(e);
    if (!closed || closed->label() != name) {
      fail("%s raised %s at the end of input, not xportXConnectionClosed(%s)", name, describe(e).c_str(), name);
    }
    endDetail = closed->detail().CastToCString();
  }
  for (size_t i = 0; i < n; ++i) {
    const Result& w = i < want.size() ? want[i] : bulkUntouched(op);
    if (!(got[i] == w)) {
      fail("%s of %zu: element %zu of %zu whole ones holds %016" PRIx64 ", not %016" PRIx64, name, n, i, want.size(),
           got[i].bits, w.bits);
    }
  }
  return want.size() == n;
}

void sendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) fail("the peer's send failed: %s", std::strerror(errno));
    p += sent;
    n -= static_cast<size_t>(sent);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t nops = std::min<size_t>(data[0], size - 1);
  const uint8_t* ops = data + 1;
  const uint8_t* wire = ops + nops;
  const size_t wireSize = size - 1 - nops;

  Ends ends = socketPair();
  const int mine = ends.a.get();
  // The peer writes from its own thread, so that input of any size fits.
  beside().start([&] {
    sendAll(ends.b.get(), wire, wireSize);
    ::shutdown(ends.b.get(), SHUT_WR);
  });

  static zunrpcSerializer serializer;
  std::unique_ptr<zunrpcTcpXport> x = zunrpcTcpXport::adoptConnection(std::move(ends.a));
  x->useSerializer(&serializer);
  Wire reference(wire, wireSize);
  // Each receive that answers takes at least one byte, so this ends.
  std::string endDetail;
  for (size_t i = 0;; ++i) {
    const int op = nops ? ops[i % nops] % kOps : static_cast<int>(i % kOps);
    const bool everyByte = nops ? (ops[i % nops] / kOps) % 2 == 1 : (i / kOps) % 2 == 1;
    const unsigned quotient = nops ? ops[i % nops] / kOps : 0;
    if (hasBulk(op) && quotient >= 2) {
      if (!bulkStep(*x, reference, op, kBulkCounts[(quotient - 2) % kBulkKinds], endDetail)) break;
      continue;
    }
    const char* label = "";
    const std::optional<Result> want = decode(reference, op, everyByte, label);
    try {
      const Result got = receiveOp(*x, op, everyByte);
      if (!want) fail("%s answered a value after the bytes ran out", opName(op));
      if (!(got == *want)) failMismatch(op, got, *want);
    } catch (xthrowable* e) {
      xcaught c(e);
      if (want) fail("%s raised with its value whole: %s", opName(op), describe(e).c_str());
      auto* closed = dynamic_cast<xportXConnectionClosed*>(e);
      if (!closed || closed->label() != label) {
        fail("%s raised %s at the end of input, not xportXConnectionClosed(%s)", opName(op), describe(e).c_str(),
             label);
      }
      endDetail = closed->detail().CastToCString();
      break;
    }
  }
  for (int op = 0; op < 2 * kOps; ++op) {
    const char* label = op % kOps >= kFirstOpt ? opName(Bool) : opName(op % kOps);
    try {
      receiveOp(*x, op % kOps, op >= kOps);
      fail("%s answered a value after the end of input", opName(op % kOps));
    } catch (xthrowable* e) {
      xcaught c(e);
      auto* closed = dynamic_cast<xportXConnectionClosed*>(e);
      if (!closed || closed->label() != label || closed->detail() != endDetail.c_str()) {
        fail("%s raised %s after the end of input, not xportXConnectionClosed(%s): %s", opName(op % kOps),
             describe(e).c_str(), label, endDetail.c_str());
      }
    }
  }
  for (int op : {Byte, Short, Int, Long, Real}) {
    Result got[3];
    try {
      receiveBulk(*x, op, 3, got);
      fail("%s answered values after the end of input", bulkName(op));
    } catch (xthrowable* e) {
      xcaught c(e);
      auto* closed = dynamic_cast<xportXConnectionClosed*>(e);
      if (!closed || closed->label() != bulkName(op) || closed->detail() != endDetail.c_str()) {
        fail("%s raised %s after the end of input, not xportXConnectionClosed(%s): %s", bulkName(op),
             describe(e).c_str(), bulkName(op), endDetail.c_str());
      }
    }
    for (const Result& r : got) {
      if (!(r == bulkUntouched(op))) fail("%s stored a value after the end of input", bulkName(op));
    }
  }
  x->close();
  x.reset();
  beside().wait();
  if (::fcntl(mine, F_GETFD) != -1) fail("the transport's socket is still open after close");
  return 0;
}
