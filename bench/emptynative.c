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
