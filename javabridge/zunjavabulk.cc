// The bulk natives of com.orv.zunjava.NativeTransport: sendBytes ...
// sendReals and recvBytes ... recvReals, each a range of a primitive array
// in one call.
//
// A native enters its transport once, as every native does (a closed
// transport and another thread's call are refused before the array is
// looked at), checks the array and range, and hands the range to the
// transport's sendArray or recvArray. Those move it a chunk at a time:
// Get<Type>ArrayRegion copies a chunk straight into the output buffer,
// where the transport turns it to the wire's order in place, and
// Set<Type>ArrayRegion takes each chunk the transport has decoded. No call
// into the JVM per element, no copy of the whole array, and no critical
// section: the array is never pinned, so a receive may block between
// chunks for as long as it must.
//
// The region calls raise only for a region outside the array, which the
// range check rules out; each is still followed by the check of a pending
// exception, since -Xcheck:jni requires one before the next JNI call.

#include "com_orv_zunjava_NativeTransport.h"

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>

#include "zunjavacell.h"
#include "zunjavaguard.h"
#include "zuntcpxport.h"

#define NATIVE(name) Java_com_orv_zunjava_NativeTransport_##name

namespace {

// The field ID of `ptr`, looked up by the first bulk native to run.
std::atomic<jfieldID> gPtrField{nullptr};

// The cell behind a Java object (see zunjavanatives.cc).
zunjavaCell& CellOf(JNIEnv* env, jobject self) {
  jfieldID f = gPtrField.load(std::memory_order_relaxed);
  if (f == nullptr) {
    jclass cls = env->GetObjectClass(self);
    f = env->GetFieldID(cls, "ptr", "J");
    zunjavaCheck(env);
    gPtrField.store(f, std::memory_order_relaxed);
  }
  jlong p = env->GetLongField(self, f);
  if (p == 0) xportXNotConnected::Throw("NativeTransport", "no native transport");
  return *reinterpret_cast<zunjavaCell*>(p);
}

// Refuses a null array, and a range [off, off + len) that is not inside it
// (off + len computed without overflow), before anything moves.
void CheckRange(JNIEnv* env, const char* label, jarray a, jint off, jint len) {
  if (a == nullptr) xportXBadArgument::Throw(label, "the array is null");
  const jsize length = env->GetArrayLength(a);
  if (off < 0 || len < 0 || int64_t{off} + len > length) {
    const std::string detail = "range " + std::to_string(off) + "+" + std::to_string(len) +
                               " is outside an array of " + std::to_string(length);
    xportXBadArgument::Throw(label, detail.c_str());
  }
}

// The transport's element type and the region calls of each JNI array type.
template <class A>
struct Region;

template <>
struct Region<jbyteArray> {
  using T = signed char;
  static void Get(JNIEnv* env, jbyteArray a, jsize at, jsize n, void* dst) {
    env->GetByteArrayRegion(a, at, n, static_cast<jbyte*>(dst));
  }
  static void Set(JNIEnv* env, jbyteArray a, jsize at, jsize n, const T* v) {
    env->SetByteArrayRegion(a, at, n, reinterpret_cast<const jbyte*>(v));
  }
};

template <>
struct Region<jshortArray> {
  using T = short;
  static void Get(JNIEnv* env, jshortArray a, jsize at, jsize n, void* dst) {
    env->GetShortArrayRegion(a, at, n, static_cast<jshort*>(dst));
  }
  static void Set(JNIEnv* env, jshortArray a, jsize at, jsize n, const T* v) {
    env->SetShortArrayRegion(a, at, n, v);
  }
};

template <>
struct Region<jintArray> {
  using T = int;
  static void Get(JNIEnv* env, jintArray a, jsize at, jsize n, void* dst) {
    env->GetIntArrayRegion(a, at, n, static_cast<jint*>(dst));
  }
  static void Set(JNIEnv* env, jintArray a, jsize at, jsize n, const T* v) { env->SetIntArrayRegion(a, at, n, v); }
};

template <>
struct Region<jlongArray> {
  using T = int64_t;
  static void Get(JNIEnv* env, jlongArray a, jsize at, jsize n, void* dst) {
    env->GetLongArrayRegion(a, at, n, static_cast<jlong*>(dst));
  }
  static void Set(JNIEnv* env, jlongArray a, jsize at, jsize n, const T* v) {
    static_assert(sizeof(jlong) == sizeof(T), "a jlong is 64 bits");
    env->SetLongArrayRegion(a, at, n, reinterpret_cast<const jlong*>(v));
  }
};

template <>
struct Region<jdoubleArray> {
  using T = double;
  static void Get(JNIEnv* env, jdoubleArray a, jsize at, jsize n, void* dst) {
    env->GetDoubleArrayRegion(a, at, n, static_cast<jdouble*>(dst));
  }
  static void Set(JNIEnv* env, jdoubleArray a, jsize at, jsize n, const T* v) {
    env->SetDoubleArrayRegion(a, at, n, v);
  }
};

// The bodies of the natives; label is the Java method's name.
template <class A>
void SendRange(JNIEnv* env, jobject self, const char* label, A a, jint off, jint len) {
  using R = Region<A>;
  zunjavaCall x(CellOf(env, self), label);
  // A server with no peer yet refuses the send before the array is looked
  // at, as a closed transport does.
  x->requireConnection(label);
  CheckRange(env, label, a, off, len);
  x->sendArray<typename R::T>(static_cast<size_t>(len), [&](void* dst, size_t first, size_t count) {
    R::Get(env, a, off + static_cast<jsize>(first), static_cast<jsize>(count), dst);
    zunjavaCheck(env);
  });
}

template <class A>
void RecvRange(JNIEnv* env, jobject self, const char* label, A a, jint off, jint len) {
  using R = Region<A>;
  zunjavaCall x(CellOf(env, self), label);
  CheckRange(env, label, a, off, len);
  x->recvArray<typename R::T>(static_cast<size_t>(len), [&](const typename R::T* values, size_t first, size_t count) {
    R::Set(env, a, off + static_cast<jsize>(first), static_cast<jsize>(count), values);
    zunjavaCheck(env);
  });
}

}  // namespace

extern "C" {

#define BULK(send, recv, A)                                                                        \
  JNIEXPORT void JNICALL NATIVE(send)(JNIEnv * env, jobject self, A a, jint off, jint len) {       \
    zunjavaGuardVoid(env, #send, [&] { SendRange(env, self, #send, a, off, len); });               \
  }                                                                                                \
  JNIEXPORT void JNICALL NATIVE(recv)(JNIEnv * env, jobject self, A a, jint off, jint len) {       \
    zunjavaGuardVoid(env, #recv, [&] { RecvRange(env, self, #recv, a, off, len); });               \
  }
BULK(sendBytes, recvBytes, jbyteArray)
BULK(sendShorts, recvShorts, jshortArray)
BULK(sendInts, recvInts, jintArray)
BULK(sendLongs, recvLongs, jlongArray)
BULK(sendReals, recvReals, jdoubleArray)
#undef BULK

}  // extern "C"
