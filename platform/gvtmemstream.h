#pragma once

#include <sstream>

#include "gvtiorc.h"
#include "gvtserializer.h"
#include "gvtstreambase.h"

// The decimal-text serializer: numbers as text, as a person writes them.
// Reading a real accepts optional blanks, an optional sign, digits with an
// optional fraction and an optional exponent (1, -2.5, .5, 3e-2); anything
// else, "nan" and "inf" included, fails (having taken the characters it
// looked at). The text after the number is left for the next read, except
// an "e" (and its sign) with no digits after it, which is taken.
gvtIOSerializer* gvtGetAsciiSerializer();

// A typed stream over bytes in memory.
class gvtMemStream : public gvtStreamBase {
 public:
  // Opens an empty stream encoded by s (not owned).
  void Open(gvtIOSerializer* s) {
    buf_.str(std::string());
    Use(s);
    open_ = true;
    state_ = 0;
  }
  gvtIORC Close() {
    open_ = false;
    buf_.str(std::string());
    return IORC_OK;
  }

  // Appends raw text.
  gvtMemStream& operator<<(const char* text) {
    buf_.sputn(text, static_cast<std::streamsize>(std::char_traits<char>::length(text)));
    return *this;
  }
  // Reads one real; sets the fail bit (kFailBit) and stores nothing when the
  // serializer rejects what it finds.
  gvtMemStream& operator>>(double& v) {
    if (!serializer_ || serializer_->ReadReal(v, &buf_) != IORC_OK) state_ |= kFailBit;
    return *this;
  }

 private:
  std::stringbuf buf_;
};
