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
#include "zunjavanatives.h"
#include "zunrpcvalues.h"
#include "zuntcpxport.h"

namespace {

// Refuses a null array, and a range [off, off + len) that is not inside it
// (off + len computed without overflow), before anything moves.
void CheckRange(JNIEnv* env, const char* label, jarray a, jint off, jint len) {
  if (a == nullptr) xportXBadArgument::Throw(label, "the array is null");
  const jsize length = env->GetArrayLength(a);
  if (off < 0 || len < 0 || int64_t{off} + len > length) {
    const std::string detail = "range " + std::to_string(off) + "+" + std::to_string(len) + " is outside an array of " +
                               std::to_string(length);
    xportXBadArgument::Throw(label, detail.c_str());
  }
}

// The bodies of the natives; label is the Java method's name. get(at, n,
// dst) copies the array's elements [at, at + n) to dst, set(at, n, values)
// copies values to them.
template <class T, class Get>
void SendRange(JNIEnv* env, jobject self, const char* label, jarray a, jint off, jint len, Get get) {
  zunjavaCall x(zunjavaCellOf(env, self), label);
  // A server with no peer yet refuses the send before the array is looked
  // at, as a closed transport does.
  x->requireConnection(label);
  CheckRange(env, label, a, off, len);
  x->sendArray<T>(static_cast<size_t>(len), [&](void* dst, size_t first, size_t count) {
    get(off + static_cast<jsize>(first), static_cast<jsize>(count), dst);
    zunjavaCheck(env);
  });
}

template <class T, class Set>
void RecvRange(JNIEnv* env, jobject self, const char* label, jarray a, jint off, jint len, Set set) {
  zunjavaCall x(zunjavaCellOf(env, self), label);
  CheckRange(env, label, a, off, len);
  x->recvArray<T>(static_cast<size_t>(len), [&](const T* values, size_t first, size_t count) {
    set(off + static_cast<jsize>(first), static_cast<jsize>(count), values);
    zunjavaCheck(env);
  });
}

}  // namespace

extern "C" {

// The bulk natives of each element type, one row each:
//   X(Name, A, J, Accessor)
// Name   its row in zunrpcvalues.h (zunrpcNameValue): the natives are
//        sendNames and recvNames
// A, J   the JNI array type and its element type
// Accessor  JNI's name for the element type (Get<Accessor>ArrayRegion)
#define ZUNJAVA_ARRAYS(X)              \
  X(Byte, jbyteArray, jbyte, Byte)     \
  X(Short, jshortArray, jshort, Short) \
  X(Int, jintArray, jint, Int)         \
  X(Long, jlongArray, jlong, Long)     \
  X(Real, jdoubleArray, jdouble, Double)

// clang-format off
#define BULK(Name, A, J, Accessor)                                                                       \
  JNIEXPORT void JNICALL NATIVE(send##Name##s)(JNIEnv * env, jobject self, A a, jint off, jint len) { \
    using V = zunrpc##Name##Value;                                                                    \
    zunjavaGuardVoid(env, V::kSendArray, [&] {                                                        \
      SendRange<V::Type>(env, self, V::kSendArray, a, off, len, [&](jsize at, jsize n, void* dst) {   \
        env->Get##Accessor##ArrayRegion(a, at, n, static_cast<J*>(dst));                                \
      });                                                                                             \
    });                                                                                               \
  }                                                                                                   \
  JNIEXPORT void JNICALL NATIVE(recv##Name##s)(JNIEnv * env, jobject self, A a, jint off, jint len) { \
    using V = zunrpc##Name##Value;                                                                    \
    static_assert(sizeof(J) == sizeof(V::Type), "the JNI element type carries the transport's");      \
    zunjavaGuardVoid(env, V::kRecvArray, [&] {                                                        \
      RecvRange<V::Type>(env, self, V::kRecvArray, a, off, len, [&](jsize at, jsize n, const V::Type* v) { \
        env->Set##Accessor##ArrayRegion(a, at, n, reinterpret_cast<const J*>(v));                       \
      });                                                                                             \
    });                                                                                               \
  }
// clang-format on
ZUNJAVA_ARRAYS(BULK)
#undef BULK

}  // extern "C"
