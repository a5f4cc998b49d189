#pragma once

// What zunrpcTcpXport's operations are made of: the direct paths, inline,
// for the library's own callers (the operations themselves, the bulk calls
// and the Java natives, which call them here rather than through the
// operations so that a value costs no call of its own); the general ways;
// and the helpers both share. Every value type's paths are instantiated
// from its entry in zunrpcvalues.h. Internal: not installed; a C++ peer
// calls the operations of zuntcpxport.h.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "gvtstring.h"
#include "zunrpcvalues.h"
#include "zuntcpxport.h"

class zunrpcTcpPaths {
 public:
  // ---- the direct paths ----
  //
  // Each puts or takes its value directly when it can (see "the contract"
  // in zuntcpxport.h), else goes the general way. V is a value type's
  // entry (zunrpcIntValue). The direct ways need no connection check of
  // their own: the output buffer exists only while a connection does, so
  // without one every send goes the general way, which checks.
  template <class V>
  static void send(zunrpcTcpXport& x, typename V::Type v) {
    char* p = nullptr;
    if (room(x, V::kSize, p)) {
      V::Put(p, v);
      return commit(x, V::kSize);
    }
    sendGeneral<V>(x, v);
  }
  // The flag byte, and for a present value its plain encoding.
  template <class V>
  static void sendOpt(zunrpcTcpXport& x, typename V::Type v) {
    char* p = nullptr;
    if (room(x, kZunrpcFlagBytes + V::kSize, p)) {
      const bool nil = v == V::Nil();
      zunrpcBoolValue::Put(p, nil ? 1 : 0);
      if (!nil) V::Put(p + kZunrpcFlagBytes, v);
      return commit(x, nil ? kZunrpcFlagBytes : kZunrpcFlagBytes + V::kSize);
    }
    sendOptGeneral<V>(x, v);
  }
  template <class V>
  static typename V::Type recv(zunrpcTcpXport& x) {
    if constexpr (V::kFixed) {
      if (const char* p = whole(x, V::kSize)) return V::Get(p);
    }
    return recvGeneral<V>(x);
  }
  template <class V>
  static typename V::Type recvOpt(zunrpcTcpXport& x) {
    bool nil = false;
    if (const char* p = wholeOpt(x, V::kSize, nil)) return nil ? V::Nil() : V::Get(p);
    return recvOptGeneral<V>(x);
  }
  // The byte that opens a message; `name` is its operation's.
  static void sendKind(zunrpcTcpXport& x, MessageKind kind, const char* name) {
    using Kind = zunrpcCodec<MessageKind, char>;
    char* p = nullptr;
    if (room(x, Kind::kSize, p)) {
      Kind::Put(p, kind);
      return commit(x, Kind::kSize);
    }
    sendKindGeneral(x, kind, name);
  }
  // zunrpcTcpXport::recvStringBytes and recvOptStringBytes, inline.
  template <class Take>
  static void recvStringBytes(zunrpcTcpXport& x, Take&& take) {
    size_t n = 0;
    if (char* bytes = wholeString(x, 0, n)) {
      takeString(bytes, n, take);
      return x.stream.rdbuf().Consume(zunrpcSerializer::kStringHeaderBytes + n);
    }
    takeNextString(x, 0, take);
  }
  template <class Take>
  static bool recvOptStringBytes(zunrpcTcpXport& x, Take&& take) {
    gvtSocketStream& s = x.stream;
    if (x.direct && s.Buffered() != 0 && s.PeekByte(0) != 0) {
      s.rdbuf().Consume(kZunrpcFlagBytes);
      return false;
    }
    size_t n = 0;
    if (char* bytes = wholeString(x, kZunrpcFlagBytes, n)) {
      takeString(bytes, n, take);
      s.rdbuf().Consume(kZunrpcFlagBytes + zunrpcSerializer::kStringHeaderBytes + n);
      return true;
    }
    if (optStringIsNil(x)) return false;
    takeNextString(x, s.CharSize(), take);
    return true;
  }

