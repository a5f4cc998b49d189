// What the TCP transport costs: the buffered sends and receives of each type,
// and a call round trip over loopback set beside the same bytes exchanged
// through bare sockets.
//
// Every connection is on 127.0.0.1. Times are wall-clock. After the runs,
// main prints a summary: ns per value for each send and receive, and the
// round trip of the transport and of bare sockets with their ratio.
//
// A closer look, run by hand (Google Benchmark flags apply, e.g.
// --benchmark_filter=recv); `make bench` prints the summary table instead.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "benchpeer.h"
#include "benchsocket.h"
#include "zuntcpxport.h"

namespace {

// ---- placement ----
//
// The thread that runs the benchmarks stays on one CPU and every peer thread
// on another, the same two for every benchmark. Left to the scheduler, where
// a woken peer lands swings a loopback round trip by a third from one run to
// the next (more on a virtual machine), which would drown the few percent
// the raw/transport comparison is about. --pin=0 turns this off.

int gCallerCpu = -1;
int gPeerCpu = -1;

// Picks two of the CPUs this process may use, CPU 0 last (it takes most
// interrupts), and pins the calling thread to the first.
void placeThreads() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  std::vector<int> cpus;
  for (int c = 1; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  if (CPU_ISSET(0, &allowed)) cpus.push_back(0);
  if (cpus.size() < 2) return;
  gCallerCpu = cpus[0];
  gPeerCpu = cpus[1];
  pinTo(gCallerCpu);
}

void pinPeer() { pinTo(gPeerCpu); }

// ---- bare sockets ----

using benchsocket::connectTo;
using benchsocket::fail;
using benchsocket::Fd;
using benchsocket::Listener;
using benchsocket::recvAll;
using benchsocket::sendAll;

// Reads and discards everything until the peer closes: the far end of the
// send benchmarks, so that the sender never waits for room.
class Drain {
 public:
  explicit Drain(Fd fd) : fd_(std::move(fd)), thread_([this] { run(); }) {}
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;
  // The sender must have closed its end by now, or this waits for it.
  ~Drain() { thread_.join(); }

 private:
  void run() {
    pinPeer();
    std::vector<char> scratch(1 << 16);
    for (;;) {
      ssize_t n = ::recv(fd_.get(), scratch.data(), scratch.size(), 0);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      return;  // the sender closed, or the connection failed
    }
  }

