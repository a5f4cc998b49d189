#pragma once

#include <jni.h>

#include "xobject.h"
#include "zunjavaexceptions.h"

// A counted reference to a caught xthrowable. Taking one from a pointer
// attaches a reference; dropping it (or destroying it) gives that back, and
// a second drop does nothing.
class ThrowableRef {
 public:
  ThrowableRef() = default;
  explicit ThrowableRef(xthrowable* p);
  ThrowableRef(const ThrowableRef& other) : ThrowableRef(other.ptr) {}
  ThrowableRef& operator=(const ThrowableRef&) = delete;
  ~ThrowableRef() { drop(); }

  void drop();
  xthrowable* get() const { return ptr; }

 private:
  xthrowable* ptr = nullptr;
  bool counted = false;
};

// "C++ exception occurred: " and the type name of r's object, or "Unknown
// C++ exception occurred" when r is empty. Drops r.
xstring exceptionText(ThrowableRef r);

// The label Java sees for failure f of the Java method `method`: the
// method's name, except where f names a phase of a deadline loop
// ("connect to server", "server-side connection", "receiving a message"),
// which says more and is kept. A null `method` keeps f's own label.
xstring javaLabel(const xportXFailure& f, const char* method);

// Reports r to Java. When r's object is an xportXFailure, its label and
// detail go first to the static Java method
// NativeTransport.failureContext(byte[] label, byte[] detail), which keeps
// them for this thread, the label as javaLabel(failure, label) gives it;
// then exceptionText(r) goes to NativeTransport.abortMsg(byte[]), which
// throws. Every text is handed over as its bytes without a terminating zero.
//
// Makes no JNI call while a Java exception is pending: one that is pending
// when the report begins, or that a step raises (failureContext included),
// is what Java sees instead, and abortMsg is not called. Drops r.
void reportException(JNIEnv* env, ThrowableRef r, const char* label = nullptr);

// Runs body() and answers its result. Whatever it raises is caught here,
// reported to Java as a failure of the Java method `label`, and `failure`
// is answered instead: no C++ exception ever crosses into the JVM.
template <class R, class Body>
R zunjavaGuard(JNIEnv* env, const char* label, R failure, Body&& body) noexcept {
  try {
    return body();
  } catch (xthrowable* e) {
    ThrowableRef held(e);
    // The throw carried one reference; from here on `held` keeps the object.
    xrcunirelease(e);
    reportException(env, held, label);
    held.drop();
  } catch (const zunjavaJavaPending&) {
    // A Java exception is pending already; it is the report.
  } catch (...) {
    reportException(env, ThrowableRef(), label);
  }
  return failure;
}

template <class Body>
void zunjavaGuardVoid(JNIEnv* env, const char* label, Body&& body) noexcept {
  zunjavaGuard(env, label, 0, [&] {
    body();
    return 0;
  });
}

// Raises zunjavaJavaPending when a JNI call has left a Java exception pending.
inline void zunjavaCheck(JNIEnv* env) {
  if (env->ExceptionCheck()) throw zunjavaJavaPending();
}
