// The natives of com.orv.zunjava.NativeTransport and javaTransport.
//
// Every native runs its whole body inside zunjavaGuard: a failure reaches
// Java through NativeTransport.abortMsg, and the native answers false, 0,
// 0.0 or null. A native finds its transport through the object's `ptr`
// field; 0 there means the transport is closed, which is reported, never
// dereferenced. Calls on one NativeTransport must not overlap, and none may
// run while another thread closes it.

#include <jni.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "zunjavaguard.h"
#include "zunjavarefs.h"
#include "zunjavautf.h"
#include "zunrpcconnecttimeout.h"
#include "zuntcpxport.h"

#define NATIVE(Result, name) extern "C" JNIEXPORT Result JNICALL Java_com_orv_zunjava_NativeTransport_##name

namespace {

// ---- the transport behind a Java object ----

// The field ID of `ptr`, looked up by the first instance native to run.
std::atomic<jfieldID> gPtrField{nullptr};

jfieldID PtrField(JNIEnv* env, jobject self) {
  jfieldID f = gPtrField.load(std::memory_order_relaxed);
  if (f == nullptr) {
    jclass cls = env->GetObjectClass(self);
    f = env->GetFieldID(cls, "ptr", "J");
    zunjavaCheck(env);
    gPtrField.store(f, std::memory_order_relaxed);
  }
  return f;
}

zunrpcTcpXport& Transport(JNIEnv* env, jobject self) {
  jlong p = env->GetLongField(self, PtrField(env, self));
  if (p == 0) xportXNotConnected::Throw("NativeTransport", "the transport is closed");
  return *reinterpret_cast<zunrpcTcpXport*>(p);
}

// A transport the bridge owns, with the serializer the bridge installed in
// it: every serializer on a bridge transport is made by InstallSerializer.
void Destroy(zunrpcTcpXport* x) {
  x->close();
  delete static_cast<zunrpcSerializer*>(x->getSerializer());
  delete x;
}
struct Destroyer {
  void operator()(zunrpcTcpXport* x) const { Destroy(x); }
};
using OwnedTransport = std::unique_ptr<zunrpcTcpXport, Destroyer>;

// Installs a serializer of the connection's own, releasing the one a
// previous connection of the same transport had.
void InstallSerializer(zunrpcTcpXport& x) {
  auto fresh = std::make_unique<zunrpcSerializer>();
  std::unique_ptr<zunrpcSerializer> previous(static_cast<zunrpcSerializer*>(x.getSerializer()));
  x.useSerializer(fresh.release());
}

// Builds the Java object that owns x from now on.
jobject NewJavaTransport(JNIEnv* env, jclass cls, OwnedTransport x) {
  jmethodID ctor = env->GetMethodID(cls, "<init>", "(J)V");
  zunjavaCheck(env);
  jobject obj = env->NewObject(cls, ctor, static_cast<jlong>(reinterpret_cast<intptr_t>(x.get())));
  zunjavaCheck(env);
  x.release();
  return obj;
}

// ---- strings ----

// The modified UTF-8 bytes of a Java string, given back when this goes.
class JavaChars {
 public:
  JavaChars(JNIEnv* env, jstring s) : env_(env), s_(s), chars_(env->GetStringUTFChars(s, nullptr)) {
    zunjavaCheck(env);
    if (chars_ == nullptr) throw zunjavaJavaPending();  // cannot happen without a pending exception
  }
  JavaChars(const JavaChars&) = delete;
  JavaChars& operator=(const JavaChars&) = delete;
  ~JavaChars() {
    if (chars_) env_->ReleaseStringUTFChars(s_, chars_);
  }
  const char* get() const { return chars_; }

