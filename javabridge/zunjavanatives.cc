// The natives of com.orv.zunjava.NativeTransport and javaTransport.
//
// Every native runs its whole body inside zunjavaGuard: a failure reaches
// Java through NativeTransport.failureContext and abortMsg, labelled with
// the Java method that failed, and the native answers false, 0, 0.0 or null. A native finds its cell (zunjavacell.h)
// through the object's `ptr` field and enters it, which refuses a second thread and a closed transport before anything
// is touched; close, getPort, getReceiveTimeout and getReceiveSpin do not enter. The cell outlives every call: it is
// freed by `release`, NativeTransport's Cleaner action, once the object is unreachable. A running native keeps its
// object reachable, since its `self` is a local reference, a root for as long as the native runs.
//
// The headers javac generates from the two classes declare every native, so
// a definition whose types differ from the Java declaration does not
// compile. The natives that differ only in their value type are expanded
// from one row per type (ZUNJAVA_VALUES, ZUNJAVA_OPTIONAL_VALUES below),
// which names the transport's entry for the type (zunrpcvalues.h) and the
// JNI type that carries it; they call the transport's direct paths
// (zuntcppaths.h), inline.

#include "com_orv_zunjava_NativeTransport.h"
#include "com_orv_zunjava_javaTransport.h"

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "zunjavacell.h"
#include "zunjavaguard.h"
#include "zunjavanatives.h"
#include "zunjavarefs.h"
#include "zunjavautf.h"
#include "zunrpcsettings.h"
#include "zunrpcvalues.h"
#include "zuntcppaths.h"
#include "zuntcpxport.h"

std::atomic<jfieldID> zunjavaPtrField{nullptr};

jfieldID zunjavaLookUpPtrField(JNIEnv* env, jobject self) {
  jclass cls = env->GetObjectClass(self);
  jfieldID f = env->GetFieldID(cls, "ptr", "J");
  zunjavaCheck(env);
  zunjavaPtrField.store(f, std::memory_order_relaxed);
  return f;
}

void zunjavaRaiseNoTransport() { xportXNotConnected::Throw("NativeTransport", "no native transport"); }

namespace {

// ---- the transport behind a Java object ----

// Builds the Java object that owns the cell from now on; its constructor
// registers the Cleaner that frees it.
jobject NewJavaTransport(JNIEnv* env, jclass cls, std::unique_ptr<zunjavaCell> cell) {
  jmethodID ctor = env->GetMethodID(cls, "<init>", "(J)V");
  zunjavaCheck(env);
  jobject obj = env->NewObject(cls, ctor, static_cast<jlong>(reinterpret_cast<intptr_t>(cell.get())));
  zunjavaCheck(env);
  cell.release();
  return obj;
}

// The UTF-16 units of a Java string that is not null.
std::vector<jchar> UnitsOf(JNIEnv* env, jstring s) {
  const jsize n = env->GetStringLength(s);
  std::vector<jchar> units(static_cast<size_t>(n));
  env->GetStringRegion(s, 0, n, units.data());
  zunjavaCheck(env);
  return units;
}

// The bytes a file system gets for a socket path given as a Java string:
// its standard UTF-8. Raises, labelled `label`, for a null path, and for one
// holding a character that no path can (U+0000, a lone surrogate).
std::string PathOf(JNIEnv* env, jstring path, const char* label) {
  if (path == nullptr) zunjavaXNullArgument::Throw(label, "path is null");
  const std::vector<jchar> units = UnitsOf(env, path);
  std::string bytes;
  size_t bad = 0;
  if (!zunjavaUtf8OfUnits(units.data(), units.size(), bytes, bad)) {
    char detail[64];
    if (units[bad] == 0) {
      std::snprintf(detail, sizeof detail, "the socket path holds U+0000");
    } else {
      std::snprintf(detail, sizeof detail, "the socket path holds a lone surrogate (U+%04X)", units[bad]);
    }
    xportXBadArgument::Throw(label, detail);
  }
  return bytes;
}

// ---- plain values ----

// The Java side of each value type, one row each:
//   X(Name, J)
// Name  its row in zunrpcvalues.h (zunrpcNameValue)
// J     the JNI type that carries it in the natives sendName and recvName
#define ZUNJAVA_VALUES(X) \
  X(Bool, jboolean)       \
  X(Int, jint)            \
  X(Long, jlong)          \
  X(Byte, jbyte)          \
  X(Short, jshort)        \
  X(Real, jdouble)        \
  X(Handle, jlong)

// The types whose optional forms NativeTransport has (sendOptName,
// recvOptName), with their boxes, one row each:
//   X(Name, Class, Signature, Accessor)
// Class      the box's class; its `value` field has the Signature
// Accessor   JNI's name for that field's type (Get<Accessor>Field)
#define ZUNJAVA_OPTIONAL_VALUES(X)           \
  X(Bool, "java/lang/Boolean", "Z", Boolean) \
  X(Int, "java/lang/Integer", "I", Int)      \
  X(Byte, "java/lang/Byte", "B", Byte)       \
  X(Short, "java/lang/Short", "S", Short)    \
  X(Real, "java/lang/Double", "D", Double)

// A received value as the JNI type J.
template <class J, class T>
J ToJni(T v) {
  if constexpr (std::is_same_v<J, jboolean>) {
    return v != 0 ? JNI_TRUE : JNI_FALSE;  // Java booleans are 0 or 1; any nonzero byte is true
  } else {
    return static_cast<J>(v);
  }
}

// ---- strings ----

// The modified UTF-8 bytes of a Java string, given back when this goes.
class JavaChars {
 public:
  JavaChars(JNIEnv* e, jstring s) : env(e), javaString(s), chars(e->GetStringUTFChars(s, nullptr)) {
    zunjavaCheck(e);
    if (chars == nullptr) throw zunjavaJavaPending();  // cannot happen without a pending exception
  }
  JavaChars(const JavaChars&) = delete;
  JavaChars& operator=(const JavaChars&) = delete;
  ~JavaChars() {
    if (chars) env->ReleaseStringUTFChars(javaString, chars);
  }
  const char* get() const { return chars; }

