/*
 * Checks the string, the reference-counted base object and the thrown failures built on it. An
 * object made counted starts with one reference, attach and release move the count, and the
 * release that reaches zero deletes it. Failures are thrown as pointers that carry one such
 * reference, so a handler owns it and hands it to xcaught, which releases it at the end of its
 * scope. Destruction is watched through flags that outlive the objects.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "xexceptions.h"
#include "xobject.h"
#include "xstring.h"

namespace {

TEST(XString, NilEmptyAndText) {
  const xstring nil = xstring::Nil();
  struct Case {
    const char* label;
    xstring s;
    bool isNil;
    const char* view;
  } cases[] = {
      {"Nil()", nil, true, ""},
      {"from kNil", xstring(xstring::kNil), true, ""},
      {"copy of nil", xstring(nil), true, ""},
      {"default", xstring(), false, ""},
      {"null pointer", xstring(static_cast<const char*>(nullptr)), false, ""},
      {"empty text", xstring(""), false, ""},
      {"text", xstring("abc"), false, "abc"},
      {"joined", xstring("ab", "cd"), false, "abcd"},
      {"joined with null", xstring("ab", static_cast<const char*>(nullptr)), false, "ab"},
      {"counted bytes", xstring("abcdef", 3), false, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.s.IsNil(), c.isNil);
    EXPECT_EQ(c.s == xstring::kNil, c.isNil);
    EXPECT_EQ(c.s != xstring::kNil, !c.isNil);
    // Nil still reads as empty text through the C string. GetMBSize counts the closing zero: abcd
    // gives length 4 and size 5, nil gives 0 and 1.
    EXPECT_STREQ(c.s.CastToCString(), c.view);
    EXPECT_EQ(c.s.Length(), std::strlen(c.view));
    EXPECT_EQ(c.s.GetMBSize(), std::strlen(c.view) + 1);
    // A text comparison never matches nil, not even with the empty text.
    EXPECT_EQ(c.s == c.view, !c.isNil);
    EXPECT_FALSE(c.s == static_cast<const char*>(nullptr));
    std::ostringstream os;
    os << c.s;
    EXPECT_EQ(os.str(), c.view);
  }
}

TEST(XString, NilDiffersFromEveryText) {
  EXPECT_TRUE(xstring::Nil() == xstring::Nil());
  EXPECT_FALSE(xstring::Nil() == xstring());
  EXPECT_FALSE(xstring() == xstring::Nil());
  EXPECT_TRUE(xstring("a") == xstring(std::string("a")));
  EXPECT_FALSE(xstring("a") == xstring("b"));
  xstring s("text");
  s = xstring::Nil();
  EXPECT_TRUE(s.IsNil());
}

// Sets a flag when destroyed, so a test can see exactly when that happens.
class Probe : public xobject {
 public:
  // The flag is borrowed and must outlive the object, since the destructor writes to it.
  Probe(bool* destroyed, bool counted) : xobject(counted), destroyed_(destroyed) {}
  ~Probe() override { *destroyed_ = true; }

 private:
  bool* destroyed_;
};

TEST(XObject, CountedObjectGoesAtLastRelease) {
  bool destroyed = false;
  Probe* p = new Probe(&destroyed, true);
  EXPECT_TRUE(p->isRefCountable());
  EXPECT_EQ(p->refCount(), 1);
  xrcuniattach(p);
  xrcuniattach(p);
  // One reference from construction and two from the attaches; two releases bring it back to 1 and
  // the next deletes p, which must not be touched after that.
  EXPECT_EQ(p->refCount(), 3);
  xrcunirelease(p);
  xrcunirelease(p);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(p->refCount(), 1);
  xrcunirelease(p);
  EXPECT_TRUE(destroyed);

  xrcunirelease(nullptr);
}

TEST(XObject, UncountedObjectIsNeverDeleted) {
  bool destroyed = false;
  {
    Probe p(&destroyed, false);
    EXPECT_FALSE(p.isRefCountable());
    xrcuniattach(&p);
    // Three releases against one attach would take a counted object past zero; here the object
    // lives on the stack, and deleting it would be an error.
    for (int i = 0; i < 3; ++i) xrcunirelease(&p);
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);  // by its own scope, once
}

TEST(XThrowable, ThrownTimeoutCarriesOneReference) {
  try {
    xportXTimeout::Throw("recvInt");
    FAIL() << "Throw returned";
  } catch (xthrowable* e) {
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->isRefCountable());
    EXPECT_EQ(e->refCount(), 1);
    EXPECT_EQ(e->getZunTypeName(), "xportXTimeout");
    EXPECT_EQ(e->message(), "recvInt");
    auto* t = dynamic_cast<xportXTimeout*>(e);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->label(), "recvInt");
    EXPECT_EQ(t->detail(), "");
    // Takes over the reference the throw handed out; without it the object would outlive the
    // handler.
    xcaught c(e);
    EXPECT_EQ(c.get(), e);
  }
}

// A failure that reports its destruction (the kinds themselves are final).
class TrackedFailure : public xportXFailure {
 public:
  explicit TrackedFailure(bool* destroyed) : xportXFailure("recvInt", nullptr), destroyed_(destroyed) {}
  ~TrackedFailure() override { *destroyed_ = true; }
  xstring getZunTypeName() const override { return "TrackedFailure"; }

 private:
  bool* destroyed_;
};

TEST(XThrowable, XcaughtGivesTheReferenceBack) {
  bool destroyed = false;
  try {
    throw static_cast<xthrowable*>(new TrackedFailure(&destroyed));
  } catch (xthrowable* e) {
    xrcuniattach(e);  // a second holder
    {
      // The count is 2 here. Leaving the block drops it to 1, so e can still be read below; the
      // second xcaught takes it to 0 and destroys the object.
      xcaught c(e);
      EXPECT_EQ(c->getZunTypeName(), "TrackedFailure");
    }
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(e->refCount(), 1);
    { xcaught c(e); }
    EXPECT_TRUE(destroyed);
  }
}

TEST(XThrowable, EveryTypeNamesItself) {
  using ThrowFn = void (*)(const char*, const char*);
  struct Case {
    const char* type;
    ThrowFn doThrow;
  } cases[] = {
      {"xportXTimeout", &xportXTimeout::Throw},           {"xportXConnectionClosed", &xportXConnectionClosed::Throw},
      {"xportXNotConnected", &xportXNotConnected::Throw}, {"xportXStringTooLong", &xportXStringTooLong::Throw},
      {"xportXListenFailed", &xportXListenFailed::Throw},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Null and empty detail both mean no cause: the message is then the label alone, with no colon
    // after it.
    for (const char* detail : {static_cast<const char*>(nullptr), "", "Connection refused"}) {
      SCOPED_TRACE(detail ? detail : "(null detail)");
      try {
        c.doThrow("connect to server", detail);
        FAIL() << "Throw returned";
      } catch (xthrowable* e) {
        // Made before the checks, so the reference is given back even when the assertion below
        // leaves the test early.
        xcaught caught(e);
        EXPECT_EQ(e->refCount(), 1);
        EXPECT_EQ(e->getZunTypeName(), c.type);
        const bool hasDetail = detail && *detail;
        EXPECT_EQ(e->message(), hasDetail ? "connect to server: Connection refused" : "connect to server");
        // Every kind has the one shape: its label and its cause apart.
        auto* f = dynamic_cast<xportXFailure*>(e);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->label(), "connect to server");
        EXPECT_EQ(f->detail(), hasDetail ? "Connection refused" : "");
      }
    }
  }
}

}  // namespace