 private:
  JNIEnv* env_;
  jstring s_;
  const char* chars_;
};

// The xstring a Java string stands for; null gives nil.
xstring FromJava(JNIEnv* env, jstring s) {
  if (s == nullptr) return xstring::Nil();
  JavaChars chars(env, s);
  return xstring(chars.get());
}

// A Java string from received bytes, repaired first when they are not
// valid modified UTF-8 (NewStringUTF would garble them silently).
jstring ToJava(JNIEnv* env, const xstring& v) {
  std::string repaired;
  const char* text =
      zunjavaRepairModifiedUtf8(v.CastToCString(), v.Length(), repaired) ? v.CastToCString() : repaired.c_str();
  jstring s = env->NewStringUTF(text);
  zunjavaCheck(env);
  return s;
}

// ---- boxes ----

// What the optional natives need of one box type, looked up on first use
// and kept for the life of the process.
struct BoxType {
  const char* className;
  const char* ctorSignature;
  const char* unboxName;
  const char* unboxSignature;
  std::atomic<jmethodID> unbox{nullptr};
  std::atomic<jclass> cls{nullptr};  // a global reference, never deleted
  std::atomic<jmethodID> ctor{nullptr};
};

BoxType gBooleanBox{"java/lang/Boolean", "(Z)V", "booleanValue", "()Z"};
BoxType gByteBox{"java/lang/Byte", "(B)V", "byteValue", "()B"};
BoxType gShortBox{"java/lang/Short", "(S)V", "shortValue", "()S"};
BoxType gIntegerBox{"java/lang/Integer", "(I)V", "intValue", "()I"};
BoxType gDoubleBox{"java/lang/Double", "(D)V", "doubleValue", "()D"};

// The unboxing method; REQUIRES: box is not null.
jmethodID Unboxer(JNIEnv* env, BoxType& t, jobject box) {
  jmethodID m = t.unbox.load(std::memory_order_acquire);
  if (m == nullptr) {
    jclass cls = env->GetObjectClass(box);
    m = env->GetMethodID(cls, t.unboxName, t.unboxSignature);
    zunjavaCheck(env);
    t.unbox.store(m, std::memory_order_release);
  }
  return m;
}

// Fills the class and constructor of a box type, once.
void LoadBoxClass(JNIEnv* env, BoxType& t) {
  if (t.cls.load(std::memory_order_acquire) && t.ctor.load(std::memory_order_acquire)) return;
  jclass local = env->FindClass(t.className);
  zunjavaCheck(env);
  auto global = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  zunjavaCheck(env);
  jmethodID ctor = env->GetMethodID(global, "<init>", t.ctorSignature);
  zunjavaCheck(env);
  t.cls.store(global, std::memory_order_release);
  t.ctor.store(ctor, std::memory_order_release);
}

template <class Arg>
jobject NewBox(JNIEnv* env, BoxType& t, Arg value) {
  jobject box = env->NewObject(t.cls.load(std::memory_order_acquire), t.ctor.load(std::memory_order_acquire), value);
  zunjavaCheck(env);
  return box;
}

}  // namespace

// ---- connections ----

NATIVE(jobject, nativeOpenConnection__Ljava_lang_String_2I)(JNIEnv* env, jclass cls, jstring host, jint port) {
  return zunjavaGuard<jobject>(env, nullptr, [&] {
    if (host == nullptr) zunjavaXNullArgument::Throw("nativeOpenConnection", "host is null");
    OwnedTransport x;
    {
      JavaChars hostText(env, host);
      x.reset(zunrpcTcpXport::openClient(hostText.get(), port, zunrpcConnectTimeout()).release());
    }
    InstallSerializer(*x);
    return NewJavaTransport(env, cls, std::move(x));
  });
}

NATIVE(jobject, nativeOpenNew)(JNIEnv* env, jclass cls, jboolean) {
  return zunjavaGuard<jobject>(env, nullptr, [&] {
    OwnedTransport x(zunrpcTcpXport::openServer(-1).release());
    return NewJavaTransport(env, cls, std::move(x));
  });
}

NATIVE(void, waitForConnection)(JNIEnv* env, jobject self) {
  zunjavaGuardVoid(env, [&] {
    zunrpcTcpXport& x = Transport(env, self);
    x.awaitConnection();
    InstallSerializer(x);
  });
}

NATIVE(jint, getPort)(JNIEnv* env, jobject self) {
  return zunjavaGuard<jint>(env, 0, [&] { return Transport(env, self).getPort(); });
}