 private:
  JNIEnv* env;
  jstring javaString;
  const char* chars;
};

// A client transport connected to host (not null) and port within `seconds`,
// 0 or less for no limit, whose failures' details print `seconds`.
jobject OpenClient(JNIEnv* env, jclass cls, jstring host, jint port, double seconds) {
  std::unique_ptr<zunjavaCell> cell;
  {
    JavaChars hostText(env, host);
    cell = std::make_unique<zunjavaCell>(
        zunrpcTcpXport::openClient(hostText.get(), port, zunrpcConnectSpan(seconds), seconds));
  }
  cell->installSerializer();
  return NewJavaTransport(env, cls, std::move(cell));
}

// The standard UTF-8 bytes of a Java string, as a file system gets a path;
// "" for null. A character no path can hold (U+0000, a lone surrogate) is
// refused, labelled "TLS settings".
std::string Utf8Of(JNIEnv* env, jstring s) {
  if (s == nullptr) return std::string();
  const std::vector<jchar> units = UnitsOf(env, s);
  std::string bytes;
  size_t bad = 0;
  if (!zunjavaUtf8OfUnits(units.data(), units.size(), bytes, bad)) {
    xportXBadArgument::Throw(zunrpcTcpXport::kTlsSettingsLabel, "a path holds U+0000 or a lone surrogate");
  }
  return bytes;
}

// The settings NativeTransport's TLS opens hand over, their files checked
// by TlsSettings already: paths ("" for none) and the name to verify.
zunrpcTlsSettings TlsSettingsOf(JNIEnv* env, jstring ca, jstring cert, jstring key, jboolean requireClientCert,
                                jstring serverName) {
  zunrpcTlsSettings tls;
  tls.caFile = Utf8Of(env, ca);
  tls.certFile = Utf8Of(env, cert);
  tls.keyFile = Utf8Of(env, key);
  tls.requireClientCert = requireClientCert == JNI_TRUE;
  tls.serverName = Utf8Of(env, serverName);
  return tls;
}

// The xstring a Java string stands for; null gives nil.
xstring FromJava(JNIEnv* env, jstring s) {
  if (s == nullptr) return xstring::Nil();
  JavaChars chars(env, s);
  return xstring(chars.get());
}

// A Java string's UTF-16 units for sendStringUnits, a chunk at a time,
// copied by GetStringRegion: of the ways JNI gives a string's text, the
// cheapest to encode from (see bench/floornative.c), and the only one that
// makes no copy of the whole string. GetStringRegion raises only for a
// region outside the string, and the transport asks only for units below
// the length it was given, of a string that cannot change: there is no
// exception to test for (ExceptionCheck would cost a call into the JVM per
// chunk).
struct JavaUnits {
  JNIEnv* env;
  jstring s;

