/* The natives of com.orv.zunjava.bench.EmptyNative: the floor a JNI call of
 * the transport library is measured against. Nothing here may do more than
 * its name says, or the floor is no longer one. */

#include <jni.h>

JNIEXPORT void JNICALL Java_com_orv_zunjava_bench_EmptyNative_staticEmpty(JNIEnv* env, jclass cls) {
  (void)env;
  (void)cls;
}

JNIEXPORT void JNICALL Java_com_orv_zunjava_bench_EmptyNative_instanceEmpty(JNIEnv* env, jobject self) {
  (void)env;
  (void)self;
}

/* The `ptr` field of the object, read the way the transport natives find
 * their transport: GetLongField with a field ID looked up once. */
static jfieldID gPtrField;

JNIEXPORT jlong JNICALL Java_com_orv_zunjava_bench_EmptyNative_readPtr(JNIEnv* env, jobject self) {
  if (gPtrField == NULL) {
    jclass cls = (*env)->GetObjectClass(env, self);
    gPtrField = (*env)->GetFieldID(env, cls, "ptr", "J");
    if (gPtrField == NULL) return 0; /* NoSuchFieldError is pending */
  }
  return (*env)->GetLongField(env, self, gPtrField);
}

/* ---- probes: single JNI services the transport natives use, each alone,
 * for JavaBench's -Dzunbench.probes=true. IDs are looked up on first use;
 * the harness calls these from one thread. ---- */

static jmethodID gIntValue;
static jfieldID gIntegerValue;
static jclass gIntegerClass; /* a global reference, never deleted */
static jmethodID gIntegerCtor;

static jboolean LoadInteger(JNIEnv* env) {
  if (gIntegerClass != NULL) return JNI_TRUE;
  jclass local = (*env)->FindClass(env, "java/lang/Integer");
  if (local == NULL) return JNI_FALSE;
  gIntValue = (*env)->GetMethodID(env, local, "intValue", "()I");
  gIntegerValue = (*env)->GetFieldID(env, local, "value", "I");
  gIntegerCtor = (*env)->GetMethodID(env, local, "<init>", "(I)V");
  if (gIntValue == NULL || gIntegerValue == NULL || gIntegerCtor == NULL) return JNI_FALSE;
  gIntegerClass = (jclass)(*env)->NewGlobalRef(env, local);
  (*env)->DeleteLocalRef(env, local);
  return gIntegerClass != NULL;
}

/* Unboxing as sendOptInt does it: a call of Integer.intValue. */
JNIEXPORT jint JNICALL Java_com_orv_zunjava_bench_EmptyNative_unboxByCall(JNIEnv* env, jobject self, jobject box) {
  (void)self;
  if (!LoadInteger(env)) return 0;
  jint v = (*env)->CallIntMethod(env, box, gIntValue);
  if ((*env)->ExceptionCheck(env)) return 0;
  return v;
}

/* Unboxing by reading the Integer's value field. */
JNIEXPORT jint JNICALL Java_com_orv_zunjava_bench_EmptyNative_unboxByField(JNIEnv* env, jobject self, jobject box) {
  (void)self;
  if (!LoadInteger(env)) return 0;
  return (*env)->GetIntField(env, box, gIntegerValue);
}

/* Boxing as recvOptInt does it: NewObject with Integer(int). */
JNIEXPORT jobject JNICALL Java_com_orv_zunjava_bench_EmptyNative_boxByNewObject(JNIEnv* env, jobject self, jint v) {
  (void)self;
  if (!LoadInteger(env)) return NULL;
  return (*env)->NewObject(env, gIntegerClass, gIntegerCtor, v);
}

/* A string's bytes as sendString takes them: GetStringUTFChars, strlen,
 * ReleaseStringUTFChars. */
JNIEXPORT jint JNICALL Java_com_orv_zunjava_bench_EmptyNative_utfChars(JNIEnv* env, jobject self, jstring s) {
  (void)self;
  const char* chars = (*env)->GetStringUTFChars(env, s, NULL);
  if (chars == NULL) return 0;
  jint n = 0;
  while (chars[n] != '\0') n++;
  (*env)->ReleaseStringUTFChars(env, s, chars);
  return n;
}

/* The same bytes copied into the caller's stack, without an allocation. */
JNIEXPORT jint JNICALL Java_com_orv_zunjava_bench_EmptyNative_utfRegion(JNIEnv* env, jobject self, jstring s) {
  (void)self;
  char buf[256];
  jsize n = (*env)->GetStringUTFLength(env, s);
  if (n >= (jsize)sizeof buf) return -1;
  (*env)->GetStringUTFRegion(env, s, 0, (*env)->GetStringLength(env, s), buf);
  return buf[0] + n;
}

/* A 16-byte ASCII string made as recvString makes it. */
JNIEXPORT jstring JNICALL Java_com_orv_zunjava_bench_EmptyNative_newStringUtf(JNIEnv* env, jobject self) {
  (void)self;
  return (*env)->NewStringUTF(env, "abcdefghijklmnop");
}

/* Bytes the Java side encoded, copied into the caller's stack. */
JNIEXPORT jint JNICALL Java_com_orv_zunjava_bench_EmptyNative_bytesRegion(JNIEnv* env, jobject self, jbyteArray b) {
  (void)self;
  char buf[256];
  jsize n = (*env)->GetArrayLength(env, b);
  if (n >= (jsize)sizeof buf) return -1;
  (*env)->GetByteArrayRegion(env, b, 0, n, (jbyte*)buf);
  return buf[0] + n;
}

/* 16 received bytes handed to Java as a new byte array, for Java to decode. */
JNIEXPORT jbyteArray JNICALL Java_com_orv_zunjava_bench_EmptyNative_newBytes(JNIEnv* env, jobject self) {
  (void)self;
  static const char text[] = "abcdefghijklmnop";
  jbyteArray b = (*env)->NewByteArray(env, 16);
  if (b == NULL) return NULL;
  (*env)->SetByteArrayRegion(env, b, 0, 16, (const jbyte*)text);
  return b;
}
