#pragma once

#include "xexceptions.h"

// Failures of the bridge itself, reported to Java like the transport's.

// A handle from the peer that names no object this process sent.
class zunjavaXUnknownHandle final : public xportXKind<zunjavaXUnknownHandle> {
 public:
  using xportXKind::xportXKind;
  xstring getZunTypeName() const override { return "zunjavaXUnknownHandle"; }
};

// A null argument where the native needs a value (the host of a connect).
class zunjavaXNullArgument final : public xportXKind<zunjavaXNullArgument> {
 public:
  using xportXKind::xportXKind;
  xstring getZunTypeName() const override { return "zunjavaXNullArgument"; }
};

// Thrown (as itself, not as xthrowable*) when a JNI call has left a Java
// exception pending: the native stops and lets that exception reach Java.
struct zunjavaJavaPending {};
