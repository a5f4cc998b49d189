#pragma once

#include <cstdint>

// A span of time, or an instant read from GetTimeOfDay: whole seconds and
// microseconds. A value whose seconds are kInfiniteSeconds means "no limit";
// its microseconds are then ignored.
//
// Instants count from an arbitrary fixed origin of a monotonic clock: they do
// not jump when the wall clock is set, and they are only good for measuring
// spans and deadlines within one process.
struct gvtTimeval {
  static constexpr int32_t kInfiniteSeconds = 2147483647;

  int32_t tv_sec = 0;
  int32_t tv_usec = 0;

  constexpr gvtTimeval() = default;
  constexpr gvtTimeval(int32_t sec, int32_t usec) : tv_sec(sec), tv_usec(usec) {}

  static constexpr gvtTimeval Infinite() { return {kInfiniteSeconds, 0}; }
  static constexpr gvtTimeval Millis(int32_t ms) { return {ms / 1000, (ms % 1000) * 1000}; }

  // Now, on the monotonic clock.
  static gvtTimeval GetTimeOfDay();

  // A span of `seconds`, fractions kept to the microsecond (rounded).
  // Anything at or beyond kInfiniteSeconds, +infinity and 1e126 give the
  // infinite span. Zero, negative values and NaN give the zero span: a
  // wait that was asked for no time, or for a time that is not a number,
  // waits for nothing rather than forever.
  static gvtTimeval FromDouble(double seconds);

  bool IsInfinite() const { return tv_sec == kInfiniteSeconds; }

  // Brings the microseconds into 0..999999, carrying whole seconds into
  // tv_sec; a result at or beyond kInfiniteSeconds saturates to infinite.
  gvtTimeval& Normalize();

  // Milliseconds for a poll-style wait: -1 for infinite, a finite span
  // rounded up (a wait of 1 us must not become a busy 0), clamped to int.
  // Negative spans give 0.
  int ToPollMillis() const;
};

// Sum; saturates at infinite instead of wrapping. Either side infinite gives
// infinite.
gvtTimeval operator+(gvtTimeval a, gvtTimeval b);

// Difference, never below zero; infinite minus a finite value is infinite.
gvtTimeval operator-(gvtTimeval a, gvtTimeval b);

// Strictly later (or longer). Infinite is later than every finite value and
// not later than itself.
bool operator>(gvtTimeval a, gvtTimeval b);
bool operator==(gvtTimeval a, gvtTimeval b);
inline bool operator<(gvtTimeval a, gvtTimeval b) { return b > a; }

// Sleeps for the span (EINTR does not shorten it). An infinite span is not
// allowed here.
void gvtSleep(gvtTimeval span);
