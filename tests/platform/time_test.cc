#include "gvttime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

constexpr int32_t kInf = gvtTimeval::kInfiniteSeconds;

std::string Show(gvtTimeval t) { return "{" + std::to_string(t.tv_sec) + ", " + std::to_string(t.tv_usec) + "}"; }

// Field by field: operator== treats every infinite value alike, which would
// hide a wrong microseconds field.
void ExpectFields(gvtTimeval got, int32_t sec, int32_t usec) {
  EXPECT_EQ(got.tv_sec, sec) << Show(got);
  EXPECT_EQ(got.tv_usec, usec) << Show(got);
}

TEST(GvtTimeval, FromDoubleBoundaries) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* label;
    double seconds;
    int32_t sec, usec;
  } cases[] = {
      {"1e126", 1e126, kInf, 0},
      {"+infinity", inf, kInf, 0},
      {"2147483647", 2147483647.0, kInf, 0},
      {"2147483646.5", 2147483646.5, 2147483646, 500000},
      {"2.5", 2.5, 2, 500000},
      {"1", 1.0, 1, 0},
      {"0", 0.0, 0, 0},
      {"-0", -0.0, 0, 0},
      {"-1", -1.0, 0, 0},
      {"-0.5", -0.5, 0, 0},
      {"-infinity", -inf, 0, 0},
      {"-1e126", -1e126, 0, 0},
      {"NaN", nan, 0, 0},
      {"0.4 us rounds down", 0.0000004, 0, 0},
      {"0.6 us rounds up", 0.0000006, 0, 1},
      {"1.0000004", 1.0000004, 1, 0},
      {"rounding carries into seconds", 0.9999996, 1, 0},
      {"rounding carries into infinite", 2147483646.9999999, kInf, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ExpectFields(gvtTimeval::FromDouble(c.seconds), c.sec, c.usec);
  }
}

TEST(GvtTimeval, ArithmeticSaturatesAndNeverGoesNegative) {
  const gvtTimeval big{2000000000, 999999};
  struct Case {
    const char* label;
    gvtTimeval got;
    int32_t sec, usec;
  } cases[] = {
      {"finite + finite", gvtTimeval{1, 600000} + gvtTimeval{2, 700000}, 4, 300000},
      {"large + large saturates", big + big, kInf, 0},
      {"one microsecond short of infinite + 1 us", gvtTimeval{kInf - 1, 999999} + gvtTimeval{0, 1}, kInf, 0},
      {"infinite + finite", gvtTimeval::Infinite() + gvtTimeval{1, 0}, kInf, 0},
      {"finite + infinite", gvtTimeval{1, 0} + gvtTimeval::Infinite(), kInf, 0},
      {"infinite + infinite", gvtTimeval::Infinite() + gvtTimeval::Infinite(), kInf, 0},
      {"larger - smaller", gvtTimeval{3, 100000} - gvtTimeval{1, 200000}, 1, 900000},
      {"smaller - larger", gvtTimeval{1, 0} - gvtTimeval{2, 0}, 0, 0},
      {"equal - equal", gvtTimeval{5, 5} - gvtTimeval{5, 5}, 0, 0},
      {"infinite - finite", gvtTimeval::Infinite() - big, kInf, 0},
      {"finite - infinite", big - gvtTimeval::Infinite(), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ExpectFields(c.got, c.sec, c.usec);
  }
}

TEST(GvtTimeval, Ordering) {
  const gvtTimeval inf = gvtTimeval::Infinite();
  const gvtTimeval huge{kInf - 1, 999999};
  struct Case {
    const char* label;
    gvtTimeval a, b;
    bool greater;
  } cases[] = {
      {"infinite > finite", inf, huge, true},
      {"finite > infinite", huge, inf, false},
      {"infinite > infinite", inf, inf, false},
      {"infinite with microseconds > infinite", {kInf, 999999}, inf, false},
      {"equal values", {3, 5}, {3, 5}, false},
      {"microseconds decide", {3, 6}, {3, 5}, true},
      {"seconds decide", {4, 0}, {3, 999999}, true},
      {"smaller", {3, 999999}, {4, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.a > c.b, c.greater);
    EXPECT_EQ(c.b < c.a, c.greater);
  }
}

TEST(GvtTimeval, NormalizeCarriesAndSaturates) {
  struct Case {
    const char* label;
    gvtTimeval in;
    int32_t sec, usec;
  } cases[] = {
      {"already normal", {7, 123456}, 7, 123456},
      {"one negative microsecond", {1, -1}, 0, 999999},
      {"several negative seconds' worth", {3, -2000001}, 0, 999999},
      {"exactly one second of microseconds", {0, 1000000}, 1, 0},
      {"2.5 s of microseconds", {0, 2500000}, 2, 500000},
      {"carry reaches infinite", {kInf - 1, 1000000}, kInf, 0},
      {"infinite drops its microseconds", {kInf, 999999}, kInf, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    gvtTimeval t = c.in;
    ExpectFields(t.Normalize(), c.sec, c.usec);
  }
}

TEST(GvtTimeval, InfiniteSecondsIgnoreMicroseconds) {
  for (int32_t usec : {0, 1, 999999, -5, 5000000}) {
    SCOPED_TRACE(usec);
    const gvtTimeval t{kInf, usec};
    EXPECT_TRUE(t.IsInfinite());
    EXPECT_TRUE(t == gvtTimeval::Infinite());
    EXPECT_EQ(t.ToPollMillis(), -1);
    EXPECT_FALSE(t > gvtTimeval::Infinite());
    EXPECT_TRUE((t > gvtTimeval{kInf - 1, 999999}));
    ExpectFields(t + gvtTimeval{0, 1}, kInf, 0);
  }
}

TEST(GvtTimeval, ToPollMillisRoundsUp) {
  struct Case {
    const char* label;
    gvtTimeval t;
    int ms;
  } cases[] = {
      {"zero", {0, 0}, 0},
      {"1 us", {0, 1}, 1},
      {"1000 us", {0, 1000}, 1},
      {"1001 us", {0, 1001}, 2},
      {"1.5 s", {1, 500000}, 1500},
      {"negative", {-1, 0}, 0},
      {"largest finite clamps to int", {kInf - 1, 999999}, std::numeric_limits<int>::max()},
      {"infinite", gvtTimeval::Infinite(), -1},
      {"Millis(250)", gvtTimeval::Millis(250), 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.t.ToPollMillis(), c.ms);
  }
}

TEST(GvtTimeval, GetTimeOfDayNeverGoesBack) {
  gvtTimeval prev = gvtTimeval::GetTimeOfDay();
  for (int i = 0; i < 10000; ++i) {
    const gvtTimeval now = gvtTimeval::GetTimeOfDay();
    ASSERT_GE(now.tv_usec, 0);
    ASSERT_LT(now.tv_usec, 1000000);
    ASSERT_FALSE(prev > now) << Show(prev) << " then " << Show(now);
    prev = now;
  }
  // A sleep shows up as time gone by.
  const gvtTimeval before = gvtTimeval::GetTimeOfDay();
  gvtSleep(gvtTimeval::Millis(2));
  EXPECT_FALSE(gvtTimeval::Millis(2) > gvtTimeval::GetTimeOfDay() - before);
}

}  // namespace
