/*
 * Feeds text into an in-memory stream and reads doubles back through the ASCII serializer,
 * checking what counts as a number, where a read stops and what a failure leaves behind. Each test
 * opens a fresh stream before writing to it, then reads and looks at the failure state.
 */
#include "gvtmemstream.h"

#include <gtest/gtest.h>

namespace {

static_assert(gvtStreamBase::kFailBit == 2, "the fail bit's value is part of the interface");

TEST(GvtMemStream, ReadsOneRealOrFailsWithoutStoring) {
  // Preset before each read and equal to no good row's value, so a failed read that stored
  // something would show.
  constexpr double kUntouched = -123.25;
  struct Case {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"2.5", true, 2.5},         {"0", true, 0.0},           {"-1", true, -1.0},         {"+4", true, 4.0},
      {"  7", true, 7.0},         {"\t\n7", true, 7.0},       {"3e2x", true, 300.0},      {"-2.5E-1", true, -0.25},
      {".5", true, 0.5},          {"1e", true, 1.0},          {"", false, kUntouched},    {"   ", false, kUntouched},
      {"abc", false, kUntouched}, {"nan", false, kUntouched}, {"inf", false, kUntouched}, {"-inf", false, kUntouched},
      {"-", false, kUntouched},   {".", false, kUntouched},   {"e5", false, kUntouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    gvtMemStream s;
    s.Open(gvtGetAsciiSerializer());
    s << c.text;
    double v = kUntouched;
    s >> v;
    EXPECT_EQ(s.Failed(), !c.ok);
    EXPECT_EQ(s.State(), c.ok ? 0 : gvtStreamBase::kFailBit);
    EXPECT_EQ(v, c.value);
  }
}

TEST(GvtMemStream, TextAfterANumberIsLeftForTheNextRead) {
  gvtMemStream s;
  s.Open(gvtGetAsciiSerializer());
  s << "1.5 -2";
  // Joined to the text before it, this makes -2e1, so the second read gives -20; the third meets x
  // and leaves 99 alone.
  s << "e1 x";
  double a = 0, b = 0, c = 99;
  s >> a >> b;
  EXPECT_FALSE(s.Failed());
  EXPECT_EQ(a, 1.5);
  EXPECT_EQ(b, -20.0);
  s >> c;
  EXPECT_TRUE(s.Failed());
  EXPECT_EQ(c, 99);
}

TEST(GvtMemStream, WithoutSerializerReadsFail) {
  gvtMemStream s;
  s.Open(nullptr);
  s << "2.5";
  double v = 1;
  s >> v;
  EXPECT_TRUE(s.Failed());
  EXPECT_EQ(v, 1);
}

}  // namespace