  static void Fetch(void* data, size_t start, size_t count, uint16_t* out) {
    auto* u = static_cast<JavaUnits*>(data);
    static_assert(std::is_same_v<jchar, uint16_t>, "a jchar is a UTF-16 unit");
    u->env->GetStringRegion(u->s, static_cast<jsize>(start), static_cast<jsize>(count), out);
  }
};

// sendString or sendOptString of the Java string s (send, and sendUnits
// for its units): the units straight into the output buffer where the
// transport can, else an xstring. Null goes as the nil xstring, which
// sendString sends as the empty string.
void SendJavaString(JNIEnv* env, jobject self, jstring s, const char* label,
                    bool (zunrpcTcpXport::*sendUnits)(size_t, zunrpcTcpXport::FetchUnits, void*),
                    void (zunrpcTcpXport::*send)(xstring)) {
  zunjavaCall x(zunjavaCellOf(env, self), label);
  JavaUnits units{env, s};
  if (s != nullptr && ((*x).*sendUnits)(static_cast<size_t>(env->GetStringLength(s)), &JavaUnits::Fetch, &units)) {
    return;
  }
  ((*x).*send)(FromJava(env, s));
}

// A Java string from the bytes of a received string, every one of them: a
// zero byte becomes U+0000, and bytes that are not valid modified UTF-8
// are repaired first (NewStringUTF would garble them silently). Valid
// bytes, most strings, go to NewStringUTF where they lie: they are
// zero-terminated during the call (recvStringBytes), and valid modified
// UTF-8 holds no zero byte of its own.
// Plain ASCII from this length on goes by a byte array instead (NewAscii):
// its block copies win over NewStringUTF's two passes a byte at a time once
// a string is a few hundred bytes long, the two JNI calls more that it
// makes having been paid for. The recvString rows of make bench show
// where the two ways stand.
constexpr size_t kAsciiByArray = 256;

// The String constructor that takes Latin-1 bytes as they are,
// String(byte[] ascii, int hibyte, int offset, int count) with hibyte 0.
struct {
  std::atomic<jclass> cls{nullptr};      // a global reference, never deleted
  std::atomic<jmethodID> ctor{nullptr};  // stored last
} gString;

ZUNJAVA_COLD void LookUpString(JNIEnv* env) {
  jclass local = env->FindClass("java/lang/String");
  zunjavaCheck(env);
  auto global = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  zunjavaCheck(env);
  jmethodID ctor = env->GetMethodID(global, "<init>", "([BIII)V");
  zunjavaCheck(env);
  gString.cls.store(global, std::memory_order_release);
  gString.ctor.store(ctor, std::memory_order_release);
}

// A Java string of the ASCII bytes[0, n): copied into a new byte array,
// from which the constructor takes them with one copy of its own. NewStringUTF
// reads modified UTF-8 a byte at a time, twice; this way costs two JNI calls
// more but copies a block at a time.
jstring NewAscii(JNIEnv* env, const char* bytes, size_t n) {
  jmethodID ctor = gString.ctor.load(std::memory_order_acquire);
  if (__builtin_expect(ctor == nullptr, 0)) {
    LookUpString(env);
    ctor = gString.ctor.load(std::memory_order_acquire);
  }
  auto len = static_cast<jsize>(n);
  jbyteArray a = env->NewByteArray(len);
  if (a == nullptr) throw zunjavaJavaPending();
  env->SetByteArrayRegion(a, 0, len, reinterpret_cast<const jbyte*>(bytes));
  return static_cast<jstring>(env->NewObject(gString.cls.load(std::memory_order_acquire), ctor, a, 0, 0, len));
}

jstring ToJava(JNIEnv* env, const char* bytes, size_t n) {
  jstring s;
  zunjavaTextKind kind = zunjavaKindOf(bytes, n);
  if (kind == zunjavaTextKind::Ascii && n >= kAsciiByArray) {
    s = NewAscii(env, bytes, n);
  } else if (kind != zunjavaTextKind::Invalid) {
    s = env->NewStringUTF(bytes);
  } else {
    std::string text;
    zunjavaRepairModifiedUtf8(bytes, n, text);
    s = env->NewStringUTF(text.c_str());
  }
  // Null only with an exception pending (out of memory): tested here rather
  // than by ExceptionCheck, which would cost a call into the JVM.
  if (s == nullptr) throw zunjavaJavaPending();
  return s;
}

// ---- optional values ----

// What the optional natives need of one box type, looked up on first use
// and kept for the life of the process: the class, for making boxes, and
// its `value` field, through which a box is read and filled. Reading the
// field costs no call into Java (unboxing by the box's method does), and a
// box made by AllocObject and filled through it skips the constructor's
// call into Java that NewObject makes; the result is the same: a new
// object holding the value.
struct BoxType {
  const char* className;
  const char* valueSignature;
  std::atomic<jclass> cls{nullptr};      // a global reference, never deleted
  std::atomic<jfieldID> value{nullptr};  // stored last: set means cls is set
};

// Fills t, once; two threads doing it at once store equal IDs (a second
// global reference to the class is then never deleted, which is harmless).
ZUNJAVA_COLD void LookUpBox(JNIEnv* env, BoxType& t) {
  jclass local = env->FindClass(t.className);
  zunjavaCheck(env);
  auto global = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  zunjavaCheck(env);
  jfieldID value = env->GetFieldID(global, "value", t.valueSignature);
  zunjavaCheck(env);
  t.cls.store(global, std::memory_order_release);
  t.value.store(value, std::memory_order_release);
}

inline jfieldID ValueField(JNIEnv* env, BoxType& t) {
  jfieldID f = t.value.load(std::memory_order_acquire);
  if (__builtin_expect(f == nullptr, 0)) {
    LookUpBox(env, t);
    f = t.value.load(std::memory_order_acquire);
  }
  return f;
}

// The box of each optional transport type: its lookups, and how its value
// is read out and put in.
template <class T>
struct Box;
// clang-format off
#define ZUNJAVA_BOX(Name, Class, Signature, Accessor)                                                      \
  template <>                                                                                           \
  struct Box<zunrpc##Name##Value::Type> {                                                               \
    using T = zunrpc##Name##Value::Type;                                                                \
    static inline BoxType type{Class, Signature};                                                       \
    static T Get(JNIEnv* env, jobject b, jfieldID f) { return env->Get##Accessor##Field(b, f); }            \
    static void Set(JNIEnv* env, jobject b, jfieldID f, T v) {                                          \
      env->Set##Accessor##Field(b, f, ToJni<decltype(env->Get##Accessor##Field(b, f))>(v));                   \
    }                                                                                                   \
  };
// clang-format on
ZUNJAVA_OPTIONAL_VALUES(ZUNJAVA_BOX)
#undef ZUNJAVA_BOX

// The operand of an optional send of V: its nil sentinel for a null box,
// else the box's value. A null box looks nothing up.
template <class V>
typename V::Type Unboxed(JNIEnv* env, jobject box) {
  using T = typename V::Type;
  if (box == nullptr) return V::Nil();
  return Box<T>::Get(env, box, ValueField(env, Box<T>::type));
}

// A new box of type t, its value not set yet.
jobject NewBox(JNIEnv* env, BoxType& t) {
  jobject box = env->AllocObject(t.cls.load(std::memory_order_acquire));
  // Null only with an exception pending (out of memory): tested here rather
  // than by ExceptionCheck, which would cost a call into the JVM per box.
  if (box == nullptr) throw zunjavaJavaPending();
  return box;
}

// An optional value of V received from x for Java: null for nil, else a
// new box. The box is made before the value is taken, so that a box that
// cannot be made (out of memory) leaves the value and its flag on the
// wire; none is made when the flag buffered says nil, and one made for a
// nil that had not arrived yet is left to the collector. The sentinel is
// compared at the width of its type; for a real, == makes a NaN never nil.
// REQUIRES: the box type is looked up (ValueField).
template <class V>
jobject ReceiveBoxed(JNIEnv* env, zunrpcTcpXport& x) {
  using T = typename V::Type;
  BoxType& t = Box<T>::type;
  jobject box = x.nilIsNext() ? nullptr : NewBox(env, t);
  T v = zunrpcTcpPaths::recvOpt<V>(x);
  if (v == V::Nil()) return nullptr;
  if (__builtin_expect(box == nullptr, 0)) box = NewBox(env, t);
  Box<T>::Set(env, box, t.value.load(std::memory_order_acquire), v);
  return box;
}

}  // namespace

