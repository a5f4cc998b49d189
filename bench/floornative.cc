// The natives of com.orv.zunjava.bench.FloorNative: the least a transport
// native can do for one value, the floor the table holds NativeTransport to.
//
// Each native finds its connection as a transport native does (GetLongField
// on `ptr`, the field ID looked up once; 0 throws), then copies the value
// into or out of a plain buffer in the wire's encoding. The output buffer
// goes to the socket when it holds 8 KiB or more, and on sendFlush; the
// input buffer is refilled when a value needs more than it holds, reading
// as much as the kernel has, up to an 8 KiB window that doubles for a value
// larger than it (as the transport's does). Nothing else happens per call:
// no trace, no failure state, no lock, no check of the text received but
// the search for a zero byte, which the library keeps as U+0000.
//
// The encodings are the wire's: integers big-endian, a real as the host's 8
// bytes, a string as a 16-bit big-endian byte count and its modified UTF-8,
// a handle as 8 bytes big-endian, an optional value as 01 for nil or 00 and
// the value, with each optional type's nil value (-128, -32768, INT_MIN,
// 1e126; 0x80 for a received boolean).
//
// Strings go straight between the JVM and the buffer. To send one, the
// floor takes the way the library takes: GetStringRegion, 2,048 chars at a
// time into a buffer that stays in the cache, each chunk encoded by the
// library's own encoder (zunrpcutf16.h), so that a string's figure sets the
// JNI crossing beside the floor's, not one encoder beside another. Probes
// measures the other ways: GetStringUTFRegion (Java 17 keeps Latin-1 text
// in bytes, and its UTF-8 region is a byte loop) and GetStringCritical
// (which makes a UTF-16 copy of such text on the C heap). To receive one,
// NewStringUTF reads the bytes where they lie, the byte after them set to 0
// for the call and put back after it, which Probes measures against
// decoding them into UTF-16 for NewString. The library keeps a zero byte of
// a received string as U+0000, so the floor does too: a memchr finds one,
// and only a string holding one is copied.
//
// An optional value is unboxed with Get<Type>Field on the box's `value`
// field. It is boxed into a new object for each value, as the library must
// (a received box is never shared): AllocObject and Set<Type>Field, which
// Probes sets beside NewObject and the constructor, a call into Java.

#include <endian.h>
#include <errno.h>
#include <jni.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "loopback.h"
#include "zunrpcutf16.h"

static_assert(sizeof(jchar) == sizeof(uint16_t), "a Java char is a UTF-16 unit");

// The name of FloorNative's native called name.
#define FLOOR(name) Java_com_orv_zunjava_bench_FloorNative_##name

enum {
  kOutFull = 8192,       /* the output buffer is sent once it holds this much */
  kInWindow = 8192,      /* how far a refill reads at first */
  kMaxString = 65535,    /* the most bytes a string's count can say */
  kInCapacity = 1 << 17, /* the window doubled up to a whole string, count included */
  kChunk = 2048,         /* chars taken from the JVM at a time */
};

typedef struct Floor {
  int fd;
  size_t outLen; /* out[0, outLen) waits to be sent */
  size_t inPos;  /* in[inPos, inEnd) is received and not yet taken */
  size_t inEnd;
  size_t inWindow; /* a refill reads into in[0, inWindow) */
  /* Room past kOutFull for any value, a whole string included, and for the
   * 0 GetStringUTFRegion writes after its bytes. */
  char out[kOutFull + 1 + 2 + kMaxString + 1];
  /* One byte past the window for the 0 NewStringUTF needs after a string. */
  char in[kInCapacity + 1];
  jchar chars[kChunk];            /* a chunk of a string's UTF-16, for the GetStringRegion way */
  jchar wide[kMaxString];         /* a received string's UTF-16, for the NewString way (Probes) */
  char zeros[2 * kMaxString + 1]; /* a received string holding zero bytes, each as C0 80 */
} Floor;

static jfieldID gPtr;
static jclass gIllegalState;
static jclass gBooleanClass, gByteClass, gShortClass, gIntegerClass, gDoubleClass;
static jfieldID gBooleanValue, gByteValue, gShortValue, gIntegerValue, gDoubleValue;
static jmethodID gIntegerCtor;

