// trace_bench: the trace switch, off, against a build without trace calls.
//
//   trace_bench [TRACE-MODULE NOTRACE-MODULE]
//
// Loads the two builds of tracefigures.cc (see tracefigures.h) and measures
// each figure on both: a warm-up, then rounds of about kRoundMs per build,
// the builds taking batches turn about (which goes first alternating), so
// that both meet the same machine conditions to within a batch; a figure is
// the median of its rounds. Prints one CSV row per figure on standard
// output, in the columns of the bench table (see JavaBench), progress on
// standard error. Given one build twice (the second a copy of the module
// file), it shows the noise of the method itself.
//
// The measuring thread stays on one CPU and every peer thread on another:
// left to the scheduler, where a woken peer lands swings a loopback round
// trip by a third from one run to the next, far more than the difference
// sought here.

#include <alloca.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tracefigures.h"

namespace {

constexpr int kRounds = 21;
constexpr double kRoundMs = 30;
constexpr double kWarmupMs = 300;
// Ratios within this of 1 count as no measurable difference: the same build
// loaded twice measures within about 1% of itself on a quiet machine.
constexpr double kTolerance = 0.03;
// Where the stack lies against the transport's buffers (modulo 4 KiB) moves
// a few-nanosecond operation by some percent either way, in one build or
// the other: the size of the environment alone turns a 5% difference into
// -5%. Each round therefore moves the stack by this much more than the
// last, and the median is over placements instead of one of them.
constexpr size_t kStackStep = 64 * 13;

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

[[noreturn]] void die(const char* what, const char* why) {
  std::fprintf(stderr, "trace_bench: %s: %s\n", what, why);
  std::exit(1);
}

const zbApi* load(const char* path) {
  void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!module) die(path, dlerror());
  auto* api = static_cast<const zbApi*>(dlsym(module, "zbFigures"));
  if (!api) die(path, dlerror());
  return api;  // loaded for the life of the process
}

// Pins the calling thread to one allowed CPU and answers another for the
// peers (CPU 0 last: it takes most interrupts); -1 when there are not two.
int placeThreads() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
  std::vector<int> cpus;
  for (int c = 1; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  if (CPU_ISSET(0, &allowed)) cpus.push_back(0);
  if (cpus.size() < 2) return -1;
  cpu_set_t mine;
  CPU_ZERO(&mine);
  CPU_SET(cpus[0], &mine);
  pthread_setaffinity_np(pthread_self(), sizeof mine, &mine);
  return cpus[1];
}

// One figure on one build.
struct Side {
  explicit Side(const zbApi* a) : api(a) {}
  const zbApi* api;
  zbRig* rig = nullptr;
  long perRound = 1;  // batches
  std::vector<double> nsPerOp;

  double run(long batches) {
    double ns = 0;
    char error[256] = "";
    for (long i = 0; i < batches; ++i) {
      double t = api->batch(rig, error, sizeof error);
      if (t < 0) die(api->build, error);
      ns += t;
    }
    return ns;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void runRound(Side (&sides)[2], int r);

// One figure on the two builds: each side's ns per operation, round by round.
void measure(Side (&sides)[2]) {
  // Warm-up, the two turn about; it also tells how long a batch takes.
  long batches = 0;
  Clock::time_point start = Clock::now();
  while (msSince(start) < kWarmupMs || batches < 10) {
    for (Side& s : sides) s.run(1);
    ++batches;
  }
  double msPerBatch = msSince(start) / (2.0 * static_cast<double>(batches));
  for (Side& s : sides) s.perRound = std::max(1L, std::lround(kRoundMs / msPerBatch));
  for (int r = 0; r < kRounds; ++r) runRound(sides, r);
}

// One round, the stack of both builds' code moved by a distance of its own
// (see kStackStep).
void runRound(Side (&sides)[2], int r) {
  volatile char* pad = static_cast<char*>(alloca(1 + static_cast<size_t>(r) * kStackStep % 4096));
  pad[0] = 0;
  double ns[2] = {0, 0};
  for (long i = 0; i < sides[0].perRound || i < sides[1].perRound; ++i) {
    for (int k = 0; k < 2; ++k) {
      int which = static_cast<int>((i + k + r) % 2);
      if (i < sides[which].perRound) ns[which] += sides[which].run(1);
    }
  }
  for (int k = 0; k < 2; ++k) {
    Side& s = sides[k];
    s.nsPerOp.push_back(ns[k] / (static_cast<double>(s.perRound) * s.api->opsPerBatch(s.rig)));
  }
}

struct Figure {
  int id;
  const char* name;
  const char* unit;
  double nsPerUnit;
};

const Figure kFigures[] = {
    {kZbSendInt, "trace off: C++ sendInt (buffered)", "ns", 1},
    {kZbRecvInt, "trace off: C++ recvInt (buffered)", "ns", 1},
    {kZbRoundTrip, "trace off: C++ round trip, both ends", "us", 1e3},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 1 && argc != 3) {
    std::fprintf(stderr, "usage: trace_bench [TRACE-MODULE NOTRACE-MODULE]\n");
    return 2;
  }
  const zbApi* builds[2] = {load(argc == 3 ? argv[1] : ZB_TRACE_MODULE),
                            load(argc == 3 ? argv[2] : ZB_NOTRACE_MODULE)};
  int peerCpu = placeThreads();
  for (const Figure& f : kFigures) {
    std::fprintf(stderr, "  %s\n", f.name);
    Side sides[2] = {Side(builds[0]), Side(builds[1])};
    char error[256] = "";
    for (Side& s : sides) {
      s.rig = s.api->open(f.id, peerCpu, error, sizeof error);
      if (!s.rig) die(s.api->build, error);
    }
    measure(sides);
    for (Side& s : sides) s.api->close(s.rig);
    double trace = median(sides[0].nsPerOp) / f.nsPerUnit;
    double notrace = median(sides[1].nsPerOp) / f.nsPerUnit;
    double ratio = trace / notrace;
    std::printf("4,\"%s\",%.6g,%s,\"no-trace build\",%.6g,%.4f,\"1 +- %.0f%%\",%s\n", f.name, trace, f.unit, notrace,
                ratio, kTolerance * 100, std::fabs(ratio - 1) <= kTolerance ? "yes" : "no");
    std::fflush(stdout);
  }
  return 0;
}
