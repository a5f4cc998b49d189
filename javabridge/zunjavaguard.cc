#include "zunjavaguard.h"

ThrowableRef::ThrowableRef(xthrowable* p) : ptr_(p) {
  if (p != nullptr) {
    xrcuniattach(p);
    counted_ = p->isRefCountable();
  }
}

void ThrowableRef::drop() {
  if (counted_) xrcunirelease(ptr_);
  ptr_ = nullptr;
  counted_ = false;
}

xstring exceptionText(ThrowableRef r) {
  if (r.get() == nullptr) return xstring("Unknown C++ exception occurred");
  xstring name = r.get()->getZunTypeName();
  xstring text("C++ exception occurred: ", name.CastToCString());
  r.drop();
  return text;
}

void reportException(JNIEnv* env, ThrowableRef r) {
  xstring text = exceptionText(r);
  r.drop();
  auto n = static_cast<jsize>(text.GetMBSize() - 1);
  if (env->ExceptionCheck()) return;
  jclass cls = env->FindClass("com/orv/zunjava/NativeTransport");
  if (cls == nullptr) return;
  jmethodID abortMsg = env->GetStaticMethodID(cls, "abortMsg", "([B)V");
  if (abortMsg == nullptr) return;
  jbyteArray bytes = env->NewByteArray(n);
  if (bytes == nullptr) return;
  env->SetByteArrayRegion(bytes, 0, n, reinterpret_cast<const jbyte*>(text.CastToCString()));
  if (env->ExceptionCheck()) return;
  env->CallStaticVoidMethod(cls, abortMsg, bytes);
}