static jclass GlobalClass(JNIEnv* env, const char* name) {
  jclass local = env->FindClass(name);
  if (local == nullptr) return nullptr;
  jclass global = (jclass)env->NewGlobalRef(local);
  env->DeleteLocalRef(local);
  return global;
}

/* The class's IDs and the box classes, once, from FloorNative's static
 * initializer; an exception is pending when one is missing. */
extern "C" JNIEXPORT void JNICALL FLOOR(init)(JNIEnv* env, jclass cls) {
  gPtr = env->GetFieldID(cls, "ptr", "J");
  if (gPtr == nullptr) return;
  if ((gIllegalState = GlobalClass(env, "java/lang/IllegalStateException")) == nullptr) return;
  if ((gBooleanClass = GlobalClass(env, "java/lang/Boolean")) == nullptr) return;
  if ((gByteClass = GlobalClass(env, "java/lang/Byte")) == nullptr) return;
  if ((gShortClass = GlobalClass(env, "java/lang/Short")) == nullptr) return;
  if ((gIntegerClass = GlobalClass(env, "java/lang/Integer")) == nullptr) return;
  if ((gDoubleClass = GlobalClass(env, "java/lang/Double")) == nullptr) return;
  if ((gBooleanValue = env->GetFieldID(gBooleanClass, "value", "Z")) == nullptr) return;
  if ((gByteValue = env->GetFieldID(gByteClass, "value", "B")) == nullptr) return;
  if ((gShortValue = env->GetFieldID(gShortClass, "value", "S")) == nullptr) return;
  if ((gIntegerValue = env->GetFieldID(gIntegerClass, "value", "I")) == nullptr) return;
  if ((gDoubleValue = env->GetFieldID(gDoubleClass, "value", "D")) == nullptr) return;
  gIntegerCtor = env->GetMethodID(gIntegerClass, "<init>", "(I)V");
}

static void Fail(JNIEnv* env, const char* what) { env->ThrowNew(gIllegalState, what); }

/* A connection to 127.0.0.1:port with TCP_NODELAY, as the address FloorNative
 * keeps; or -errno. */
extern "C" JNIEXPORT jlong JNICALL FLOOR(open)(JNIEnv* env, jclass cls, jint port) {
  (void)env;
  (void)cls;
  Floor* f = (Floor*)malloc(sizeof(Floor));
  if (f == nullptr) return -ENOMEM;
  f->outLen = f->inPos = f->inEnd = 0;
  f->inWindow = kInWindow;
  f->fd = zbConnectLoopback(port);
  if (f->fd < 0) {
    int err = f->fd;
    free(f);
    return err;
  }
  return (jlong)(intptr_t)f;
}

extern "C" JNIEXPORT void JNICALL FLOOR(close0)(JNIEnv* env, jobject self) {
  Floor* f = (Floor*)(intptr_t)env->GetLongField(self, gPtr);
  if (f == nullptr) return;
  env->SetLongField(self, gPtr, 0);
  close(f->fd);
  free(f);
}

/* The connection of self; nullptr, with an exception pending, once closed. */
static inline Floor* Get(JNIEnv* env, jobject self) {
  Floor* f = (Floor*)(intptr_t)env->GetLongField(self, gPtr);
  if (__builtin_expect(f == nullptr, 0)) Fail(env, "floor native: closed");
  return f;
}

/* ---- the output side ---- */

static __attribute__((noinline)) void SendOut(JNIEnv* env, Floor* f) {
  const char* p = f->out;
  size_t n = f->outLen;
  f->outLen = 0;
  while (n > 0) {
    ssize_t k = send(f->fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      Fail(env, "floor native: send failed");
      return;
    }
    p += k;
    n -= (size_t)k;
  }
}

/* After a value is written: the buffer goes when it holds kOutFull. */
static inline void Written(JNIEnv* env, Floor* f, size_t n) {
  f->outLen += n;
  if (__builtin_expect(f->outLen >= kOutFull, 0)) SendOut(env, f);
}

/* An unsigned integer in the wire's byte order from the host's, or back:
 * the same swap. */
static inline uint16_t Swapped(uint16_t v) { return htobe16(v); }
static inline uint32_t Swapped(uint32_t v) { return htobe32(v); }
static inline uint64_t Swapped(uint64_t v) { return htobe64(v); }

