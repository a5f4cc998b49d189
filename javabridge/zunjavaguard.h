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
  ThrowableRef(const ThrowableRef& other) : ThrowableRef(other.ptr_) {}
  ThrowableRef& operator=(const ThrowableRef&) = delete;
  ~ThrowableRef() { drop(); }

  void drop();
  xthrowable* get() const { return ptr_; }

 private:
  xthrowable* ptr_ = nullptr;
  bool counted_ = false;
};

// "C++ exception occurred: " and the type name of r's object, or "Unknown
// C++ exception occurred" when r is empty. Drops r.
xstring exceptionText(ThrowableRef r);

// Hands exceptionText(r) to the static Java method
// NativeTransport.abortMsg(byte[]), as its bytes without a terminating zero.
// Makes no JNI call while a Java exception is pending: one that is pending
// when the report begins, or that a step raises, is what Java sees instead.
// Drops r.
void reportException(JNIEnv* env, ThrowableRef r);

// Runs body() and answers its result. Whatever it raises is caught here,
// reported to Java, and `failure` is answered instead: no C++ exception ever
// crosses into the JVM.
template <class R, class Body>
R zunjavaGuard(JNIEnv* env, R failure, Body&& body) noexcept {
  try {
    return body();
  } catch (xthrowable* e) {
    ThrowableRef held(e);
    // The throw carried one reference; from here on `held` keeps the object.
    xrcunirelease(e);
    reportException(env, held);
    held.drop();
  } catch (const zunjavaJavaPending&) {
    // A Java exception is pending already; it is the report.
  } catch (...) {
    reportException(env, ThrowableRef());
  }
  return failure;
}

template <class Body>
void zunjavaGuardVoid(JNIEnv* env, Body&& body) noexcept {
  zunjavaGuard(env, 0, [&] {
    body();
    return 0;
  });
}

// Raises zunjavaJavaPending when a JNI call has left a Java exception pending.
inline void zunjavaCheck(JNIEnv* env) {
  if (env->ExceptionCheck()) throw zunjavaJavaPending();
}
