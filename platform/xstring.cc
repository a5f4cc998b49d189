/*
 * Builds, compares and prints strings whose nil state is a flag beside an empty text.
 */
#include "xstring.h"

#include <cstring>
#include <ostream>

xstring::xstring(const char* text) {
  // kNil is address 1, so it must be caught before the text is read.
  if (text == kNil) {
    nil_ = true;
  } else if (text != nullptr) {
    text_ = text;
  }
}

xstring::xstring(const char* first, const char* second) {
  size_t a = first ? std::strlen(first) : 0;
  size_t b = second ? std::strlen(second) : 0;
  text_.reserve(a + b);
  text_.append(first ? first : "", a);
  text_.append(second ? second : "", b);
}

bool xstring::operator==(const char* text) const {
  if (text == kNil) return nil_;
  // A null pointer equals no string, not even the empty one it would construct.
  if (nil_ || text == nullptr) return false;
  return std::strcmp(text_.c_str(), text) == 0;
}

std::ostream& operator<<(std::ostream& os, const xstring& s) {
  return os.write(s.CastToCString(), static_cast<std::streamsize>(s.Length()));
}
