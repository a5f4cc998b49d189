// Received bytes are made valid modified UTF-8 before they reach
// NewStringUTF, which would garble anything else.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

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
      {"U+0000 as C0 80",
       std::string("a\xC0\x80"
                   "b"),
       true, ""},
      {"surrogate pair (modified form of U+1F600)", "\xED\xA0\xBD\xED\xB8\x80", true, ""},
      {"lone surrogate", "\xED\xA0\xBD", true, ""},
      {"4-byte U+1F600 becomes a surrogate pair", "x\xF0\x9F\x98\x80y", false, "x\xED\xA0\xBD\xED\xB8\x80y"},
      {"4-byte U+10FFFF", "\xF4\x8F\xBF\xBF", false, "\xED\xAF\xBF\xED\xBF\xBF"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"stray continuation byte keeps what follows",
       "a\x80"
       "bc",
       false,
       "a\xEF\xBF\xBD"
       "bc"},
      {"stray byte FF", "\xFF", false, "\xEF\xBF\xBD"},
      {"truncated two-byte at the end", "ab\xC3", false, "ab\xEF\xBF\xBD"},
      {"truncated three-byte", "\xE2\x82", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong two-byte", "\xC1\xBF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong three-byte", "\xE0\x80\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"C0 not followed by 80", "\xC0\x41", false,
       "\xEF\xBF\xBD"
       "A"},
      {"raw zero byte becomes U+0000", std::string("a\0b", 3), false,
       "a\xC0\x80"
       "b"},
      {"valid prefix kept before a bad byte", "\xC3\xA9\xFE\xC3\xA9", false, "\xC3\xA9\xEF\xBF\xBD\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out = "untouched";
    bool valid = zunjavaRepairModifiedUtf8(c.in.data(), c.in.size(), out);
    EXPECT_EQ(valid, c.valid);
    EXPECT_EQ(zunjavaKindOf(c.in.data(), c.in.size()) != zunjavaTextKind::Invalid, c.valid);
    if (c.valid) {
      EXPECT_EQ(out, "untouched");
    } else {
      EXPECT_EQ(out, c.out);
      std::string again;
      EXPECT_TRUE(zunjavaRepairModifiedUtf8(out.data(), out.size(), again)) << "repair must give valid text";
    }
  }
}

// The kind of ASCII text with one other sequence put in at every place, in
// texts of every length up to a few blocks: a block test that looked at too
// few bytes, or past the text, shows here.
TEST(ModifiedUtf8, KindOfTextIsFoundAtEveryPlace) {
  const std::pair<std::string, zunjavaTextKind> inserts[] = {
      {std::string(1, '\0'), zunjavaTextKind::Invalid},
      {"\x80", zunjavaTextKind::Invalid},
      {"\xFF", zunjavaTextKind::Invalid},
      {"\xC3\xA9", zunjavaTextKind::ModifiedUtf8},
      {"\xC0\x80", zunjavaTextKind::ModifiedUtf8},
      {"\xE2\x82\xAC", zunjavaTextKind::ModifiedUtf8},
      {"\x7F", zunjavaTextKind::Ascii},
  };
  for (size_t len = 0; len <= 40; ++len) {
    const std::string ascii(len, 'a');
    EXPECT_EQ(zunjavaKindOf(ascii.data(), len), zunjavaTextKind::Ascii) << len;
    for (size_t at = 0; at <= len; ++at) {
      for (const auto& [insert, kind] : inserts) {
        std::string text = ascii;
        text.insert(at, insert);
        SCOPED_TRACE("length " + std::to_string(text.size()) + ", at " + std::to_string(at));
        EXPECT_EQ(zunjavaKindOf(text.data(), text.size()), kind);
        // Only the text itself counts: a bad byte just after it does not.
        std::string after = text + '\x80';
        EXPECT_EQ(zunjavaKindOf(after.data(), text.size()), kind);
      }
    }
  }
}

// A socket path from Java: standard UTF-8, as the file system gets it; a
// unit that has none is refused, by its index.
TEST(PathUtf8, StandardUtf8OrTheFirstUnitWithout) {
  const struct {
    const char* label;
    std::vector<uint16_t> units;
    bool valid;
    std::string utf8;  // when valid
    size_t bad;        // else the first unit without
  } cases[] = {
      {"empty", {}, true, "", 0},
      {"ascii", {'/', 't', 'm', 'p'}, true, "/tmp", 0},
      {"two-byte", {0xE9}, true, "\xC3\xA9", 0},
      {"three-byte, the last before surrogates", {0x20AC, 0xD7FF}, true, "\xE2\x82\xAC\xED\x9F\xBF", 0},
      {"three-byte, the first after them", {0xE000, 0xFFFF}, true, "\xEE\x80\x80\xEF\xBF\xBF", 0},
      {"surrogate pair as one 4-byte sequence", {'x', 0xD83D, 0xDE00, 'y'}, true, "x\xF0\x9F\x98\x80y", 0},
      {"the last code point", {0xDBFF, 0xDFFF}, true, "\xF4\x8F\xBF\xBF", 0},
      {"U+0000", {'a', 0, 'b'}, false, "", 1},
      {"lone high surrogate at the end", {'a', 'b', 0xD83D}, false, "", 2},
      {"high surrogate before a non-surrogate", {0xD83D, 'a'}, false, "", 0},
      {"lone low surrogate", {'a', 0xDE00}, false, "", 1},
      {"two high surrogates", {0xD83D, 0xD83D, 0xDE00}, false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out = "stale";
    size_t bad = 99;
    EXPECT_EQ(zunjavaUtf8OfUnits(c.units.data(), c.units.size(), out, bad), c.valid);
    if (c.valid) {
      EXPECT_EQ(out, c.utf8);
    } else {
      EXPECT_EQ(bad, c.bad);
    }
  }
}

}  // namespace
