#pragma once

#include "xexceptions.h"

// Failures of the bridge itself, reported to Java like the transport's.

// A handle from the peer that names no object this process sent.
XDECLARE_THROWABLE(zunjavaXUnknownHandle);
// A null argument where the native needs a value (the host of a connect).
XDECLARE_THROWABLE(zunjavaXNullArgument);

// Thrown (as itself, not as xthrowable*) when a JNI call has left a Java
// exception pending: the native stops and lets that exception reach Java.
struct zunjavaJavaPending {};
