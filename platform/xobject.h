#pragma once

#include <atomic>

#include "xstring.h"

// Base of the runtime's objects. A reference-counted object starts with one
// reference, its creator's; xrcunirelease of the last one deletes it. An
// object made without counting (on the stack, static) is never deleted by
// the counting functions.
class xobject {
 public:
  xobject(const xobject&) = delete;
  xobject& operator=(const xobject&) = delete;
  virtual ~xobject() = default;

  // The class name as written in the code, for example "xportXTimeout".
  virtual xstring getZunTypeName() const { return "xobject"; }
  bool isRefCountable() const { return refCountable_; }
  // For diagnostics and tests; meaningless for an object that is not counted.
  int refCount() const { return refs_.load(std::memory_order_relaxed); }

 protected:
  explicit xobject(bool refCountable = true) : refCountable_(refCountable) {}

 private:
  friend void xrcuniattach(xobject* obj);
  friend void xrcunirelease(xobject* obj);

  std::atomic<int> refs_{1};
  const bool refCountable_;
};

// Takes one reference. REQUIRES: obj is not null.
void xrcuniattach(xobject* obj);
// Gives one reference back and deletes the object when it was the last.
// A null pointer and an object that is not counted are left alone.
void xrcunirelease(xobject* obj);

// Root of the runtime's exceptions. They are thrown and caught as
// xthrowable*, and a thrown pointer carries one reference, which the catcher
// gives back with xrcunirelease (xcaught does it for C++ callers).
class xthrowable : public virtual xobject {
 public:
  xstring getZunTypeName() const override { return "xthrowable"; }
  // What happened, for people: the operation, then the cause.
  const xstring& message() const { return message_; }

 protected:
  explicit xthrowable(xstring message) : message_(std::move(message)) {}

 private:
  xstring message_;
};

// Holds a caught xthrowable* and gives its reference back when it goes:
//   catch (xthrowable* e) { xcaught c(e); log(c->message()); }
class xcaught {
 public:
  explicit xcaught(xthrowable* e) : e_(e) {}
  xcaught(const xcaught&) = delete;
  xcaught& operator=(const xcaught&) = delete;
  ~xcaught() { xrcunirelease(e_); }
  xthrowable* operator->() const { return e_; }
  xthrowable* get() const { return e_; }

 private:
  xthrowable* e_;
};
