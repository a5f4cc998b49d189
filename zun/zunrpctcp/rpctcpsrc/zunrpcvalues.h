#pragma once

// The value types the transport carries, one entry each, and what every
// path that moves a value is instantiated from: the direct and the general
// ways of zunrpcTcpXport's operations, their optional forms, the bulk calls
// (zuntcppaths.h, zuntcpbulk.cc) and the Java natives. Internal to the
// library and its natives; not installed.

#include <cstddef>
#include <cstdint>

#include "gvtiorc.h"
#include "gvtsocketstream.h"
#include "gvtstring.h"
#include "xstring.h"
#include "zunrpcserializer.h"
#include "zunrpctrace.h"
#include "zunrpcxportbase.h"

// The fixed-size value types, one row each, in the contract's order:
//   X(Name, T, Wire, Nil, TraceSend, TraceRecv, TraceSendOpt)
// Name          the stem of its operations: sendName, recvName,
//               sendOptName, recvOptName, and the bulk calls' sendNames and
//               recvNames (of the types that have them)
// T             its type at the transport's interface
// Wire          how the serializer carries it: as one value of that type,
//               or zunrpcHalves
// Nil           the sentinel that stands for nil in its optional forms
// TraceSend     the trace writer (zunrpctrace.h) of a send's line
// TraceRecv     the same, of a receive's line
// TraceSendOpt  the same, of an optional send's own line, for a value
//               that is not nil (nil has SendNil)
// The names, labels and trace lines are the rows' only spelling: a row
// added here is a type that every path moves.
#define ZUNRPC_VALUES(X)                                                    \
  X(Bool, zunrpcBool, char, kNilBool, SendBool, RecvBool, SendBool)         \
  X(Int, int, int, kNilInt, SendNumber, RecvNumber, SendNumber)             \
  X(Long, int64_t, int64_t, kNilLong, SendNumber, RecvNumber, SendNumber)   \
  X(Byte, signed char, signed char, kNilByte, SendByte, RecvByte, SendByte) \
  X(Short, short, short, kNilShort, SendNumber, RecvNumber, SendNumber)     \
  X(Real, double, double, kNilReal, SendReal, RecvReal, SendReal)           \
  X(Handle, zunrpcHandle, zunrpcHalves, kNilHandle, SendHandle, RecvHandle, SendUnshown)

// A handle's wire form: its high 32 bits, then its low 32 bits, each an
// int. With this library's encoding, the eight bytes of a long of the
// value.
struct zunrpcHalves;

// How a T travels as one Wire, a type the serializer encodes.
//   kSize, Put(p, v), Get(p): its bytes in this library's encoding, put at
//     p or taken from p (which may be unaligned), for the direct ways: the
//     serializer's own definition (zunrpcSerializer::Put).
//   Write(s, v), Whole(s, skip), Read(s, v): the same through a stream and
//     whatever serializer it holds, for the general ways: the value
//     written; whether it is whole in the input after `skip` bytes there
//     (gvtSocketStream::TryReadAfter: it never blocks and takes nothing);
//     the value read, blocking for the rest of it.
template <class T, class Wire>
struct zunrpcCodec {
  static constexpr size_t kSize = zunrpcSerializer::kSize<Wire>;
  static void Put(char* p, T v) { zunrpcSerializer::Put<Wire>(p, static_cast<Wire>(v)); }
  static T Get(const char* p) { return static_cast<T>(zunrpcSerializer::Get<Wire>(p)); }
  static void Write(gvtSocketStream& s, T v) { s.Write(static_cast<Wire>(v)); }
  static gvtIORC Whole(gvtSocketStream& s, size_t skip) {
    Wire w{};
    return s.TryReadAfter(skip, w);
  }
  static gvtIORC Read(gvtSocketStream& s, T& v) {
    Wire w{};
    gvtIORC rc = s.Read(w);
    v = static_cast<T>(w);
    return rc;
  }
};

