#pragma once

#include <string>

#include "xobject.h"

// "label: detail", or the label alone when there is no detail.
inline xstring xmessage(const char* label, const char* detail) {
  std::string m(label ? label : "");
  if (detail && *detail) m.append(": ").append(detail);
  return xstring(std::move(m));
}

// The exceptions the transport raises. Each carries a label naming what
// failed (a receive such as "recvInt", or a phrase such as "connect to
// server") and a message for people; its type name says what happened.
// Throw makes a new counted object and throws it as xthrowable*, handing the
// creator's reference to whoever catches it.
#define XDECLARE_THROWABLE(Name)                                              \
  class Name : public xthrowable {                                            \
   public:                                                                    \
    explicit Name(const char* label, const char* detail = nullptr)            \
        : xthrowable(xmessage(label, detail)), label_(label) {}               \
    xstring getZunTypeName() const override { return #Name; }                 \
    const xstring& label() const { return label_; }                           \
    [[noreturn]] static void Throw(const char* label, const char* detail = nullptr) { \
      throw static_cast<xthrowable*>(new Name(label, detail));                \
    }                                                                         \
                                                                              \
   private:                                                                   \
    xstring label_;                                                           \
  }

// A deadline passed: a connect, an accept, or a wait for input.
XDECLARE_THROWABLE(xportXTimeout);
// The peer closed the connection, or it failed: a receive found the input at
// its end before its value was whole, or a flush could not deliver its bytes.
XDECLARE_THROWABLE(xportXConnectionClosed);
// The transport has no connection (never connected, or closed already).
XDECLARE_THROWABLE(xportXNotConnected);
// A string longer than the 65535 bytes its 16-bit count can carry.
XDECLARE_THROWABLE(xportXStringTooLong);
// A server could not listen on the port (in use, not allowed, a bad
// listening address).
XDECLARE_THROWABLE(xportXListenFailed);
