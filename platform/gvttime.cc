#include "gvttime.h"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <limits>

namespace {

constexpr int64_t kMicros = 1000000;

// Builds a normalised value from a count of microseconds, saturating.
gvtTimeval FromMicros(int64_t us) {
  int64_t sec = us / kMicros;
  int64_t rem = us % kMicros;
  if (rem < 0) {
    rem += kMicros;
    sec -= 1;
  }
  if (sec >= gvtTimeval::kInfiniteSeconds) return gvtTimeval::Infinite();
  if (sec < std::numeric_limits<int32_t>::min()) return {std::numeric_limits<int32_t>::min(), 0};
  return {static_cast<int32_t>(sec), static_cast<int32_t>(rem)};
}

int64_t ToMicros(gvtTimeval t) { return int64_t{t.tv_sec} * kMicros + t.tv_usec; }

}  // namespace

gvtTimeval gvtTimeval::GetTimeOfDay() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return FromMicros(int64_t{ts.tv_sec} * kMicros + ts.tv_nsec / 1000);
}

gvtTimeval gvtTimeval::FromDouble(double seconds) {
  if (std::isnan(seconds) || seconds <= 0) return {0, 0};
  if (seconds >= kInfiniteSeconds) return Infinite();
  double whole = std::floor(seconds);
  int64_t us = static_cast<int64_t>(whole) * kMicros + std::llround((seconds - whole) * 1e6);
  return FromMicros(us);
}

gvtTimeval& gvtTimeval::Normalize() {
  if (IsInfinite()) {
    tv_usec = 0;
  } else {
    *this = FromMicros(ToMicros(*this));
  }
  return *this;
}

int gvtTimeval::ToPollMillis() const {
  if (IsInfinite()) return -1;
  int64_t us = ToMicros(*this);
  if (us <= 0) return 0;
  int64_t ms = (us + 999) / 1000;
  return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(ms);
}

gvtTimeval operator+(gvtTimeval a, gvtTimeval b) {
  if (a.IsInfinite() || b.IsInfinite()) return gvtTimeval::Infinite();
  return FromMicros(ToMicros(a) + ToMicros(b));
}

gvtTimeval operator-(gvtTimeval a, gvtTimeval b) {
  if (a.IsInfinite()) return gvtTimeval::Infinite();
  if (b.IsInfinite()) return {0, 0};
  int64_t us = ToMicros(a) - ToMicros(b);
  return us <= 0 ? gvtTimeval{0, 0} : FromMicros(us);
}

bool operator>(gvtTimeval a, gvtTimeval b) {
  if (a.IsInfinite()) return !b.IsInfinite();
  if (b.IsInfinite()) return false;
  return ToMicros(a) > ToMicros(b);
}

bool operator==(gvtTimeval a, gvtTimeval b) {
  if (a.IsInfinite() || b.IsInfinite()) return a.IsInfinite() == b.IsInfinite();
  return ToMicros(a) == ToMicros(b);
}

void gvtSleep(gvtTimeval span) {
  if (span.IsInfinite()) return;
  span.Normalize();
  if (span.tv_sec < 0) return;
  timespec req{span.tv_sec, static_cast<long>(span.tv_usec) * 1000};
  timespec rem;
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}
