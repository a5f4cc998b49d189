#include "zunjavaguard.h"

#include "zuntcpxport.h"

namespace {

// The phrases of the transport's deadline loops and of TLS, which name the
// phase that failed better than the method that called it: a receive that
// meets the server's alert after a TLS 1.3 handshake says "TLS handshake".
bool IsDeadlinePhrase(const xstring& label) {
  return label == zunrpcTcpXport::kConnectLabel || label == zunrpcTcpXport::kAcceptLabel ||
         label == zunrpcTcpXport::kMessageWaitLabel || label == zunrpcTcpXport::kTlsHandshakeLabel ||
         label == zunrpcTcpXport::kTlsSettingsLabel || label == zunrpcTcpXport::kTlsLabel;
}

// A new Java byte array holding the n bytes at p; null with a Java
// exception pending when it cannot be made.
jbyteArray NewBytes(JNIEnv* env, const char* p, size_t n) {
  auto len = static_cast<jsize>(n);
  jbyteArray bytes = env->NewByteArray(len);
  if (bytes == nullptr) return nullptr;
  env->SetByteArrayRegion(bytes, 0, len, reinterpret_cast<const jbyte*>(p));
  return env->ExceptionCheck() ? nullptr : bytes;
}

}  // namespace

ThrowableRef::ThrowableRef(xthrowable* p) : ptr(p) {
  if (p != nullptr) {
    xrcuniattach(p);
    counted = p->isRefCountable();
  }
}

void ThrowableRef::drop() {
  if (counted) xrcunirelease(ptr);
  ptr = nullptr;
  counted = false;
}

xstring javaLabel(const xportXFailure& f, const char* method) {
  return method == nullptr || IsDeadlinePhrase(f.label()) ? f.label() : xstring(method);
}

xstring exceptionText(ThrowableRef r) {
  if (r.get() == nullptr) return xstring("Unknown C++ exception occurred");
  xstring name = r.get()->getZunTypeName();
  xstring text("C++ exception occurred: ", name.CastToCString());
  r.drop();
  return text;
}

void reportException(JNIEnv* env, ThrowableRef r, const char* label) {
  // What the report needs of the object, taken before r goes.
  const auto* failure = dynamic_cast<const xportXFailure*>(r.get());
  const bool hasContext = failure != nullptr;
  xstring contextLabel, contextDetail;
  if (hasContext) {
    contextLabel = javaLabel(*failure, label);
    contextDetail = failure->detail();
  }
  xstring text = exceptionText(r);
  r.drop();
  if (env->ExceptionCheck()) return;
  jclass cls = env->FindClass("com/orv/zunjava/NativeTransport");
  if (cls == nullptr) return;
  jmethodID abortMsg = env->GetStaticMethodID(cls, "abortMsg", "([B)V");
  if (abortMsg == nullptr) return;
  if (hasContext) {
    jmethodID context = env->GetStaticMethodID(cls, "failureContext", "([B[B)V");
    if (context == nullptr) return;
    jbyteArray l = NewBytes(env, contextLabel.CastToCString(), contextLabel.Length());
    if (l == nullptr) return;
    jbyteArray d = NewBytes(env, contextDetail.CastToCString(), contextDetail.Length());
    if (d == nullptr) return;
    env->CallStaticVoidMethod(cls, context, l, d);
    if (env->ExceptionCheck()) return;
  }
  jbyteArray bytes = NewBytes(env, text.CastToCString(), text.GetMBSize() - 1);
  if (bytes == nullptr) return;
  env->CallStaticVoidMethod(cls, abortMsg, bytes);
}