  Fd fd_;
  std::thread thread_;
};

// ---- transports ----

// One serializer for every transport here: it is stateless and outlives them.
zunrpcSerializer wire;

// A client transport on a connection whose other end is a bare socket.
struct ClientAndRaw {
  std::unique_ptr<zunrpcTcpXport> client;
  Fd raw;
};

ClientAndRaw clientAndRaw() {
  Listener l;
  ClientAndRaw p;
  p.client = zunrpcTcpXport::openClient("127.0.0.1", l.port(), gvtTimeval{5, 0});
  p.client->useSerializer(&wire);
  p.raw = l.accept();
  return p;
}

// Runs body, reporting a raised failure as the benchmark's error.
template <class Body>
void guarded(benchmark::State& state, Body body) {
  try {
    body();
  } catch (xthrowable* e) {
    xcaught c(e);
    state.SkipWithError(c->message().CastToCString());
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

// Values of `bytes` wire bytes in a batch: at most 8000 bytes, so that a
// batch fits the 8 KiB buffers and goes out (comes in) in one system call.
int64_t batchFor(size_t bytes) { return std::min<int64_t>(1000, static_cast<int64_t>(8000 / bytes)); }

const xstring kText16("0123456789abcdef");

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void perValue(benchmark::State& state, int64_t values) {
  state.SetItemsProcessed(state.iterations() * values);
  state.counters["per_value"] =
      benchmark::Counter(static_cast<double>(values),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// What an iteration's time covers.
enum class Timed {
  kBatch,     // the whole batch, its one system call included
  kBuffered,  // the buffered operations only (timed by hand, the syscall left out)
};

// ---- 1. buffered sends ----
//
// An iteration is a batch of n sends then one sendFlush, a peer thread
// draining the socket all the while. Timed::kBatch counts the whole batch,
// so its per-value figure shares the batch's one sendmsg among the values
// (at n = 1 it is about the cost of that sendmsg). Timed::kBuffered times
// the n sends alone, leaving the flush out.

template <class Send>
void sendBench(benchmark::State& state, int n, Timed timed, Send send) {
  guarded(state, [&] {
    ClientAndRaw p = clientAndRaw();
    zunrpcTcpXport& x = *p.client;
    // Closes the transport however this ends, so that the drain sees the
    // end and joins instead of waiting for ever.
    struct Closer {
      zunrpcTcpXport& x;
      ~Closer() { x.close(); }
    };
    Drain drain(std::move(p.raw));
    Closer closer{x};
    int v = 0;
    for (auto _ : state) {
      if (timed == Timed::kBuffered) {
        Clock::time_point t0 = Clock::now();
        for (int i = 0; i < n; ++i) send(x, ++v);
        Clock::time_point t1 = Clock::now();
        x.sendFlush();
        state.SetIterationTime(secondsBetween(t0, t1));
      } else {
        for (int i = 0; i < n; ++i) send(x, ++v);
        x.sendFlush();
      }
    }
    perValue(state, n);
  });
}

// ---- 2. buffered receives ----
//
// An iteration writes one batch of n encoded values on the bare socket (one
// send; on loopback the bytes are normally queued at the transport's socket
// by the time it returns), then takes them with n receives. The first receive of the batch
// finds nothing buffered and pulls the whole batch in with one recv; the
// rest are served from the buffer. Timed::kBatch counts all of it, so its
// per-value figure shares one send and one recv syscall among the values.
// Timed::kBuffered times only the n - 1 receives after the first: buffered
// receives alone.

template <class Put, class Recv, class Want>
void recvBench(benchmark::State& state, int n, Timed timed, Put put, Recv recv, Want want) {
  guarded(state, [&] {
    ClientAndRaw p = clientAndRaw();
    zunrpcTcpXport& x = *p.client;
    // The batch, encoded by the transport's own serializer.
    std::stringbuf encoded;
    for (int i = 0; i < n; ++i) put(encoded, i + 1);
    const std::string batch = encoded.str();
    for (auto _ : state) {
      if (!sendAll(p.raw.get(), batch.data(), batch.size())) fail("send");
      if (timed == Timed::kBuffered) {
        benchmark::DoNotOptimize(recv(x));
        Clock::time_point t0 = Clock::now();
        for (int i = 1; i < n; ++i) benchmark::DoNotOptimize(recv(x));
        Clock::time_point t1 = Clock::now();
        state.SetIterationTime(secondsBetween(t0, t1));
      } else {
        for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(recv(x));
      }
    }
    perValue(state, timed == Timed::kBuffered ? n - 1 : n);
    // One more batch, untimed, to show the figures are of values that came
    // back right.
    if (!sendAll(p.raw.get(), batch.data(), batch.size())) fail("send");
    for (int i = 0; i < n; ++i) {
      if (recv(x) != want(i + 1)) throw std::runtime_error("a received value differs from the one sent");
    }
    x.close();
  });
}

// ---- 3. round trip ----
//
// A call of one int answered by one real: 5 bytes out (01, the int), 9 back
// (02, the real), the caller waiting for the answer before the next call.
// Each caller owns its connection and its answering peer thread, and stops
// the peer when it goes.

class TransportCaller {
 public:
  TransportCaller() {
    server_ = zunrpcTcpXport::openServer(-1);
    // Connect first, then accept: the listen backlog holds the connection.
    client_ = zunrpcTcpXport::openClient("127.0.0.1", server_->getPort(), gvtTimeval{5, 0});
    server_->awaitConnection();
    server_->useSerializer(&wire);
    client_->useSerializer(&wire);
    peer_ = std::thread([this] { answer(); });
  }
  TransportCaller(const TransportCaller&) = delete;
  TransportCaller& operator=(const TransportCaller&) = delete;
  ~TransportCaller() {
    try {
      client_->sendShutdown();
      client_->sendFlush();
    } catch (xthrowable* e) {
      xcaught c(e);
    }
    client_->close();  // ends the peer's wait if the shutdown did not go
    peer_.join();
    server_->close();
  }

  double call(int v) {
    client_->sendCall();
    client_->sendInt(v);
    client_->sendFlush();
    if (client_->recvMessage() != static_cast<int>(MessageKind::Return)) throw std::runtime_error("not a return");
    return client_->recvReal();
  }

 private:
  // Answers until told to stop or the connection ends.
  void answer() {
    pinPeer();
    answerRoundTrips(*server_);
  }

  std::unique_ptr<zunrpcTcpXport> server_;
  std::unique_ptr<zunrpcTcpXport> client_;
  std::thread peer_;
};

// The same exchange through bare blocking sockets with TCP_NODELAY.
class RawCaller {
 public:
  RawCaller() {
    Listener l;
    client_ = connectTo(l.port());
    server_ = l.accept();
    peer_ = std::thread([this] { answer(); });
  }
  RawCaller(const RawCaller&) = delete;
  RawCaller& operator=(const RawCaller&) = delete;
  ~RawCaller() {
    ::shutdown(client_.get(), SHUT_WR);  // the peer sees the end and stops
    peer_.join();
  }

  double call(int v) {
    char out[5];
    out[0] = 1;
    uint32_t n = htonl(static_cast<uint32_t>(v));
    std::memcpy(out + 1, &n, 4);
    if (!sendAll(client_.get(), out, sizeof out)) fail("send");
    char in[9];
    if (!recvAll(client_.get(), in, sizeof in) || in[0] != 2) fail("recv");
    double d;
    std::memcpy(&d, in + 1, 8);
    return d;
  }

 private:
  void answer() {
    pinPeer();
    const int fd = server_.get();
    char in[5];
    char out[9];
    while (recvAll(fd, in, sizeof in) && in[0] == 1) {
      uint32_t n;
      std::memcpy(&n, in + 1, 4);
      double d = static_cast<int>(ntohl(n)) * 0.5;
      out[0] = 2;
      std::memcpy(out + 1, &d, 8);
      if (!sendAll(fd, out, sizeof out)) return;
    }
  }

  Fd client_;
  Fd server_;
  std::thread peer_;
};

template <class Caller>
void roundTrip(benchmark::State& state) {
  guarded(state, [&] {
    Caller caller;
    int v = 0;
    for (auto _ : state) benchmark::DoNotOptimize(caller.call(++v));
  });
}

// Both round trips in turn within each iteration, so that they meet the same
// machine conditions: a ratio from separate runs drifts with the scheduling
// of the moment more than by the 5% it is meant to show. The order flips
// every iteration; each call is timed by hand.
void roundTripPaired(benchmark::State& state) {
  guarded(state, [&] {
    RawCaller raw;
    TransportCaller xport;
    double rawSeconds = 0;
    double xportSeconds = 0;
    int v = 0;
    for (auto _ : state) {
      ++v;
      for (int k = 0; k < 2; ++k) {
        bool rawTurn = (k == 0) == ((v & 1) == 0);
        Clock::time_point t0 = Clock::now();
        benchmark::DoNotOptimize(rawTurn ? raw.call(v) : xport.call(v));
        double t = secondsBetween(t0, Clock::now());
        (rawTurn ? rawSeconds : xportSeconds) += t;
      }
    }
    using C = benchmark::Counter;
    state.counters["raw_us"] = C(rawSeconds * 1e6, C::kAvgIterations);
    state.counters["transport_us"] = C(xportSeconds * 1e6, C::kAvgIterations);
    state.counters["ratio"] = rawSeconds > 0 ? xportSeconds / rawSeconds : 0;
  });
}

// ---- registration ----

struct ValueType {
  const char* name;
  size_t bytes;  // on the wire
};

std::string benchName(const char* op, const char* type, const char* what, int64_t n) {
  return std::string(op) + "/" + type + "/" + what + ":" + std::to_string(n);
}

template <class Send>
void registerSend(ValueType t, Send send) {
  const int n = static_cast<int>(batchFor(t.bytes));
  for (int size : {1, n}) {
    benchmark::RegisterBenchmark(benchName("send", t.name, "batch", size).c_str(),
                                 [=](benchmark::State& s) { sendBench(s, size, Timed::kBatch, send); })
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark(benchName("send", t.name, "buffered", n).c_str(),
                               [=](benchmark::State& s) { sendBench(s, n, Timed::kBuffered, send); })
      ->UseManualTime();
}

// put(buffer, i) encodes the value for i, recv(x) takes one, want(i) is what
// it should answer for i.
template <class Put, class Recv, class Want>
void registerRecv(ValueType t, Put put, Recv recv, Want want) {
  const int n = static_cast<int>(batchFor(t.bytes));
  for (int size : {1, n}) {
    benchmark::RegisterBenchmark(benchName("recv", t.name, "batch", size).c_str(),
                                 [=](benchmark::State& s) { recvBench(s, size, Timed::kBatch, put, recv, want); })
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark(benchName("recv", t.name, "buffered", n).c_str(),
                               [=](benchmark::State& s) { recvBench(s, n, Timed::kBuffered, put, recv, want); })
      ->UseManualTime();
}

const ValueType kSendTypes[] = {{"bool", 1}, {"byte", 1}, {"short", 2},     {"int", 4},
                                {"long", 8}, {"real", 8}, {"string16", 18}, {"handle", 8}};
const ValueType kRecvTypes[] = {{"int", 4}, {"long", 8}, {"real", 8}, {"string16", 18}};

void registerAll() {
  const ValueType* t = kSendTypes;
  registerSend(*t++, [](zunrpcTcpXport& x, int i) { x.sendBool(static_cast<zunrpcBool>(i & 1)); });
  registerSend(*t++, [](zunrpcTcpXport& x, int i) { x.sendByte(static_cast<signed char>(i)); });
  registerSend(*t++, [](zunrpcTcpXport& x, int i) { x.sendShort(static_cast<short>(i)); });
  registerSend(*t++, [](zunrpcTcpXport& x, int i) { x.sendInt(i); });
  registerSend(*t++, [](zunrpcTcpXport& x, int i) { x.sendLong(int64_t{i} << 20); });
  registerSend(*t++, [](zunrpcTcpXport& x, int i) { x.sendReal(i * 0.5); });
  // The string is passed as a caller passes one it keeps: by copy.
  registerSend(*t++, [](zunrpcTcpXport& x, int) { x.sendString(kText16); });
  registerSend(*t++,
               [](zunrpcTcpXport& x, int i) { x.sendHandle(static_cast<zunrpcHandle>(i) * 0x9E3779B97F4A7C15u); });

  t = kRecvTypes;
  registerRecv(
      *t++, [](std::stringbuf& b, int i) { wire.WriteInt(i, &b); }, [](zunrpcTcpXport& x) { return x.recvInt(); },
      [](int i) { return i; });
  registerRecv(
      *t++, [](std::stringbuf& b, int i) { wire.WriteLong(int64_t{i} << 20, &b); },
      [](zunrpcTcpXport& x) { return x.recvLong(); }, [](int i) { return int64_t{i} << 20; });
  registerRecv(
      *t++, [](std::stringbuf& b, int i) { wire.WriteReal(i * 0.5, &b); },
      [](zunrpcTcpXport& x) { return x.recvReal(); }, [](int i) { return i * 0.5; });
  registerRecv(
      *t++, [](std::stringbuf& b, int) { wire.WriteString(kText16.CastToCString(), &b); },
      [](zunrpcTcpXport& x) { return x.recvString(); }, [](int) { return kText16; });

  benchmark::RegisterBenchmark("roundtrip/raw", roundTrip<RawCaller>)->UseRealTime();
  benchmark::RegisterBenchmark("roundtrip/transport", roundTrip<TransportCaller>)->UseRealTime();
  benchmark::RegisterBenchmark("roundtrip/paired", roundTripPaired)->UseRealTime();
}

// ---- summary ----

// Shows the runs as usual and keeps, for each benchmark, its best time per
// iteration over the repetitions, and the paired round trips' totals.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      const std::string& key = r.run_name.function_name;
      double ns = r.real_accumulated_time * 1e9 / static_cast<double>(r.iterations);
      auto it = best_.find(key);
      if (it == best_.end() || ns < it->second) best_[key] = ns;
      if (key == "roundtrip/paired") {
        double iterations = static_cast<double>(r.iterations);
        pairedRawUs_ += r.counters.at("raw_us").value * iterations;
        pairedXportUs_ += r.counters.at("transport_us").value * iterations;
        pairedCalls_ += iterations;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Nanoseconds per iteration, or a negative number when it did not run.
  double best(const std::string& key) const {
    auto it = best_.find(key);
    return it == best_.end() ? -1 : it->second;
  }

  double pairedCalls_ = 0;
  double pairedRawUs_ = 0;
  double pairedXportUs_ = 0;

 private:
  std::map<std::string, double> best_;
};

template <size_t N>
void printValueRows(const Collector& c, const char* op, const ValueType (&types)[N]) {
  for (const ValueType& t : types) {
    int64_t n = batchFor(t.bytes);
    double buffered = c.best(benchName(op, t.name, "buffered", n));
    double batch = c.best(benchName(op, t.name, "batch", n));
    double one = c.best(benchName(op, t.name, "batch", 1));
    if (buffered < 0 && batch < 0 && one < 0) continue;  // filtered out
    // A buffered receive batch times all values but the first.
    int64_t timed = std::string(op) == "recv" ? n - 1 : n;
    // A figure that did not run shows as "-".
    auto cell = [](double v, double per) {
      char text[32] = "-";
      if (v >= 0) std::snprintf(text, sizeof text, "%.2f", v / per);
      return std::string(text);
    };
    std::printf("  %-4s %-9s %5lld %12s %12s %14s\n", op, t.name, static_cast<long long>(n),
                cell(buffered, static_cast<double>(timed)).c_str(), cell(batch, static_cast<double>(n)).c_str(),
                cell(one, 1e3).c_str());
  }
}

void printSummary(const Collector& c) {
  std::printf("\nSummary (wall time; best of the repetitions)\n");
  std::printf("  buffered: ns per value of the buffered operations alone;\n");
  std::printf("  batch:    ns per value of a whole batch, its one send/recv syscall shared among the values;\n");
  std::printf("  1-value:  us for a batch of one value, about the cost of that syscall.\n");
  std::printf("  %-14s %5s %12s %12s %14s\n", "", "batch", "buffered ns", "batch ns", "1-value us");
  printValueRows(c, "send", kSendTypes);
  printValueRows(c, "recv", kRecvTypes);
  double raw = c.best("roundtrip/raw");
  double xport = c.best("roundtrip/transport");
  if (raw > 0 && xport > 0) {
    std::printf("  round trip, separate runs: transport %.2f us, raw sockets %.2f us, ratio %.3f\n", xport / 1e3,
                raw / 1e3, xport / raw);
  }
  if (c.pairedCalls_ > 0 && c.pairedRawUs_ > 0) {
    std::printf("  round trip, paired:        transport %.2f us, raw sockets %.2f us, ratio %.3f (goal <= 1.05)\n",
                c.pairedXportUs_ / c.pairedCalls_, c.pairedRawUs_ / c.pairedCalls_,
                c.pairedXportUs_ / c.pairedRawUs_);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bool pin = true;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pin=0") == 0) {
      pin = false;
    } else if (std::strcmp(argv[i], "--pin=1") != 0) {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (pin) placeThreads();
  if (gCallerCpu >= 0) std::printf("benchmarks on CPU %d, peer threads on CPU %d\n", gCallerCpu, gPeerCpu);
  registerAll();
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  printSummary(collector);
  return 0;
}