  // room(x, n, p): whether n bytes of output go at p now, else the general
  // way; commit(x, n) once they are written there. whole(x, n): the next n
  // input bytes, taken, when they are buffered, else null for the general
  // way; wholeOpt(x, n, nil): the same for an optional value, its flag
  // and, when the flag says a value follows, its n bytes: a nonzero flag
  // is taken alone and sets nil.
  static bool room(zunrpcTcpXport& x, size_t n, char*& p) {
    if (__builtin_expect(!x.direct, 0)) return false;
    size_t free = 0;
    p = x.stream.rdbuf().Room(free);
    return __builtin_expect(free >= n, 1);
  }
  static void commit(zunrpcTcpXport& x, size_t n) { x.stream.rdbuf().Commit(n); }
  static const char* whole(zunrpcTcpXport& x, size_t n) { return x.direct ? x.stream.rdbuf().TakeNow(n) : nullptr; }
  static const char* wholeOpt(zunrpcTcpXport& x, size_t n, bool& nil) {
    if (!x.direct) return nullptr;
    gvtSocketBuf& b = x.stream.rdbuf();
    if (b.Buffered() == 0) return nullptr;
    if (b.Peek()[0] != 0) {
      nil = true;
      return b.TakeNow(kZunrpcFlagBytes);
    }
    const char* p = b.TakeNow(kZunrpcFlagBytes + n);
    return p ? p + kZunrpcFlagBytes : nullptr;
  }
  // wholeString(x, skip, n): the bytes of the string that follows `skip`
  // bytes at the front of the input, when all of it is buffered, else null
  // for the general way. Takes nothing: the caller takes the skipped bytes,
  // the header and the string once done with them. The byte after them is
  // writable (the buffer keeps one past its capacity).
  static char* wholeString(zunrpcTcpXport& x, size_t skip, size_t& n) {
    if (!x.direct) return nullptr;
    gvtSocketBuf& b = x.stream.rdbuf();
    constexpr size_t kHeader = zunrpcSerializer::kStringHeaderBytes;
    const size_t have = b.Buffered();
    if (have < skip + kHeader) return nullptr;
    n = zunrpcSerializer::GetStringCount(b.Peek() + skip);
    if (have < skip + kHeader + n) return nullptr;
    return b.PeekWritable() + skip + kHeader;
  }
  // Hands bytes[0, n) to take with a zero byte after them, the byte there
  // put back however take ends.
  template <class Take>
  static void takeString(char* bytes, size_t n, Take& take) {
    struct Terminated {
      char* at;
      char was;
      ~Terminated() { *at = was; }
    } end{bytes + n, bytes[n]};
    bytes[n] = 0;
    take(static_cast<const char*>(bytes), n);
  }

  // ---- the general ways (zuntcpxport.cc) ----
  //
  // Each is the whole operation: the connection check of a send, the trace
  // line, then the stream and the serializer. Each optional form puts or
  // takes its flag through the plain boolean operation, then, for a
  // present value, the plain operation of its type: their trace lines,
  // waits and failures are theirs.
  template <class V>
  static void sendGeneral(zunrpcTcpXport& x, typename V::Type v);
  template <class V>
  static void sendOptGeneral(zunrpcTcpXport& x, typename V::Type v);
  // Waits until one whole value is buffered, then takes it. Never answers
  // a value that did not arrive.
  template <class V>
  static typename V::Type recvGeneral(zunrpcTcpXport& x);
  template <class V>
  static typename V::Type recvOptGeneral(zunrpcTcpXport& x);
  static void sendKindGeneral(zunrpcTcpXport& x, MessageKind kind, const char* name);
  // The general way of recvStringBytes and recvOptStringBytes: the string
  // after `skip` bytes (the flag of one that is not nil) to take, then the
  // skipped bytes and the string taken, with their trace lines.
  template <class Take>
  static void takeNextString(zunrpcTcpXport& x, size_t skip, Take& take) {
    gvtZString spare;
    size_t n = 0;
    size_t whole = 0;
    char* bytes = nextStringBytes(x, skip, spare, n, whole);
    takeString(bytes, n, take);
    tookString(x, skip, bytes, n, whole);
  }
  // The bytes of the next string after `skip` bytes, once it is whole, as
  // recvStringBytes hands them on, with what is to be taken once they are
  // done with (see gvtSocketStream::PeekStringBytes); `spare` holds them
  // when the stream cannot.
  static char* nextStringBytes(zunrpcTcpXport& x, size_t skip, gvtZString& spare, size_t& n, size_t& whole);
  static void tookString(zunrpcTcpXport& x, size_t skip, const char* bytes, size_t n, size_t whole);
  // recvOptString's steps before its value: its trace line, the wait, and
  // a nonzero flag taken. True for nil; a flag of 0 stays, to be taken
  // with the string.
  static bool optStringIsNil(zunrpcTcpXport& x);
  // Waits until the optional value at the front is whole: its flag, and
  // when the flag's byte is 0 (a value follows), the value after it; a
  // wait that runs out raises under the plain receive's label, "recvBool"
  // for the flag. Takes nothing, so the receives that follow find it all
  // buffered, and a timeout loses nothing. A flag that cannot be read at
  // all (no connection, no serializer) is left to recvBool to report.
  template <class V>
  static void awaitOptional(zunrpcTcpXport& x);
  // sendStringUnits, after a flag byte of 0 when `flag`.
  static void putUnits(zunrpcTcpXport& x, bool flag, size_t length, zunrpcTcpXport::FetchUnits fetch, void* data,
                       const char* label);