template <>
struct zunrpcCodec<zunrpcHandle, zunrpcHalves> {
  static constexpr size_t kSize = 2 * zunrpcSerializer::kSize<int>;
  static_assert(kSize == zunrpcSerializer::kSize<int64_t>, "two ints are the bytes of a long");
  static void Put(char* p, zunrpcHandle v) { zunrpcSerializer::Put<int64_t>(p, static_cast<int64_t>(v)); }
  static zunrpcHandle Get(const char* p) { return static_cast<zunrpcHandle>(zunrpcSerializer::Get<int64_t>(p)); }
  static void Write(gvtSocketStream& s, zunrpcHandle v) {
    s.Write(static_cast<int>(static_cast<uint32_t>(v >> 32)));
    s.Write(static_cast<int>(static_cast<uint32_t>(v)));
  }
  // Both halves buffered before either is taken.
  static gvtIORC Whole(gvtSocketStream& s, size_t skip) {
    int low = 0;
    return s.TryReadAfter(skip + s.IntSize(), low);
  }
  static gvtIORC Read(gvtSocketStream& s, zunrpcHandle& v) {
    int high = 0;
    int low = 0;
    if (s.Read(high) != IORC_OK || s.Read(low) != IORC_OK) return IORC_READ_FAILED;
    v = zunrpcHandle{static_cast<uint32_t>(high)} << 32 | static_cast<uint32_t>(low);
    return IORC_OK;
  }
};

// A value type's entry: zunrpcValue<T> for the fixed-size row of type T,
// also named zunrpcNameValue (zunrpcIntValue). Beside its codec it gives
// kFixed (true: it has direct ways), the labels of its operations
// (kSend, kRecv, kSendOpt, kRecvOpt, kSendArray, kRecvArray), Nil(), and
// its trace lines: TraceSend(op, v), TraceRecv(op, v), TraceSendOpt(op, v).
template <class T>
struct zunrpcValue;

#define ZUNRPC_VALUE_ENTRY(Name, T, Wire, NilValue, SendWriter, RecvWriter, SendOptWriter) \
  template <>                                                                              \
  struct zunrpcValue<T> : zunrpcCodec<T, Wire> {                                           \
    using Type = T;                                                                        \
    static constexpr bool kFixed = true;                                                   \
    static constexpr const char* kSend = "send" #Name;                                     \
    static constexpr const char* kRecv = "recv" #Name;                                     \
    static constexpr const char* kSendOpt = "sendOpt" #Name;                               \
    static constexpr const char* kRecvOpt = "recvOpt" #Name;                               \
    static constexpr const char* kSendArray = "send" #Name "s";                            \
    static constexpr const char* kRecvArray = "recv" #Name "s";                            \
    static constexpr T Nil() { return NilValue; }                                          \
    static void TraceSend(const char* op, T v) { zunrpcTrace::SendWriter(op, v); }         \
    static void TraceRecv(const char* op, T v) { zunrpcTrace::RecvWriter(op, v); }         \
    static void TraceSendOpt(const char* op, T v) { zunrpcTrace::SendOptWriter(op, v); }   \
  };                                                                                       \
  using zunrpc##Name##Value = zunrpcValue<T>;
ZUNRPC_VALUES(ZUNRPC_VALUE_ENTRY)
#undef ZUNRPC_VALUE_ENTRY

// The flag byte of an optional value: a boolean.
constexpr size_t kZunrpcFlagBytes = zunrpcBoolValue::kSize;

// Strings, whose size is not fixed, have no direct ways of this kind (they
// have their own, zunrpcTcpPaths::recvStringBytes); their general receives
// are the fixed-size types'.
struct zunrpcStringValue {
  using Type = xstring;
  static constexpr bool kFixed = false;
  static constexpr const char* kRecv = "recvString";
  static constexpr const char* kRecvOpt = "recvOptString";
  static xstring Nil() { return xstring::Nil(); }
  static gvtIORC Whole(gvtSocketStream& s, size_t skip) {
    gvtZString holder;
    return s.TryReadAfter(skip, holder);
  }
  static gvtIORC Read(gvtSocketStream& s, xstring& v) {
    gvtZString holder;
    gvtIORC rc = s.Read(holder);
    if (rc == IORC_OK) v = xstring(holder.release());
    return rc;
  }
  static void TraceRecv(const char*, const xstring& v) { zunrpcTrace::RecvString(v); }
};
