#pragma once

// What a transport operation raised, as text a test can compare.

#include <string>

#include "xexceptions.h"

namespace zuntest {

// "TypeName(label)" of a raised failure; the label of anything that is not
// an xportXFailure is "?".
inline std::string describe(const xthrowable* e) {
  auto* f = dynamic_cast<const xportXFailure*>(e);
  return std::string(e->getZunTypeName().CastToCString()) + "(" + (f ? f->label().CastToCString() : "?") + ")";
}

// describe() of what f raised, or "" when it raised nothing.
template <class F>
std::string failureOf(F&& f) {
  try {
    f();
    return "";
  } catch (xthrowable* e) {
    xcaught c(e);
    return describe(c.get());
  }
}

// describe() of what f raised followed by ": " and its detail, or "" when
// it raised nothing.
template <class F>
std::string failureAndDetailOf(F&& f) {
  try {
    f();
    return "";
  } catch (xthrowable* e) {
    xcaught c(e);
    auto* failure = dynamic_cast<const xportXFailure*>(c.get());
    return describe(c.get()) + ": " + (failure ? failure->detail().CastToCString() : "");
  }
}

}  // namespace zuntest