/* The value at p in the host's bytes; an unsigned integer at p in the
 * wire's. */
template <class T>
static inline T GetHost(const char* p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

template <class U>
static inline U GetBig(const char* p) {
  return Swapped(GetHost<U>(p));
}

template <class U>
static inline void PutBig(char* p, U v) {
  v = Swapped(v);
  memcpy(p, &v, sizeof v);
}

/* A string's count and bytes at p, three ways: their count, or -1 (too long:
 * an exception pending). A null string is the empty one. */
static inline long PutStringUtf(JNIEnv* env, jstring s, char* p) {
  if (s == nullptr) {
    PutBig<uint16_t>(p, 0);
    return 2;
  }
  jsize n = env->GetStringUTFLength(s);
  if (n > kMaxString) {
    Fail(env, "floor native: string too long");
    return -1;
  }
  PutBig<uint16_t>(p, (uint16_t)n);
  env->GetStringUTFRegion(s, 0, env->GetStringLength(s), p + 2);
  return 2 + n;
}

static inline long PutStringChars(JNIEnv* env, Floor* f, jstring s, char* p) {
  jsize len = s == nullptr ? 0 : env->GetStringLength(s);
  if (len > kMaxString) {
    Fail(env, "floor native: string too long");
    return -1;
  }
  /* A chunk at a time, so that the chars stay in the cache between the copy
   * and the encoding. */
  size_t n = 0;
  for (jsize start = 0; start < len; start += kChunk) {
    jsize m = len - start < kChunk ? len - start : kChunk;
    env->GetStringRegion(s, start, m, f->chars);
    size_t k = zunrpcEncodeUnits(f->chars, (size_t)m, p + 2 + n, kMaxString - n);
    if (k == kUnitsDoNotFit) {
      Fail(env, "floor native: string too long");
      return -1;
    }
    n += k;
  }
  PutBig<uint16_t>(p, (uint16_t)n);
  return (long)(2 + n);
}

static inline long PutStringCritical(JNIEnv* env, jstring s, char* p) {
  jsize len = s == nullptr ? 0 : env->GetStringLength(s);
  if (len > kMaxString) {
    Fail(env, "floor native: string too long");
    return -1;
  }
  size_t n = 0;
  if (len > 0) {
    const jchar* chars = env->GetStringCritical(s, nullptr);
    if (chars == nullptr) return -1;
    n = zunrpcEncodeUnits(chars, (size_t)len, p + 2, kMaxString);
    env->ReleaseStringCritical(s, chars);
  }
  if (n == kUnitsDoNotFit) {
    Fail(env, "floor native: string too long");
    return -1;
  }
  PutBig<uint16_t>(p, (uint16_t)n);
  return (long)(2 + n);
}

/* The way sendString takes: the library's (see the top). */
#define PUT_STRING(env, f, s, p) PutStringChars(env, f, s, p)

// clang-format off
#define SEND(name, jtype, size, put)                                                                 \
  extern "C" JNIEXPORT void JNICALL FLOOR(name)(JNIEnv* env, jobject self,                           \
                                                                       jtype v) {                    \
    Floor* f = Get(env, self);                                                                       \
    if (f == nullptr) return;                                                                        \
    char* p = f->out + f->outLen;                                                                    \
    put;                                                                                             \
    Written(env, f, size);                                                                           \
  }
// clang-format on

SEND(sendBool, jboolean, 1, *p = v ? 1 : 0)
SEND(sendByte, jbyte, 1, *p = (char)v)
SEND(sendShort, jshort, 2, PutBig<uint16_t>(p, (uint16_t)v))
SEND(sendInt, jint, 4, PutBig<uint32_t>(p, (uint32_t)v))
SEND(sendLong, jlong, 8, PutBig<uint64_t>(p, (uint64_t)v))
SEND(sendReal, jdouble, 8, memcpy(p, &v, 8))
SEND(sendHandle, jlong, 8, PutBig<uint64_t>(p, (uint64_t)v))

static inline void SendString(JNIEnv* env, jobject self, jstring s, int way) {
  Floor* f = Get(env, self);
  if (f == nullptr) return;
  char* p = f->out + f->outLen;
  long n = way == 0 ? PutStringUtf(env, s, p) : way == 1 ? PutStringChars(env, f, s, p) : PutStringCritical(env, s, p);
  if (n >= 0) Written(env, f, (size_t)n);
}

extern "C" JNIEXPORT void JNICALL FLOOR(sendString)(JNIEnv* env, jobject self, jstring s) {
  Floor* f = Get(env, self);
  if (f == nullptr) return;
  long n = PUT_STRING(env, f, s, f->out + f->outLen);
  if (n >= 0) Written(env, f, (size_t)n);
}

/* The three ways, for Probes. */
extern "C" JNIEXPORT void JNICALL FLOOR(sendStringByUtfRegion)(JNIEnv* env, jobject self, jstring s) {
  SendString(env, self, s, 0);
}

extern "C" JNIEXPORT void JNICALL FLOOR(sendStringByRegion)(JNIEnv* env, jobject self, jstring s) {
  SendString(env, self, s, 1);
}

extern "C" JNIEXPORT void JNICALL FLOOR(sendStringByCritical)(JNIEnv* env, jobject self, jstring s) {
  SendString(env, self, s, 2);
}

/* An optional value: 01 for null or the type's nil value, else 00 and the
 * value read from the box's field. */
// clang-format off
#define SEND_OPT(name, GetField, field, ctype, nil, size, put)                                       \
  extern "C" JNIEXPORT void JNICALL FLOOR(name)(JNIEnv* env, jobject self,                           \
                                                                       jobject box) {                \
    Floor* f = Get(env, self);                                                                       \
    if (f == nullptr) return;                                                                        \
    char* p = f->out + f->outLen;                                                                    \
    if (box == nullptr) {                                                                            \
      *p = 1;                                                                                        \
      Written(env, f, 1);                                                                            \
      return;                                                                                        \
    }                                                                                                \
    ctype v = env->GetField(box, field);                                                             \
    if (nil) {                                                                                       \
      *p = 1;                                                                                        \
      Written(env, f, 1);                                                                            \
      return;                                                                                        \
    }                                                                                                \
    p[0] = 0;                                                                                        \
    put;                                                                                             \
    Written(env, f, 1 + size);                                                                       \
  }
// clang-format on

SEND_OPT(sendOptBool, GetBooleanField, gBooleanValue, jboolean, 0, 1, p[1] = v ? 1 : 0)
SEND_OPT(sendOptByte, GetByteField, gByteValue, jbyte, v == -128, 1, p[1] = (char)v)
SEND_OPT(sendOptShort, GetShortField, gShortValue, jshort, v == -32768, 2, PutBig<uint16_t>(p + 1, (uint16_t)v))
SEND_OPT(sendOptInt, GetIntField, gIntegerValue, jint, v == INT32_MIN, 4, PutBig<uint32_t>(p + 1, (uint32_t)v))
SEND_OPT(sendOptReal, GetDoubleField, gDoubleValue, jdouble, v == 1e126, 8, memcpy(p + 1, &v, 8))

extern "C" JNIEXPORT void JNICALL FLOOR(sendOptString)(JNIEnv* env, jobject self, jstring s) {
  Floor* f = Get(env, self);
  if (f == nullptr) return;
  char* p = f->out + f->outLen;
  if (s == nullptr) {
    *p = 1;
    Written(env, f, 1);
    return;
  }
  long n = PUT_STRING(env, f, s, p + 1);
  if (n < 0) return; /* too long: not even the flag */
  *p = 0;
  Written(env, f, 1 + (size_t)n);
}

extern "C" JNIEXPORT void JNICALL FLOOR(sendFlush)(JNIEnv* env, jobject self) {
  Floor* f = Get(env, self);
  if (f == nullptr || f->outLen == 0) return;
  SendOut(env, f);
}

/* ---- the input side ---- */

/* Blocks until n bytes are buffered; answers where they start and takes
 * them, or nullptr with an exception pending. */
static __attribute__((noinline)) char* Refill(JNIEnv* env, Floor* f, size_t n) {
  while (f->inWindow < n) f->inWindow *= 2;
  size_t have = f->inEnd - f->inPos;
  /* Everything taken: start again at the front, for a whole window. */
  if (have == 0 || f->inPos + n > f->inWindow) {
    memmove(f->in, f->in + f->inPos, have);
    f->inPos = 0;
    f->inEnd = have;
  }
  while (f->inEnd - f->inPos < n) {
    ssize_t k = recv(f->fd, f->in + f->inEnd, f->inWindow - f->inEnd, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      Fail(env, k == 0 ? "floor native: connection closed" : "floor native: recv failed");
      return nullptr;
    }
    f->inEnd += (size_t)k;
  }
  char* p = f->in + f->inPos;
  f->inPos += n;
  return p;
}

static inline char* Take(JNIEnv* env, Floor* f, size_t n) {
  if (__builtin_expect(f->inEnd - f->inPos >= n, 1)) {
    char* p = f->in + f->inPos;
    f->inPos += n;
    return p;
  }
  return Refill(env, f, n);
}

// clang-format off
#define RECV(name, jtype, size, get)                                                                 \
  extern "C" JNIEXPORT jtype JNICALL FLOOR(name)(JNIEnv* env, jobject self) {                        \
    Floor* f = Get(env, self);                                                                       \
    if (f == nullptr) return 0;                                                                      \
    const char* p = Take(env, f, size);                                                              \
    if (p == nullptr) return 0;                                                                      \
    return get;                                                                                      \
  }
// clang-format on

RECV(recvBool, jboolean, 1, *p != 0)
RECV(recvByte, jbyte, 1, (jbyte)*p)
RECV(recvShort, jshort, 2, (jshort)GetBig<uint16_t>(p))
RECV(recvInt, jint, 4, (jint)GetBig<uint32_t>(p))
RECV(recvLong, jlong, 8, (jlong)GetBig<uint64_t>(p))
RECV(recvReal, jdouble, 8, GetHost<double>(p))
RECV(recvHandle, jlong, 8, (jlong)GetBig<uint64_t>(p))

/* A string's n bytes at p, holding a zero byte: each zero as C0 80 (U+0000,
 * which the library must keep), the rest as they came. */
static __attribute__((noinline)) jstring NewStringKeepingZeros(JNIEnv* env, Floor* f, const char* p, size_t n) {
  char* q = f->zeros;
  for (size_t i = 0; i < n; i++) {
    if (p[i] == 0) {
      *q++ = (char)0xc0;
      *q++ = (char)0x80;
    } else {
      *q++ = p[i];
    }
  }
  *q = 0;
  return env->NewStringUTF(f->zeros);
}

/* The count, then the bytes handed to NewStringUTF where they lie; the
 * library keeps a zero byte as U+0000, so one memchr looks for one first. */
static inline jstring TakeString(JNIEnv* env, Floor* f) {
  const char* c = Take(env, f, 2);
  if (c == nullptr) return nullptr;
  size_t n = GetBig<uint16_t>(c);
  char* p = Take(env, f, n);
  if (p == nullptr) return nullptr;
  if (__builtin_expect(memchr(p, 0, n) != nullptr, 0)) return NewStringKeepingZeros(env, f, p, n);
  char after = p[n];
  p[n] = 0;
  jstring s = env->NewStringUTF(p);
  p[n] = after;
  return s;
}

extern "C" JNIEXPORT jstring JNICALL FLOOR(recvString)(JNIEnv* env, jobject self) {
  Floor* f = Get(env, self);
  return f == nullptr ? nullptr : TakeString(env, f);
}

/* An optional value: null for a nonzero flag or the type's nil value, else a
 * new box (AllocObject and the field set: see the top). */
// clang-format off
#define RECV_OPT(name, ctype, cls, Set, field, size, get, nil)                                       \
  extern "C" JNIEXPORT jobject JNICALL FLOOR(name)(JNIEnv* env, jobject self) {                      \
    Floor* f = Get(env, self);                                                                       \
    if (f == nullptr) return nullptr;                                                                \
    const char* p = Take(env, f, 1);                                                                 \
    if (p == nullptr || *p != 0) return nullptr;                                                     \
    p = Take(env, f, size);                                                                          \
    if (p == nullptr) return nullptr;                                                                \
    ctype v = get;                                                                                   \
    if (nil) return nullptr;                                                                         \
    jobject box = env->AllocObject(cls);                                                             \
    if (box != nullptr) env->Set(box, field, v);                                                     \
    return box;                                                                                      \
  }
// clang-format on

RECV_OPT(recvOptBool, jboolean, gBooleanClass, SetBooleanField, gBooleanValue, 1, *p != 0, (unsigned char)*p == 0x80)
RECV_OPT(recvOptByte, jbyte, gByteClass, SetByteField, gByteValue, 1, (jbyte)*p, v == -128)
RECV_OPT(recvOptShort, jshort, gShortClass, SetShortField, gShortValue, 2, (jshort)GetBig<uint16_t>(p), v == -32768)
RECV_OPT(recvOptInt, jint, gIntegerClass, SetIntField, gIntegerValue, 4, (jint)GetBig<uint32_t>(p), v == INT32_MIN)
RECV_OPT(recvOptReal, jdouble, gDoubleClass, SetDoubleField, gDoubleValue, 8, GetHost<double>(p), v == 1e126)

extern "C" JNIEXPORT jstring JNICALL FLOOR(recvOptString)(JNIEnv* env, jobject self) {
  Floor* f = Get(env, self);
  if (f == nullptr) return nullptr;
  const char* p = Take(env, f, 1);
  if (p == nullptr || *p != 0) return nullptr;
  return TakeString(env, f);
}

/* The two boxes, for Probes: recvOptInt with each. TakeOptInt answers
 * false for nil, and once closed or failed (an exception pending). */
static inline bool TakeOptInt(JNIEnv* env, jobject self, jint* v) {
  Floor* f = Get(env, self);
  if (f == nullptr) return false;
  const char* p = Take(env, f, 1);
  if (p == nullptr || *p != 0) return false;
  if ((p = Take(env, f, 4)) == nullptr) return false;
  *v = (jint)GetBig<uint32_t>(p);
  return *v != INT32_MIN;
}

extern "C" JNIEXPORT jobject JNICALL FLOOR(recvOptIntByAlloc)(JNIEnv* env, jobject self) {
  jint v;
  if (!TakeOptInt(env, self, &v)) return nullptr;
  jobject box = env->AllocObject(gIntegerClass);
  if (box != nullptr) env->SetIntField(box, gIntegerValue, v);
  return box;
}

extern "C" JNIEXPORT jobject JNICALL FLOOR(recvOptIntByNewObject)(JNIEnv* env, jobject self) {
  jint v;
  return TakeOptInt(env, self, &v) ? env->NewObject(gIntegerClass, gIntegerCtor, v) : nullptr;
}

/* recvString through a decoder of modified UTF-8 into UTF-16 and NewString,
 * for Probes: the other way to make the string. The bytes are taken to be
 * valid (3-byte sequences at most, as modified UTF-8 has). */
extern "C" JNIEXPORT jstring JNICALL FLOOR(recvStringByNewString)(JNIEnv* env, jobject self) {
  Floor* f = Get(env, self);
  if (f == nullptr) return nullptr;
  const char* c = Take(env, f, 2);
  if (c == nullptr) return nullptr;
  size_t n = GetBig<uint16_t>(c);
  const unsigned char* p = (const unsigned char*)Take(env, f, n);
  if (p == nullptr) return nullptr;
  jchar* w = f->wide;
  size_t i = 0;
  jsize k = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16, k += 16) {
    __m128i b = _mm_loadu_si128((const __m128i*)(p + i));
    /* Bytes 1 to 0x7f: none with bit 7, none zero. */
    if (_mm_movemask_epi8(b) != 0 || _mm_movemask_epi8(_mm_cmpeq_epi8(b, zero)) != 0) break;
    _mm_storeu_si128((__m128i*)(w + k), _mm_unpacklo_epi8(b, zero));
    _mm_storeu_si128((__m128i*)(w + k + 8), _mm_unpackhi_epi8(b, zero));
  }
#endif
  while (i < n && p[i] != 0) {
    unsigned char b = p[i];
    if (b < 0x80) {
      w[k++] = b;
      i += 1;
    } else if (b < 0xe0 && i + 1 < n) {
      w[k++] = (jchar)((b & 0x1f) << 6 | (p[i + 1] & 0x3f));
      i += 2;
    } else if (i + 2 < n) {
      w[k++] = (jchar)((b & 0x0f) << 12 | (p[i + 1] & 0x3f) << 6 | (p[i + 2] & 0x3f));
      i += 3;
    } else {
      break;
    }
  }
  return env->NewString(w, k);
}
