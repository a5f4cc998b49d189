#pragma once

// What every native of NativeTransport starts from: its JNI name and the
// cell behind its object. Internal to libzunjava.so (zunjavanatives.cc,
// zunjavabulk.cc).

#include <jni.h>

#include <atomic>

#include "zunjavacell.h"

#define NATIVE(name) Java_com_orv_zunjava_NativeTransport_##name

#define ZUNJAVA_COLD __attribute__((cold, noinline))

// The field ID of `ptr`, looked up by the first instance native to run
// (zunjavaLookUpPtrField) and kept for the life of the process.
extern std::atomic<jfieldID> zunjavaPtrField;
ZUNJAVA_COLD jfieldID zunjavaLookUpPtrField(JNIEnv* env, jobject self);
[[noreturn]] ZUNJAVA_COLD void zunjavaRaiseNoTransport();

// The cell behind a Java object. `ptr` is set by the constructor and never
// changes; the cell it names lives as long as the object. Inline: every
// native's first step, and most of what a small value costs beside the JNI
// crossing.
inline zunjavaCell& zunjavaCellOf(JNIEnv* env, jobject self) {
  jfieldID f = zunjavaPtrField.load(std::memory_order_relaxed);
  if (__builtin_expect(f == nullptr, 0)) f = zunjavaLookUpPtrField(env, self);
  jlong p = env->GetLongField(self, f);
  if (__builtin_expect(p == 0, 0)) zunjavaRaiseNoTransport();
  return *reinterpret_cast<zunjavaCell*>(p);
}
