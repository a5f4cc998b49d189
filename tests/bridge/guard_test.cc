// The guard every native runs its work under, against a real JVM started in
// this process with -Xcheck:jni: what Java sees for each kind of failure,
// that a pending Java exception is never touched, and that a caught
// xthrowable's reference is given back.
#include <gtest/gtest.h>

#include <jni.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "xexceptions.h"
#include "zunjavaexceptions.h"
#include "zunjavaguard.h"

namespace {

// Everything the JVM prints, -Xcheck:jni's warnings included, comes here.
std::mutex jvmOutputLock;
std::string jvmOutput;

jint JNICALL captureJvmOutput(FILE* fp, const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char buf[4096];
  int n = std::vsnprintf(buf, sizeof buf, format, copy);
  va_end(copy);
  if (n > 0) {
    std::lock_guard<std::mutex> lock(jvmOutputLock);
    jvmOutput.append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
  }
  return std::vfprintf(fp, format, args);
}

std::string takeJvmOutput() {
  std::lock_guard<std::mutex> lock(jvmOutputLock);
  std::string out;
  out.swap(jvmOutput);
  return out;
}

JavaVM* jvm = nullptr;
JNIEnv* jenv = nullptr;

// One JVM per process: JNI_CreateJavaVM cannot be called a second time.
class JvmEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    std::string classPath = std::string("-Djava.class.path=") + ZUN_JAR;
    std::string libraryPath = std::string("-Djava.library.path=") + ZUN_LIBRARY_DIR;
    JavaVMOption options[] = {
        {const_cast<char*>(classPath.c_str()), nullptr},
        {const_cast<char*>(libraryPath.c_str()), nullptr},
        {const_cast<char*>("-Xcheck:jni"), nullptr},
        {const_cast<char*>("vfprintf"), reinterpret_cast<void*>(&captureJvmOutput)},
    };
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = sizeof options / sizeof options[0];
    args.options = options;
    args.ignoreUnrecognized = JNI_FALSE;
    void* env = nullptr;
    ASSERT_EQ(JNI_CreateJavaVM(&jvm, &env, &args), JNI_OK);
    jenv = static_cast<JNIEnv*>(env);
  }
  void TearDown() override {
    if (jvm != nullptr) jvm->DestroyJavaVM();
    jvm = nullptr;
    jenv = nullptr;
  }
};

testing::Environment* const jvmEnvironment = testing::AddGlobalTestEnvironment(new JvmEnvironment);

constexpr int kFailure = -7;
const char kTransportException[] = "com.orv.zunjava.TransportException";
const char kUnknown[] = "Unknown C++ exception occurred";

// An xthrowable of the test's own that tells when it is destroyed.
class Probe : public xthrowable {
 public:
  Probe(bool* destroyed, bool counted = true) : xobject(counted), xthrowable("probe"), destroyed_(destroyed) {}
  ~Probe() override { *destroyed_ = true; }
  xstring getZunTypeName() const override { return "Probe"; }

 private:
  bool* destroyed_;
};

// What one run of the guard left behind: its answer and the Java exception
// then pending, which is cleared.
struct Outcome {
  int result = 0;
  bool pending = false;
  bool isOriginal = false;  // the pending exception is the one given
  std::string className;
  std::string message;      // a TransportException's failure text, any other exception's message
  std::string fullMessage;  // getMessage()
};

std::string utf(JNIEnv* env, jstring s) {
  if (s == nullptr) return "<null>";
  const char* chars = env->GetStringUTFChars(s, nullptr);
  std::string out = chars ? chars : "<out of memory>";
  if (chars) env->ReleaseStringUTFChars(s, chars);
  return out;
}

class GuardTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(jenv, nullptr) << "no JVM";
    env = jenv;
    ASSERT_EQ(env->PushLocalFrame(64), JNI_OK);
  }
  void TearDown() override {
    if (env == nullptr) return;
    env->ExceptionClear();
    env->PopLocalFrame(nullptr);
    EXPECT_EQ(takeJvmOutput(), "") << "the JVM complained";
  }

  // A fresh Java exception, not yet thrown.
  jthrowable newOriginal() {
    jclass cls = env->FindClass("java/lang/IllegalStateException");
    EXPECT_NE(cls, nullptr);
    jmethodID init = env->GetMethodID(cls, "<init>", "(Ljava/lang/String;)V");
    auto t = static_cast<jthrowable>(env->NewObject(cls, init, env->NewStringUTF("original")));
    EXPECT_FALSE(env->ExceptionCheck());
    return t;
  }

  template <class Body>
  Outcome guard(Body&& body, jthrowable original = nullptr) {
    env->PushLocalFrame(16);
    Outcome o;
    o.result = zunjavaGuard(env, "theMethod", kFailure, body);
    jthrowable t = env->ExceptionOccurred();
    if (t != nullptr) {
      env->ExceptionClear();
      o.pending = true;
      o.isOriginal = original != nullptr && env->IsSameObject(t, original);
      jclass classClass = env->FindClass("java/lang/Class");
      jmethodID getName = env->GetMethodID(classClass, "getName", "()Ljava/lang/String;");
      auto name = static_cast<jstring>(env->CallObjectMethod(env->GetObjectClass(t), getName));
      EXPECT_FALSE(env->ExceptionCheck());
      o.className = utf(env, name);
      jclass throwable = env->FindClass("java/lang/Throwable");
      jmethodID getMessage = env->GetMethodID(throwable, "getMessage", "()Ljava/lang/String;");
      auto message = static_cast<jstring>(env->CallObjectMethod(t, getMessage));
      EXPECT_FALSE(env->ExceptionCheck());
      o.fullMessage = utf(env, message);
      o.message = o.fullMessage;
      jclass transportException = env->FindClass("com/orv/zunjava/TransportException");
      EXPECT_NE(transportException, nullptr);
      if (transportException != nullptr && env->IsInstanceOf(t, transportException)) {
        jmethodID getFailureText = env->GetMethodID(transportException, "getFailureText", "()Ljava/lang/String;");
        auto text = static_cast<jstring>(env->CallObjectMethod(t, getFailureText));
        EXPECT_FALSE(env->ExceptionCheck());
        o.message = utf(env, text);
      }
    }
    env->PopLocalFrame(nullptr);
    return o;
  }

  JNIEnv* env = nullptr;
};