NATIVE(void, closeConnection)(JNIEnv* env, jobject self) {
  zunjavaGuardVoid(env, [&] {
    zunrpcTcpXport& x = Transport(env, self);
    // Forget the address first: a later call on this object then reports a
    // closed transport instead of using freed memory.
    env->SetLongField(self, PtrField(env, self), 0);
    Destroy(&x);
  });
}

NATIVE(jlong, obtainProxyPtr)(JNIEnv* env, jobject self, jobject obj, jint n) {
  return zunjavaGuard<jlong>(env, 0, [&] {
    zunrpcTcpXport& x = Transport(env, self);
    // The reference first: if it cannot be made, nothing of the message goes.
    int64_t ref = zunjavaIssueGlobalRef(env, obj);
    zunjavaCheck(env);
    x.sendObtainProxyRef();
    x.sendInt(n);
    x.sendHandle(static_cast<zunrpcHandle>(ref));
    x.sendFlush();
    return static_cast<jlong>(x.recvHandle());
  });
}

// ---- plain values ----

#define SEND_KIND(name)                                                   \
  NATIVE(void, name)(JNIEnv * env, jobject self) {                        \
    zunjavaGuardVoid(env, [&] { Transport(env, self).name(); });          \
  }
SEND_KIND(sendCall)
SEND_KIND(sendReturn)
SEND_KIND(sendException)
SEND_KIND(sendNativeCall)
SEND_KIND(sendFlush)
#undef SEND_KIND

#define SEND_VALUE(name, JType, CType)                                                    \
  NATIVE(void, name)(JNIEnv * env, jobject self, JType v) {                               \
    zunjavaGuardVoid(env, [&] { Transport(env, self).name(static_cast<CType>(v)); });     \
  }
SEND_VALUE(sendBool, jboolean, zunrpcBool)
SEND_VALUE(sendByte, jbyte, signed char)
SEND_VALUE(sendShort, jshort, short)
SEND_VALUE(sendInt, jint, int)
SEND_VALUE(sendLong, jlong, int64_t)
SEND_VALUE(sendReal, jdouble, double)
SEND_VALUE(sendHandle, jlong, zunrpcHandle)
#undef SEND_VALUE

NATIVE(void, sendString)(JNIEnv* env, jobject self, jstring s) {
  zunjavaGuardVoid(env, [&] {
    zunrpcTcpXport& x = Transport(env, self);
    x.sendString(FromJava(env, s));
  });
}

NATIVE(void, sendClientObject)(JNIEnv* env, jobject self, jobject obj) {
  zunjavaGuardVoid(env, [&] {
    zunrpcTcpXport& x = Transport(env, self);
    int64_t ref = zunjavaIssueGlobalRef(env, obj);
    zunjavaCheck(env);
    x.sendHandle(static_cast<zunrpcHandle>(ref));
  });
}

NATIVE(jbyte, recvMessage)(JNIEnv* env, jobject self) {
  return zunjavaGuard<jbyte>(env, 0, [&] {
    zunrpcTcpXport& x = Transport(env, self);
    // Whatever was written goes to the peer before this side waits for it.
    x.sendFlush();
    return static_cast<jbyte>(x.recvMessage());
  });
}

NATIVE(jboolean, recvBool)(JNIEnv* env, jobject self) {
  // Java booleans are 0 or 1; any nonzero byte is true.
  return zunjavaGuard<jboolean>(env, JNI_FALSE,
                                [&] { return Transport(env, self).recvBool() ? JNI_TRUE : JNI_FALSE; });
}

#define RECV_VALUE(name, JType)                                                                      \
  NATIVE(JType, name)(JNIEnv * env, jobject self) {                                                  \
    return zunjavaGuard<JType>(env, 0, [&] { return static_cast<JType>(Transport(env, self).name()); }); \
  }
RECV_VALUE(recvByte, jbyte)
RECV_VALUE(recvShort, jshort)
RECV_VALUE(recvInt, jint)
RECV_VALUE(recvLong, jlong)
RECV_VALUE(recvReal, jdouble)
RECV_VALUE(recvHandle, jlong)
#undef RECV_VALUE

NATIVE(jstring, recvString)(JNIEnv* env, jobject self) {
  return zunjavaGuard<jstring>(env, nullptr, [&] { return ToJava(env, Transport(env, self).recvString()); });
}

