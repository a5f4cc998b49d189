#pragma once

#include <cstdint>
#include <limits>

#include "xstring.h"

// A transport carries one conversation. The sender calls one message-kind
// operation, then the value operations in the order agreed with the peer,
// then sendFlush; the receiver calls recvMessage, then the matching receives
// in the same order. Nothing on the wire says which type follows, and the
// transport checks no structure: which values follow which kind is the two
// sides' agreement.

// The byte that opens a message.
enum class MessageKind : char {
  Call = 1,
  Return = 2,
  Exception = 3,
  NativeCall = 4,
  ObtainProxyRef = 5,
  RemoveProxyRef = 6,
  Shutdown = 7,
};

// A boolean travels as one byte: 0 is false, anything else true.
using zunrpcBool = unsigned char;
// An opaque 64-bit value, passed through unchanged.
using zunrpcHandle = uint64_t;

// A timeout in seconds that means "no limit". The same value is the nil real.
constexpr double INFINITE_SECONDS = 1e126;

// The in-band value of each type that stands for nil in the optional
// operations. On the wire nil is the flag byte 01 and nothing else, so a
// sentinel can never travel as a present value.
constexpr zunrpcBool kNilBool = 0x80;
constexpr signed char kNilByte = std::numeric_limits<signed char>::min();  // -128
constexpr short kNilShort = std::numeric_limits<short>::min();             // -32768
constexpr int kNilInt = std::numeric_limits<int>::min();                   // 0x80000000
constexpr int64_t kNilLong = std::numeric_limits<int64_t>::min();          // 0x8000000000000000
constexpr double kNilReal = INFINITE_SECONDS;                              // compared with ==, so a NaN is never nil
constexpr zunrpcHandle kNilHandle = 0;
// The nil string is xstring::Nil().

// The transport contract. Sends report failures of their own (a string too
// long, a connection lost) by raising; receives deliver a whole value or
// raise, and never make one up. Failures are raised as xthrowable*.
class zunrpcXportBase {
 public:
  virtual void sendCall() = 0;
  virtual void sendReturn() = 0;
  virtual void sendException() = 0;
  virtual void sendNativeCall() = 0;
  virtual void sendObtainProxyRef() = 0;
  virtual void sendRemoveProxyRef() = 0;
  virtual void sendShutdown() = 0;

  virtual void sendBool(zunrpcBool v) = 0;
  virtual void sendInt(int v) = 0;
  virtual void sendLong(int64_t v) = 0;
  virtual void sendByte(signed char v) = 0;
  virtual void sendShort(short v) = 0;
  virtual void sendReal(double v) = 0;
  virtual void sendString(xstring v) = 0;
  virtual void sendHandle(zunrpcHandle v) = 0;

  // The optional forms: nil (the type's sentinel) goes as the flag byte 01;
  // any other value as 00 and the plain encoding.
  virtual void sendOptBool(zunrpcBool v) = 0;
  virtual void sendOptInt(int v) = 0;
  virtual void sendOptLong(int64_t v) = 0;
  virtual void sendOptByte(signed char v) = 0;
  virtual void sendOptShort(short v) = 0;
  virtual void sendOptReal(double v) = 0;
  virtual void sendOptString(xstring v) = 0;
  virtual void sendOptHandle(zunrpcHandle v) = 0;

  // Everything written so far goes to the peer.
  virtual void sendFlush() = 0;

  // Waits without limit for the next message; answers its kind byte,
  // sign-extended (a byte above 0x7F comes back negative). Kinds are not
  // checked.
  virtual int recvMessage() = 0;

  virtual zunrpcBool recvBool() = 0;
  virtual int recvInt() = 0;
  virtual int64_t recvLong() = 0;
  virtual signed char recvByte() = 0;
  virtual short recvShort() = 0;
  virtual double recvReal() = 0;
  virtual xstring recvString() = 0;  // never nil
  virtual zunrpcHandle recvHandle() = 0;

  // The optional forms: any nonzero flag byte is nil and gives the type's
  // sentinel (the nil xstring for a string).
  virtual zunrpcBool recvOptBool() = 0;
  virtual int recvOptInt() = 0;
  virtual int64_t recvOptLong() = 0;
  virtual signed char recvOptByte() = 0;
  virtual short recvOptShort() = 0;
  virtual double recvOptReal() = 0;
  virtual xstring recvOptString() = 0;
  virtual zunrpcHandle recvOptHandle() = 0;

 protected:
  // Not virtual: a transport is destroyed through its own type, by its owner.
  ~zunrpcXportBase() = default;
};