// The natives. C linkage, as the generated declarations have it: a
// definition whose types differ from its declaration is then a conflicting
// declaration, and one that has none fails -Wmissing-declarations.
extern "C" {

// ---- connections ----

// The two nativeOpenConnection natives are exported under JNI's long names,
// which tell the overloads apart.
JNIEXPORT jobject JNICALL NATIVE(nativeOpenConnection__Ljava_lang_String_2I)(JNIEnv* env, jclass cls, jstring host,
                                                                             jint port) {
  return zunjavaGuard<jobject>(env, zunrpcTcpXport::kConnectLabel, nullptr, [&] {
    if (host == nullptr) zunjavaXNullArgument::Throw(zunrpcTcpXport::kConnectLabel, "host is null");
    {
      // The variable is read only for arguments that pass their checks.
      JavaChars hostText(env, host);
      gvtNetAddress where(port, hostText.get());
      if (!where.invalid().empty()) xportXBadArgument::Throw(zunrpcTcpXport::kConnectLabel, where.invalid().c_str());
    }
    // The detail prints the seconds as the variable gave them.
    return OpenClient(env, cls, host, port, zunrpcConnectTimeoutSeconds());
  });
}

JNIEXPORT jobject JNICALL NATIVE(nativeOpenConnection__Ljava_lang_String_2ID)(JNIEnv* env, jclass cls, jstring host,
                                                                              jint port, jdouble seconds) {
  return zunjavaGuard<jobject>(env, zunrpcTcpXport::kConnectLabel, nullptr, [&] {
    if (host == nullptr) zunjavaXNullArgument::Throw(zunrpcTcpXport::kConnectLabel, "host is null");
    if (!(seconds >= 0))
      zunrpcTcpPaths::raiseBadSpan(zunrpcTcpXport::kConnectLabel, seconds, zunrpcTcpPaths::kTimeoutRule);
    return OpenClient(env, cls, host, port, seconds);
  });
}

// The TLS opens, called by NativeTransport's once its Java checks passed:
// the arguments' own, and the settings' files.
JNIEXPORT jobject JNICALL NATIVE(openTlsConnection)(JNIEnv* env, jclass cls, jstring host, jint port, jdouble seconds,
                                                    jstring ca, jstring cert, jstring key, jstring serverName) {
  return zunjavaGuard<jobject>(env, zunrpcTcpXport::kConnectLabel, nullptr, [&] {
    if (host == nullptr) zunjavaXNullArgument::Throw(zunrpcTcpXport::kConnectLabel, "host is null");
    const zunrpcTlsSettings tls = TlsSettingsOf(env, ca, cert, key, JNI_FALSE, serverName);
    std::unique_ptr<zunjavaCell> cell;
    {
      JavaChars hostText(env, host);
      cell = std::make_unique<zunjavaCell>(
          zunrpcTcpXport::openClient(hostText.get(), port, zunrpcConnectSpan(seconds), seconds, tls));
    }
    cell->installSerializer();
    return NewJavaTransport(env, cls, std::move(cell));
  });
}

JNIEXPORT jobject JNICALL NATIVE(openTlsServer)(JNIEnv* env, jclass cls, jstring address, jint port, jstring ca,
                                                jstring cert, jstring key, jboolean requireClientCert) {
  return zunjavaGuard<jobject>(env, "openServer", nullptr, [&] {
    if (address == nullptr) zunjavaXNullArgument::Throw("openServer", "address is null");
    const zunrpcTlsSettings tls = TlsSettingsOf(env, ca, cert, key, requireClientCert, nullptr);
    std::unique_ptr<zunjavaCell> cell;
    {
      JavaChars text(env, address);
      cell = std::make_unique<zunjavaCell>(zunrpcTcpXport::openServer(text.get(), port, tls));
    }
    return NewJavaTransport(env, cls, std::move(cell));
  });
}

JNIEXPORT jobject JNICALL NATIVE(nativeOpenServer)(JNIEnv* env, jclass cls, jstring address, jint port) {
  return zunjavaGuard<jobject>(env, "openServer", nullptr, [&] {
    if (address == nullptr) zunjavaXNullArgument::Throw("openServer", "address is null");
    std::unique_ptr<zunjavaCell> cell;
    {
      JavaChars text(env, address);
      cell = std::make_unique<zunjavaCell>(zunrpcTcpXport::openServer(text.get(), port));
    }
    return NewJavaTransport(env, cls, std::move(cell));
  });
}

JNIEXPORT jobject JNICALL NATIVE(nativeOpenNew)(JNIEnv* env, jclass cls, jboolean) {
  return zunjavaGuard<jobject>(env, "openServer", nullptr, [&] {
    return NewJavaTransport(env, cls, std::make_unique<zunjavaCell>(zunrpcTcpXport::openServer(-1)));
  });
}

JNIEXPORT jobject JNICALL NATIVE(nativeOpenLocalConnection)(JNIEnv* env, jclass cls, jstring path) {
  return zunjavaGuard<jobject>(env, zunrpcTcpXport::kConnectLabel, nullptr, [&] {
    const std::string bytes = PathOf(env, path, zunrpcTcpXport::kConnectLabel);
    // The variable is read only for a path that passes its checks.
    if (gvtLocalAddress where(bytes.c_str()); !where.invalid().empty()) {
      xportXBadArgument::Throw(zunrpcTcpXport::kConnectLabel, where.invalid().c_str());
    }
    // The detail prints the seconds as the variable gave them.
    const double seconds = zunrpcConnectTimeoutSeconds();
    auto cell = std::make_unique<zunjavaCell>(
        zunrpcTcpXport::openLocalClient(bytes.c_str(), zunrpcConnectSpan(seconds), seconds));
    cell->installSerializer();
    return NewJavaTransport(env, cls, std::move(cell));
  });
}

JNIEXPORT jobject JNICALL NATIVE(nativeOpenLocalServer)(JNIEnv* env, jclass cls, jstring path) {
  return zunjavaGuard<jobject>(env, "openServer", nullptr, [&] {
    const std::string bytes = PathOf(env, path, "openServer");
    return NewJavaTransport(env, cls, std::make_unique<zunjavaCell>(zunrpcTcpXport::openLocalServer(bytes.c_str())));
  });
}

JNIEXPORT void JNICALL NATIVE(waitForConnection)(JNIEnv* env, jobject self) {
  zunjavaGuardVoid(env, "waitForConnection", [&] {
    zunjavaCell& cell = zunjavaCellOf(env, self);
    zunjavaCall x(cell, "waitForConnection");
    x->awaitConnection();
    cell.installSerializer();
  });
}

JNIEXPORT jint JNICALL NATIVE(getPort)(JNIEnv* env, jobject self) {
  return zunjavaGuard<jint>(env, "getPort", 0, [&] { return zunjavaCellOf(env, self).port("getPort"); });
}

JNIEXPORT void JNICALL NATIVE(closeConnection)(JNIEnv* env, jobject self) {
  zunjavaGuardVoid(env, "closeConnection", [&] { zunjavaCellOf(env, self).close(); });
}

// The Cleaner's action, run once the object is unreachable: no call can be
// inside then, and none can come.
JNIEXPORT void JNICALL NATIVE(release)(JNIEnv* env, jclass, jlong ptr) {
  zunjavaGuardVoid(env, "release", [&] { delete reinterpret_cast<zunjavaCell*>(ptr); });
}

// A setting in seconds: set by the cell inside a call, read from it
// without entering (see zunjavaCell).
// clang-format off
#define SECONDS_SETTING(Name, Setter, Getter)                                                         \
  JNIEXPORT void JNICALL NATIVE(set##Name)(JNIEnv * env, jobject self, jdouble seconds) {             \
    zunjavaGuardVoid(env, "set" #Name, [&] {                                                          \
      zunjavaCell& cell = zunjavaCellOf(env, self);                                                   \
      zunjavaCall x(cell, "set" #Name);                                                               \
      cell.Setter(seconds);                                                                           \
    });                                                                                               \
  }                                                                                                   \
  JNIEXPORT jdouble JNICALL NATIVE(get##Name)(JNIEnv * env, jobject self) {                           \
    return zunjavaGuard<jdouble>(env, "get" #Name, 0, [&] { return zunjavaCellOf(env, self).Getter("get" #Name); }); \
  }
// clang-format on
SECONDS_SETTING(ReceiveTimeout, setRecvTimeout, recvTimeoutSeconds)
SECONDS_SETTING(ReceiveSpin, setRecvSpin, recvSpinSeconds)
#undef SECONDS_SETTING

JNIEXPORT void JNICALL NATIVE(releaseHandle)(JNIEnv* env, jobject self, jlong handle) {
  zunjavaGuardVoid(env, "releaseHandle", [&] {
    zunjavaCall x(zunjavaCellOf(env, self), "releaseHandle");
    zunjavaReleaseGlobalRef(env, handle, "releaseHandle");
  });
}

JNIEXPORT jlong JNICALL NATIVE(obtainProxyPtr)(JNIEnv* env, jobject self, jobject obj, jint n) {
  return zunjavaGuard<jlong>(env, "obtainProxyPtr", 0, [&] {
    zunjavaCall x(zunjavaCellOf(env, self), "obtainProxyPtr");
    // The reference first: if it cannot be made, nothing of the message goes.
    int64_t ref = zunjavaIssueGlobalRef(env, obj);
    zunjavaCheck(env);
    try {
      x->sendObtainProxyRef();
      x->sendInt(n);
      x->sendHandle(static_cast<zunrpcHandle>(ref));
      x->sendFlush();
    } catch (xthrowable*) {
      // The peer never saw the handle, so nothing will give it back: the
      // reference goes now, or it would keep the object for good.
      if (ref != 0) zunjavaReleaseGlobalRef(env, ref, "obtainProxyPtr");
      throw;
    }
    // Once the message went, the peer may hold the handle: it stays.
    return static_cast<jlong>(x->recvHandle());
  });
}

// ---- plain values ----

// clang-format off
#define SEND_KIND(name, kind)                                                               \
  JNIEXPORT void JNICALL NATIVE(name)(JNIEnv * env, jobject self) {                         \
    zunjavaGuardVoid(env, #name, [&] {                                                      \
      zunrpcTcpPaths::sendKind(*zunjavaCall(zunjavaCellOf(env, self), #name), kind, #name); \
    });                                                                                     \
  }
// clang-format on
SEND_KIND(sendCall, MessageKind::Call)
SEND_KIND(sendReturn, MessageKind::Return)
SEND_KIND(sendException, MessageKind::Exception)
SEND_KIND(sendNativeCall, MessageKind::NativeCall)
SEND_KIND(sendObtainProxyRef, MessageKind::ObtainProxyRef)
SEND_KIND(sendRemoveProxyRef, MessageKind::RemoveProxyRef)
SEND_KIND(sendShutdown, MessageKind::Shutdown)
#undef SEND_KIND

JNIEXPORT void JNICALL NATIVE(sendFlush)(JNIEnv* env, jobject self) {
  zunjavaGuardVoid(env, "sendFlush", [&] { zunjavaCall(zunjavaCellOf(env, self), "sendFlush")->sendFlush(); });
}

// clang-format off
#define VALUE_NATIVES(Name, J)                                                                       \
  JNIEXPORT void JNICALL NATIVE(send##Name)(JNIEnv * env, jobject self, J v) {                       \
    using V = zunrpc##Name##Value;                                                                   \
    zunjavaGuardVoid(env, V::kSend, [&] {                                                            \
      zunrpcTcpPaths::send<V>(*zunjavaCall(zunjavaCellOf(env, self), V::kSend), static_cast<V::Type>(v)); \
    });                                                                                              \
  }                                                                                                  \
  JNIEXPORT J JNICALL NATIVE(recv##Name)(JNIEnv * env, jobject self) {                               \
    using V = zunrpc##Name##Value;                                                                   \
    return zunjavaGuard<J>(env, V::kRecv, J(), [&] {                                                 \
      return ToJni<J>(zunrpcTcpPaths::recv<V>(*zunjavaCall(zunjavaCellOf(env, self), V::kRecv)));    \
    });                                                                                              \
  }
// clang-format on
ZUNJAVA_VALUES(VALUE_NATIVES)
#undef VALUE_NATIVES

// Null sends the empty string, as the nil xstring does.
JNIEXPORT void JNICALL NATIVE(sendString)(JNIEnv* env, jobject self, jstring s) {
  zunjavaGuardVoid(env, "sendString", [&] {
    SendJavaString(env, self, s, "sendString", &zunrpcTcpXport::sendStringUnits, &zunrpcTcpXport::sendString);
  });
}

JNIEXPORT void JNICALL NATIVE(sendClientObject)(JNIEnv* env, jobject self, jobject obj) {
  zunjavaGuardVoid(env, "sendClientObject", [&] {
    zunjavaCall x(zunjavaCellOf(env, self), "sendClientObject");
    int64_t ref = zunjavaIssueGlobalRef(env, obj);
    zunjavaCheck(env);
    try {
      zunrpcTcpPaths::send<zunrpcHandleValue>(*x, static_cast<zunrpcHandle>(ref));
    } catch (xthrowable*) {
      // Refused before anything was put (a server with no peer yet): the
      // peer never saw the handle, so nothing would ever give it back.
      if (ref != 0) zunjavaReleaseGlobalRef(env, ref, "sendClientObject");
      throw;
    }
  });
}

JNIEXPORT jbyte JNICALL NATIVE(recvMessage)(JNIEnv* env, jobject self) {
  return zunjavaGuard<jbyte>(env, "recvMessage", 0, [&] {
    zunjavaCall x(zunjavaCellOf(env, self), "recvMessage");
    // Whatever was written goes to the peer before this side waits for it.
    x->sendFlush();
    return static_cast<jbyte>(x->recvMessage());
  });
}

JNIEXPORT jstring JNICALL NATIVE(recvString)(JNIEnv* env, jobject self) {
  return zunjavaGuard<jstring>(env, "recvString", nullptr, [&] {
    zunjavaCall x(zunjavaCellOf(env, self), "recvString");
    jstring s = nullptr;
    // A string whose Java object cannot be made (out of memory: ToJava
    // raises) stays on the wire, for the next receive: the transport takes
    // it only once ToJava has returned. So does recvOptString's, and its flag.
    zunrpcTcpPaths::recvStringBytes(*x, [&](const char* bytes, size_t n) { s = ToJava(env, bytes, n); });
    return s;
  });
}

JNIEXPORT jobject JNICALL NATIVE(recvClientObject)(JNIEnv* env, jobject self) {
  return zunjavaGuard<jobject>(env, "recvClientObject", nullptr, [&] {
    zunjavaCall x(zunjavaCellOf(env, self), "recvClientObject");
    return zunjavaResolveGlobalRef(env, static_cast<int64_t>(zunrpcTcpPaths::recv<zunrpcHandleValue>(*x)));
  });
}

// ---- optional values ----

// clang-format off
#define OPTIONAL_NATIVES(Name, ...)                                                  \
  JNIEXPORT void JNICALL NATIVE(sendOpt##Name)(JNIEnv * env, jobject self, jobject box) { \
    using V = zunrpc##Name##Value;                                                        \
    zunjavaGuardVoid(env, V::kSendOpt, [&] {                                              \
      auto v = Unboxed<V>(env, box);                                                      \
      zunrpcTcpPaths::sendOpt<V>(*zunjavaCall(zunjavaCellOf(env, self), V::kSendOpt), v); \
    });                                                                                   \
  }                                                                                       \
  JNIEXPORT jobject JNICALL NATIVE(recvOpt##Name)(JNIEnv * env, jobject self) {           \
    using V = zunrpc##Name##Value;                                                        \
    return zunjavaGuard<jobject>(env, V::kRecvOpt, nullptr, [&] {                         \
      ValueField(env, Box<V::Type>::type);                                                \
      return ReceiveBoxed<V>(env, *zunjavaCall(zunjavaCellOf(env, self), V::kRecvOpt));   \
    });                                                                                   \
  }
// clang-format on
ZUNJAVA_OPTIONAL_VALUES(OPTIONAL_NATIVES)
#undef OPTIONAL_NATIVES

JNIEXPORT void JNICALL NATIVE(sendOptString)(JNIEnv* env, jobject self, jstring s) {
  zunjavaGuardVoid(env, "sendOptString", [&] {
    SendJavaString(env, self, s, "sendOptString", &zunrpcTcpXport::sendOptStringUnits, &zunrpcTcpXport::sendOptString);
  });
}

JNIEXPORT jstring JNICALL NATIVE(recvOptString)(JNIEnv* env, jobject self) {
  return zunjavaGuard<jstring>(env, "recvOptString", nullptr, [&]() -> jstring {
    zunjavaCall x(zunjavaCellOf(env, self), "recvOptString");
    jstring s = nullptr;
    zunrpcTcpPaths::recvOptStringBytes(*x, [&](const char* bytes, size_t n) { s = ToJava(env, bytes, n); });
    return s;
  });
}

// ---- the library ----

// The version this library was built as; the classes compare it with their
// own as soon as they have loaded it.
JNIEXPORT jstring JNICALL NATIVE(libraryVersion)(JNIEnv* env, jclass) {
  return zunjavaGuard<jstring>(env, "libraryVersion", nullptr, [&] {
    jstring v = env->NewStringUTF(ZUNJAVA_VERSION);
    zunjavaCheck(env);
    return v;
  });
}

// ---- javaTransport ----

JNIEXPORT jlong JNICALL Java_com_orv_zunjava_javaTransport_objectToGlobalRef(JNIEnv* env, jclass, jobject obj) {
  return zunjavaGuard<jlong>(env, "sendClientObject", 0, [&] {
    int64_t ref = zunjavaIssueGlobalRef(env, obj);
    zunjavaCheck(env);
    return static_cast<jlong>(ref);
  });
}

JNIEXPORT jobject JNICALL Java_com_orv_zunjava_javaTransport_globalRefToObject(JNIEnv* env, jclass, jlong value) {
  return zunjavaGuard<jobject>(env, "recvClientObject", nullptr, [&] { return zunjavaResolveGlobalRef(env, value); });
}

JNIEXPORT void JNICALL Java_com_orv_zunjava_javaTransport_releaseGlobalRef(JNIEnv* env, jclass, jlong value) {
  zunjavaGuardVoid(env, "releaseHandle", [&] { zunjavaReleaseGlobalRef(env, value, "releaseHandle"); });
}

}  // extern "C"
