#pragma once

// What the wire carries for a Java string's UTF-16 units, written out a unit
// at a time for tests and fuzzers to compare with (independent of the
// encoder under test): modified UTF-8, as Java's GetStringUTFChars gives it,
// each unit on its own (a surrogate as three bytes, U+0000 as C0 80).

#include <cstdint>
#include <string>
#include <vector>

namespace zuntest {

inline std::string modifiedUtf8(const std::vector<uint16_t>& units) {
  std::string s;
  for (unsigned u : units) {
    if (u >= 1 && u <= 0x7f) {
      s += static_cast<char>(u);
    } else if (u <= 0x7ff) {
      s += static_cast<char>(0xc0 | u >> 6);
      s += static_cast<char>(0x80 | (u & 0x3f));
    } else {
      s += static_cast<char>(0xe0 | u >> 12);
      s += static_cast<char>(0x80 | (u >> 6 & 0x3f));
      s += static_cast<char>(0x80 | (u & 0x3f));
    }
  }
  return s;
}

}  // namespace zuntest
