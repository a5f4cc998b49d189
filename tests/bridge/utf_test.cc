// Received bytes are made valid modified UTF-8 before they reach
// NewStringUTF, which would garble anything else.
#include <gtest/gtest.h>

#include <string>

#include "zunjavautf.h"

namespace {

struct Case {
  const char* label;
  std::string in;
  bool valid;
  std::string out;  // the repaired text, when not valid
};

TEST(ModifiedUtf8, KeepsValidTextAndRepairsTheRest) {
  const Case cases[] = {
      {"empty", "", true, ""},
      {"ascii", "hello", true, ""},
      {"two-byte", "caf\xC3\xA9", true, ""},
      {"three-byte", "\xE2\x82\xAC", true, ""},
      {"U+0000 as C0 80", std::string("a\xC0\x80" "b"), true, ""},
      {"surrogate pair (modified form of U+1F600)", "\xED\xA0\xBD\xED\xB8\x80", true, ""},
      {"lone surrogate", "\xED\xA0\xBD", true, ""},
      {"4-byte U+1F600 becomes a surrogate pair", "x\xF0\x9F\x98\x80y", false,
       "x\xED\xA0\xBD\xED\xB8\x80y"},
      {"4-byte U+10FFFF", "\xF4\x8F\xBF\xBF", false, "\xED\xAF\xBF\xED\xBF\xBF"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"stray continuation byte keeps what follows", "a\x80" "bc", false, "a\xEF\xBF\xBD" "bc"},
      {"stray byte FF", "\xFF", false, "\xEF\xBF\xBD"},
      {"truncated two-byte at the end", "ab\xC3", false, "ab\xEF\xBF\xBD"},
      {"truncated three-byte", "\xE2\x82", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong two-byte", "\xC1\xBF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong three-byte", "\xE0\x80\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"C0 not followed by 80", "\xC0\x41", false, "\xEF\xBF\xBD" "A"},
      {"raw zero byte becomes U+0000", std::string("a\0b", 3), false, "a\xC0\x80" "b"},
      {"valid prefix kept before a bad byte", "\xC3\xA9\xFE\xC3\xA9", false, "\xC3\xA9\xEF\xBF\xBD\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out = "untouched";
    bool valid = zunjavaRepairModifiedUtf8(c.in.data(), c.in.size(), out);
    EXPECT_EQ(valid, c.valid);
    if (c.valid) {
      EXPECT_EQ(out, "untouched");
    } else {
      EXPECT_EQ(out, c.out);
      std::string again;
      EXPECT_TRUE(zunjavaRepairModifiedUtf8(out.data(), out.size(), again)) << "repair must give valid text";
    }
  }
}

}  // namespace