  // ---- helpers ----

  // A buffer of at least n bytes of x's, for a string that does not fit
  // the output buffer as it is, or a long run of a bulk send; kept for the
  // next one.
  static char* scratch(zunrpcTcpXport& x, size_t n);
  [[noreturn]] static void raiseTooLong(const char* label, size_t bytes);
  // Raises xportXBadArgument, labelled `label`, for a span given as
  // `seconds` that is negative or not a number: "-1 seconds: " and `rule`,
  // what the span may be (kSpinRule: "a spin is 0 (off) or more").
  [[noreturn]] static void raiseBadSpan(const char* label, double seconds, const char* rule);
  static constexpr const char* kSpinRule = "a spin is 0 (off) or more";
  // A timeout given in seconds to the Java bridge, where 0 means none.
  static constexpr const char* kTimeoutRule = "a timeout is 0 (no limit) or more";
  [[noreturn]] static void raiseNoConnection(const char* label);
  // The failure of a receive whose value did not come whole: no
  // connection or serializer, the end of the input (raiseEnded), or the
  // receive timeout.
  [[noreturn]] static void raiseReadFailure(zunrpcTcpXport& x, const char* label);
  // Raises xportXTimeout for a receive that found no whole value within
  // the receive timeout, its detail `before` and "no whole value within
  // 0.5 s".
  [[noreturn]] static void raiseNoWholeValue(zunrpcTcpXport& x, const char* label, const std::string& before);
  // Raises xportXConnectionClosed for a receive that found the input ended,
  // dropping what is buffered of the value that never came.
  [[noreturn]] static void raiseEnded(zunrpcTcpXport& x, const char* label);
  // openClient and openLocalClient: a transport connected to the address
  // by connect within timeout. Raises xportXBadArgument for an address
  // that is refused as given, and xportXTimeout once the deadline has
  // passed, its detail naming `where` (host:port, the path), the cause the
  // last attempt met and the timeout as `seconds`.
  template <class Address>
  static std::unique_ptr<zunrpcTcpXport> connectWithin(Address& address,
                                                       bool (*connect)(gvtSocketStream&, Address&, gvtTimeval),
                                                       const std::string& where, gvtTimeval timeout, double seconds);
  // The deadline loop itself: false once an attempt has failed with the
  // deadline passed.
  static bool untilDeadline(zunrpcTcpXport& x, zunrpcTcpXport::Attempt attempt, void* data, gvtTimeval timeout);
  static bool acceptAttempt(gvtTimeval wait, void* data);
  // The context of TLS settings for `server` or a client; raises
  // xportXBadArgument ("TLS settings") or xportXTls ("TLS").
  static std::shared_ptr<gvtTlsContext> tlsContext(bool server, const zunrpcTlsSettings& tls);
  // A TLS failure the stream met (see gvtTlsSession::failure), raised:
  // the peer's alert as xportXTls, anything else as xportXConnectionClosed
  // labelled `label`. Returns when there is none.
  static void raiseTlsFailure(zunrpcTcpXport& x, const char* label);
  static bool inputWaitAttempt(gvtTimeval wait, void* data);
};
