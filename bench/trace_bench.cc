// trace_bench: the trace switch, off, against a build without trace calls.
//
//   trace_bench [--modules=TRACE-MODULE,NOTRACE-MODULE] [Google Benchmark flags]
//
// Loads the two builds of tracefigures.cc (see tracefigures.h) and runs each
// figure on both as a Google Benchmark, one batch an iteration (its timed
// part as the iteration's time), in kRepetitions repetitions of about
// kRepetitionSeconds each after a warm-up. The repetitions of every figure
// on both builds run in random order (--benchmark_enable_random_interleaving,
// on unless the flags say otherwise), so that both builds meet the same
// machine conditions alike; a figure is the median of its repetitions. Prints one CSV row per figure
// on standard output, in the columns of the bench table (see JavaBench),
// and Google Benchmark's own report on standard error. Given one build
// twice (the second a copy of the module file), it shows the noise of the
// method itself, which kTolerance allows for.
//
// The measuring thread stays on one CPU and every peer thread on another:
// left to the scheduler, where a woken peer lands swings a loopback round
// trip from one run to the next far more than the difference sought here.

#include <alloca.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tracefigures.h"

namespace {

constexpr int kRepetitions = 21;
constexpr double kRepetitionSeconds = 0.03;  // of wall time
constexpr double kWarmupSeconds = 0.3;
// Ratios within this of 1 count as no measurable difference: the noise of
// the method, one build loaded twice, stays within it on a quiet machine.
constexpr double kTolerance = 0.03;
// Where the stack lies against the transport's buffers (modulo 4 KiB) moves
// an operation of a few nanoseconds by some percent either way, in one
// build or the other: the size of the environment alone can turn the sign
// of a difference. Each run of a figure therefore moves the stack by this
// much more than its last, and the median is over placements instead of
// one of them.
constexpr size_t kStackStep = 64 * 13;

[[noreturn]] void die(const char* what, const char* why) {
  std::fprintf(stderr, "trace_bench: %s: %s\n", what, why);
  std::exit(1);
}

const zbApi* load(const std::string& path) {
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) die(path.c_str(), dlerror());
  auto* api = static_cast<const zbApi*>(dlsym(module, "zbFigures"));
  if (!api) die(path.c_str(), dlerror());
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

struct Figure {
  int id;
  const char* benchmark;  // the benchmark's name, with the build's after it
  const char* name;       // the table's row
  const char* unit;
  double nsPerUnit;
};

const Figure kFigures[] = {
    {kZbSendInt, "sendInt", "trace off: C++ sendInt (buffered)", "ns", 1},
    {kZbRecvInt, "recvInt", "trace off: C++ recvInt (buffered)", "ns", 1},
    {kZbRoundTrip, "roundTrip", "trace off: C++ round trip, both ends", "us", 1e3},
};

// One figure on one build, and its rig, open for every repetition.
struct Side {
  const Figure* figure;
  const zbApi* api;
  zbRig* rig;
  int ops;  // a batch's
  size_t runs = 0;
};

double batchOrDie(Side& side) {
  char error[256] = "";
  double ns = side.api->batch(side.rig, error, sizeof error);
  if (ns < 0) die(side.api->build, error);
  return ns;
}

// Runs batches of the side for kWarmupSeconds, at least 10; answers how
// many take kRepetitionSeconds of wall time, their untimed parts included
// (Google Benchmark's own count would go by the timed parts alone).
int64_t warmUp(Side& side) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point start = Clock::now();
  int64_t batches = 0;
  double seconds = 0;
  while (seconds < kWarmupSeconds || batches < 10) {
    batchOrDie(side);
    ++batches;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return std::max<int64_t>(1, std::llround(kRepetitionSeconds / (seconds / static_cast<double>(batches))));
}

// The body of the run below, a frame deeper than the stack it moved.
void runBatches(benchmark::State& state, Side& side) {
  char error[256] = "";
  for (auto _ : state) {
    double ns = side.api->batch(side.rig, error, sizeof error);
    if (ns < 0) {
      state.SkipWithError(error);
      break;
    }
    state.SetIterationTime(ns * 1e-9);
  }
  state.SetItemsProcessed(state.iterations() * side.ops);
}

void run(benchmark::State& state, Side* side) {
  volatile char* pad = static_cast<char*>(alloca(1 + side->runs++ * kStackStep % 4096));
  pad[0] = 0;
  runBatches(state, *side);
}

// Google Benchmark's report on standard error; keeps each benchmark's
// median, in seconds per iteration.
class Collector : public benchmark::ConsoleReporter {
 public:
  Collector() : ConsoleReporter(isatty(2) ? OO_ColorTabular : OO_Tabular) {
    SetOutputStream(&std::cerr);
    SetErrorStream(&std::cerr);
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred) {
        median_[r.run_name.function_name] = r.real_accumulated_time / static_cast<double>(r.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // NaN when the benchmark did not run.
  double median(const std::string& name) const {
    auto it = median_.find(name);
    return it == median_.end() ? NAN : it->second;
  }

 private:
  std::map<std::string, double> median_;
};

// The name of figure f on the k-th module given (0 or 1), which may be one build twice.
std::string benchmarkName(const Figure& f, int k, const zbApi* api) {
  return std::string(f.benchmark) + "/" + std::to_string(k + 1) + ":" + api->build;
}

}  // namespace

int main(int argc, char** argv) {
  std::string modules[2] = {ZB_TRACE_MODULE, ZB_NOTRACE_MODULE};
  // Random interleaving first, so that a flag given after it wins.
  std::vector<char*> args = {argv[0], const_cast<char*>("--benchmark_enable_random_interleaving=true")};
  for (int i = 1; i < argc; ++i) {
    const char* given = "--modules=";
    if (std::strncmp(argv[i], given, std::strlen(given)) == 0) {
      std::string list = argv[i] + std::strlen(given);
      size_t comma = list.find(',');
      if (comma == std::string::npos) die(argv[i], "two modules, a comma between them");
      modules[0] = list.substr(0, comma);
      modules[1] = list.substr(comma + 1);
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

  const zbApi* builds[2] = {load(modules[0]), load(modules[1])};
  int peerCpu = placeThreads();
  std::vector<Side> sides;
  sides.reserve(std::size(kFigures) * 2);
  std::fprintf(stderr, "  warming up\n");
  for (const Figure& f : kFigures) {
    for (int k = 0; k < 2; ++k) {
      char error[256] = "";
      zbRig* rig = builds[k]->open(f.id, peerCpu, error, sizeof error);
      if (!rig) die(builds[k]->build, error);
      sides.push_back(Side{&f, builds[k], rig, builds[k]->opsPerBatch(rig)});
      benchmark::RegisterBenchmark(benchmarkName(f, k, builds[k]).c_str(), run, &sides.back())
          ->UseManualTime()
          ->Iterations(warmUp(sides.back()))
          ->Repetitions(kRepetitions)
          ->DisplayAggregatesOnly(true);
    }
  }
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  for (Side& s : sides) s.api->close(s.rig);

  // The figures' rows, each from the medians of its two sides (the trace
  // build's first), which do as much a batch: the modules are one source.
  for (size_t k = 0; k + 1 < sides.size(); k += 2) {
    const Figure& f = *sides[k].figure;
    double seconds[2];  // a batch's
    for (int b = 0; b < 2; ++b) seconds[b] = collector.median(benchmarkName(f, b, sides[k + b].api));
    if (std::isnan(seconds[0]) || std::isnan(seconds[1])) continue;  // filtered out, or failed
    double unitsPerSecond = 1e9 / sides[k].ops / f.nsPerUnit;
    double trace = seconds[0] * unitsPerSecond;
    double notrace = seconds[1] * unitsPerSecond;
    double ratio = trace / notrace;
    std::printf("4,\"%s\",%.6g,%s,\"no-trace build\",%.6g,%.4f,\"1 +- %.0f%%\",%s\n", f.name, trace, f.unit, notrace,
                ratio, kTolerance * 100, std::fabs(ratio - 1) <= kTolerance ? "yes" : "no");
  }
  return 0;
}