NATIVE(jobject, recvClientObject)(JNIEnv* env, jobject self) {
  return zunjavaGuard<jobject>(env, nullptr, [&] {
    auto value = static_cast<int64_t>(Transport(env, self).recvHandle());
    return zunjavaResolveGlobalRef(value);
  });
}

// ---- optional values ----

#define SEND_OPT(name, Box, Call, CType, Nil)                                   \
  NATIVE(void, name)(JNIEnv * env, jobject self, jobject box) {                 \
    zunjavaGuardVoid(env, [&] {                                                 \
      jmethodID unbox = box ? Unboxer(env, Box, box) : nullptr;                 \
      zunrpcTcpXport& x = Transport(env, self);                                 \
      CType v = Nil;                                                            \
      if (box) {                                                                \
        v = static_cast<CType>(env->Call(box, unbox));                          \
        zunjavaCheck(env);                                                      \
      }                                                                         \
      x.name(v);                                                                \
    });                                                                         \
  }
SEND_OPT(sendOptBool, gBooleanBox, CallBooleanMethod, zunrpcBool, kNilBool)
SEND_OPT(sendOptByte, gByteBox, CallByteMethod, signed char, kNilByte)
SEND_OPT(sendOptShort, gShortBox, CallShortMethod, short, kNilShort)
SEND_OPT(sendOptInt, gIntegerBox, CallIntMethod, int, kNilInt)
SEND_OPT(sendOptReal, gDoubleBox, CallDoubleMethod, double, kNilReal)
#undef SEND_OPT

// The nil sentinel is compared at the width of its type; for a real, ==
// makes a NaN never nil.
#define RECV_OPT(name, Box, CType, Nil, Arg)                                    \
  NATIVE(jobject, name)(JNIEnv * env, jobject self) {                           \
    return zunjavaGuard<jobject>(env, nullptr, [&]() -> jobject {               \
      LoadBoxClass(env, Box);                                                   \
      CType v = Transport(env, self).name();                                    \
      if (v == (Nil)) return nullptr;                                           \
      return NewBox(env, Box, Arg);                                             \
    });                                                                         \
  }
RECV_OPT(recvOptBool, gBooleanBox, zunrpcBool, kNilBool, static_cast<jboolean>(v != 0 ? JNI_TRUE : JNI_FALSE))
RECV_OPT(recvOptByte, gByteBox, signed char, kNilByte, static_cast<jint>(v))
RECV_OPT(recvOptShort, gShortBox, short, kNilShort, static_cast<jint>(v))
RECV_OPT(recvOptInt, gIntegerBox, int, kNilInt, static_cast<jint>(v))
RECV_OPT(recvOptReal, gDoubleBox, double, kNilReal, static_cast<jdouble>(v))
#undef RECV_OPT

NATIVE(void, sendOptString)(JNIEnv* env, jobject self, jstring s) {
  zunjavaGuardVoid(env, [&] {
    zunrpcTcpXport& x = Transport(env, self);
    x.sendOptString(FromJava(env, s));
  });
}

NATIVE(jstring, recvOptString)(JNIEnv* env, jobject self) {
  return zunjavaGuard<jstring>(env, nullptr, [&]() -> jstring {
    xstring v = Transport(env, self).recvOptString();
    if (v == xstring::kNil) return nullptr;
    return ToJava(env, v);
  });
}

// ---- javaTransport ----

extern "C" JNIEXPORT jlong JNICALL Java_com_orv_zunjava_javaTransport_objectToGlobalRef(JNIEnv* env, jclass,
                                                                                       jobject obj) {
  return zunjavaGuard<jlong>(env, 0, [&] {
    int64_t ref = zunjavaIssueGlobalRef(env, obj);
    zunjavaCheck(env);
    return static_cast<jlong>(ref);
  });
}

extern "C" JNIEXPORT jobject JNICALL Java_com_orv_zunjava_javaTransport_globalRefToObject(JNIEnv* env, jclass,
                                                                                         jlong value) {
  return zunjavaGuard<jobject>(env, nullptr, [&] { return zunjavaResolveGlobalRef(value); });
}
