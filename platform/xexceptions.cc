/*
 * Builds a failure's message once, at construction, and keeps label and detail beside it, taking
 * null for either as empty.
 */
#include "xexceptions.h"

#include <string>

namespace {

xstring Message(const char* label, const char* detail) {
  std::string m(label ? label : "");
  if (detail && *detail) m.append(": ").append(detail);
  return xstring(std::move(m));
}

}  // namespace

xportXFailure::xportXFailure(const char* label, const char* detail)
    : xthrowable(Message(label, detail)), label_(label), detail_(detail ? detail : "") {}
