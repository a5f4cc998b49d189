/*
 * Wraps std::getenv, keeping an unset variable distinct from an empty one.
 */
#include "gvtenv.h"

#include <cstdlib>

const char* Getenv(const char* name) { return std::getenv(name); }

bool gvtGetEnv(const char* name, gvtZString& value) {
  const char* text = std::getenv(name);
  if (text == nullptr) return false;
  value = text;
  return true;
}