TEST_F(GuardTest, ReportsWhatTheBodyRaisedAsTransportException) {
  struct Case {
    const char* label;
    void (*raise)();
    std::string message;
    // The subclass of its kind; a failure of no known kind is a plain TransportException.
    const char* className;
    // The text, then the label Java sees and the detail; a failure of no known kind has neither.
    std::string fullMessage;
  };
  const Case cases[] = {
      {"transport exception", [] { xportXTimeout::Throw("recvInt", "detail"); },
       "C++ exception occurred: xportXTimeout", "com.orv.zunjava.TransportTimeoutException",
       "C++ exception occurred: xportXTimeout (theMethod: detail)"},
      {"bridge exception", [] { zunjavaXNullArgument::Throw("connect", "host"); },
       "C++ exception occurred: zunjavaXNullArgument", "com.orv.zunjava.NullArgumentException",
       "C++ exception occurred: zunjavaXNullArgument (theMethod: host)"},
      {"null xthrowable*", [] { throw static_cast<xthrowable*>(nullptr); }, kUnknown, kTransportException, kUnknown},
      {"int", [] { throw 1; }, kUnknown, kTransportException, kUnknown},
      {"std::runtime_error", [] { throw std::runtime_error("detail"); }, kUnknown, kTransportException, kUnknown},
      {"std::bad_alloc", [] { throw std::bad_alloc(); }, kUnknown, kTransportException, kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Outcome o = guard([&]() -> int {
      c.raise();
      return 1;
    });
    EXPECT_EQ(o.result, kFailure);
    ASSERT_TRUE(o.pending);
    EXPECT_EQ(o.className, c.className);
    // Exactly the text: no detail, no terminating zero (which would arrive
    // as U+0000, C0 80 here).
    EXPECT_EQ(o.message, c.message);
    EXPECT_EQ(o.fullMessage, c.fullMessage);
  }
}

// A Java exception already pending is what Java must see; reporting over it
// would be a JNI call with an exception pending, which -Xcheck:jni reports.
TEST_F(GuardTest, LeavesAPendingJavaExceptionAlone) {
  struct Case {
    const char* label;
    void (*raise)(JNIEnv*);
  };
  const Case cases[] = {
      {"zunjavaCheck raises zunjavaJavaPending", [](JNIEnv* e) { zunjavaCheck(e); }},
      {"xthrowable", [](JNIEnv*) { xportXTimeout::Throw("recvInt", "detail"); }},
      {"null xthrowable*", [](JNIEnv*) { throw static_cast<xthrowable*>(nullptr); }},
      {"int", [](JNIEnv*) { throw 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    jthrowable original = newOriginal();
    ASSERT_NE(original, nullptr);
    Outcome o = guard(
        [&]() -> int {
          env->Throw(original);
          c.raise(env);
          return 1;
        },
        original);
    EXPECT_EQ(o.result, kFailure);
    ASSERT_TRUE(o.pending);
    EXPECT_TRUE(o.isOriginal) << o.className << ": " << o.message;
    EXPECT_EQ(takeJvmOutput(), "");
  }
}

TEST_F(GuardTest, GivesBackTheThrownReference) {
  struct Case {
    const char* label;
    bool counted;
    bool alsoHeld;     // the test holds a reference of its own
    bool javaPending;  // a Java exception is pending when the guard catches
  };
  const Case cases[] = {
      {"held by the throw alone", true, false, false},
      {"held by the test too", true, true, false},
      {"held by the throw alone, Java exception pending", true, false, true},
      {"not counted", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    bool destroyed = false;
    Probe uncounted(&destroyed, false);
    Probe* p = c.counted ? new Probe(&destroyed) : &uncounted;
    if (c.alsoHeld) xrcuniattach(p);
    const int thrownWith = p->refCount();
    jthrowable original = c.javaPending ? newOriginal() : nullptr;
    Outcome o = guard(
        [&]() -> int {
          if (original) env->Throw(original);
          throw static_cast<xthrowable*>(p);
        },
        original);
    EXPECT_EQ(o.result, kFailure);
    ASSERT_TRUE(o.pending);
    if (c.javaPending) {
      EXPECT_TRUE(o.isOriginal);
    } else {
      EXPECT_EQ(o.className, kTransportException);
      EXPECT_EQ(o.message, "C++ exception occurred: Probe");
    }
    EXPECT_EQ(destroyed, c.counted && !c.alsoHeld);
    if (c.alsoHeld && !destroyed) {
      EXPECT_EQ(p->refCount(), thrownWith - 1);
      xrcunirelease(p);
      EXPECT_TRUE(destroyed);
    }
  }
}

TEST(ThrowableRefTest, AttachesOnCopyAndDropsOnce) {
  bool destroyed = false;
  Probe* p = new Probe(&destroyed);
  {
    ThrowableRef a(p);
    EXPECT_EQ(p->refCount(), 2);
    ThrowableRef b(a);
    EXPECT_EQ(b.get(), p);
    EXPECT_EQ(p->refCount(), 3);
    b.drop();
    EXPECT_EQ(b.get(), nullptr);
    b.drop();
    EXPECT_EQ(p->refCount(), 2);
    EXPECT_EQ(exceptionText(a), "C++ exception occurred: Probe");
    EXPECT_EQ(p->refCount(), 2);
    ThrowableRef emptyCopy(b);
    EXPECT_EQ(emptyCopy.get(), nullptr);
    EXPECT_EQ(exceptionText(emptyCopy), kUnknown);
  }
  EXPECT_EQ(p->refCount(), 1);
  EXPECT_FALSE(destroyed);
  xrcunirelease(p);
  EXPECT_TRUE(destroyed);
}

// Java sees the name of the method it called, which says what it asked for
// (recvOptInt, not the recvInt inside it), unless the failure names the
// phase of a wait that ran out.
TEST(JavaLabelTest, TheMethodCalledUnlessAWaitIsNamed) {
  struct Case {
    const char* failureLabel;
    const char* method;
    const char* seen;
  };
  const Case cases[] = {
      {"recvInt", "recvOptInt", "recvOptInt"},
      {"recvHandle", "recvClientObject", "recvClientObject"},
      {"sendFlush", "recvMessage", "recvMessage"},
      {"handle", "recvClientObject", "recvClientObject"},
      {"recvInt", nullptr, "recvInt"},
      {"connect to server", "connect to server", "connect to server"},
      {"receiving a message", "recvMessage", "receiving a message"},
      {"server-side connection", "waitForConnection", "server-side connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.failureLabel) + " in " + (c.method ? c.method : "null"));
    try {
      xportXTimeout::Throw(c.failureLabel, "detail");
    } catch (xthrowable* e) {
      xcaught caught(e);
      EXPECT_EQ(javaLabel(*dynamic_cast<xportXFailure*>(e), c.method), c.seen);
    }
  }
}

TEST_F(GuardTest, PassesANormalResultThrough) {
  Outcome o = guard([&] {
    zunjavaCheck(env);
    return 42;
  });
  EXPECT_EQ(o.result, 42);
  EXPECT_FALSE(o.pending);

  int runs = 0;
  zunjavaGuardVoid(env, "theMethod", [&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(env->ExceptionCheck());
}

}  // namespace
