#pragma once

#include "xobject.h"

// Base of the failures the transport and the bridge raise. Each carries a
// label naming what failed (a receive such as "recvInt", or a phrase such as
// "connect to server") and a detail giving the cause in words, empty when
// there is none; its type name says what kind of failure it is. The message
// is "label: detail", or the label alone without a detail.
//
// Failures are made only by their kind's Throw, which makes a new counted
// object and throws it as xthrowable*, handing the creator's reference to
// whoever catches it.
class xportXFailure : public xthrowable {
 public:
  xstring getZunTypeName() const override { return "xportXFailure"; }
  const xstring& label() const { return label_; }
  const xstring& detail() const { return detail_; }

 protected:
  xportXFailure(const char* label, const char* detail);

 private:
  xstring label_;
  xstring detail_;
};

// What every kind of failure has but its type name. A kind is
//   class xportXSomething final : public xportXKind<xportXSomething> {
//    public:
//     using xportXKind::xportXKind;
//     xstring getZunTypeName() const override { return "xportXSomething"; }
//   };
template <class Kind>
class xportXKind : public xportXFailure {
 public:
  [[noreturn]] static void Throw(const char* label, const char* detail = nullptr) {
    throw static_cast<xthrowable*>(new Kind(label, detail));
  }

 protected:
  xportXKind(const char* label, const char* detail) : xportXFailure(label, detail) {}
};

// A deadline passed: a connect, an accept, or a wait for input.
class xportXTimeout final : public xportXKind<xportXTimeout> {
 public:
  using xportXKind::xportXKind;
  xstring getZunTypeName() const override { return "xportXTimeout"; }
};

// The peer closed the connection, or it failed: a receive found the input at
// its end before its value was whole, or a flush could not deliver its bytes.
class xportXConnectionClosed final : public xportXKind<xportXConnectionClosed> {
 public:
  using xportXKind::xportXKind;
  xstring getZunTypeName() const override { return "xportXConnectionClosed"; }
};

// The transport has no connection (never connected, or closed already).
class xportXNotConnected final : public xportXKind<xportXNotConnected> {
 public:
  using xportXKind::xportXKind;
  xstring getZunTypeName() const override { return "xportXNotConnected"; }
};

// A string longer than the 65535 bytes its 16-bit count can carry.
class xportXStringTooLong final : public xportXKind<xportXStringTooLong> {
 public:
  using xportXKind::xportXKind;
  xstring getZunTypeName() const override { return "xportXStringTooLong"; }
};

// A server could not listen on the port (in use, not allowed, a bad
// listening address).
class xportXListenFailed final : public xportXKind<xportXListenFailed> {
 public:
  using xportXKind::xportXKind;
  xstring getZunTypeName() const override { return "xportXListenFailed"; }
};

// A call entered an object while another thread's call was inside it; the
// object was not touched.
class xportXConcurrentUse final : public xportXKind<xportXConcurrentUse> {
 public:
  using xportXKind::xportXKind;
  xstring getZunTypeName() const override { return "xportXConcurrentUse"; }
};

// An argument outside what the operation takes (a negative timeout).
class xportXBadArgument final : public xportXKind<xportXBadArgument> {
 public:
  using xportXKind::xportXKind;
  xstring getZunTypeName() const override { return "xportXBadArgument"; }
};

// TLS failed: the handshake (the peer's certificate refused, or this end's
// refused by the peer, a peer that does not speak TLS), or OpenSSL 3 could
// not be loaded for it.
class xportXTls final : public xportXKind<xportXTls> {
 public:
  using xportXKind::xportXKind;
  xstring getZunTypeName() const override { return "xportXTls"; }
};
