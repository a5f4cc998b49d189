#pragma once

// What the harnesses share: the receive operations by number, a received
// value in one comparable form, the way a harness reports a fault, and a
// connected socket pair.

#include <sys/socket.h>

#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "gvtfd.h"
#include "zuntcpxport.h"

namespace zunfuzz {

// Every receive of the contract. The optional forms follow the plain ones in
// the same order, so that Opt - kFirstOpt + Bool is the plain form of Opt.
enum Op : int {
  Message,
  Bool,
  Int,
  Long,
  Byte,
  Short,
  Real,
  String,
  Handle,
  OptBool,
  OptInt,
  OptLong,
  OptByte,
  OptShort,
  OptReal,
  OptString,
  OptHandle,
  kOps,
  kFirstOpt = OptBool,
};

inline const char* opName(int op) {
  static const char* const names[kOps] = {"recvMessage",   "recvBool",     "recvInt",     "recvLong",     "recvByte",
                                          "recvShort",     "recvReal",     "recvString",  "recvHandle",   "recvOptBool",
                                          "recvOptInt",    "recvOptLong",  "recvOptByte", "recvOptShort", "recvOptReal",
                                          "recvOptString", "recvOptHandle"};
  return op >= 0 && op < kOps ? names[op] : "?";
}

// A received value: a number widened to 64 bits (a real by its bits, so that
// every NaN compares by its payload), or a string with its nil flag.
struct Result {
  uint64_t bits = 0;
  bool nil = false;
  std::string text;
  bool operator==(const Result& o) const { return bits == o.bits && nil == o.nil && text == o.text; }
};

template <class T>
Result num(T v) {
  Result r;
  r.bits = static_cast<uint64_t>(v);
  return r;
}

inline Result real(double v) {
  Result r;
  std::memcpy(&r.bits, &v, sizeof v);
  return r;
}

inline Result text(const xstring& s) {
  Result r;
  r.nil = s.IsNil();
  r.text.assign(s.CastToCString(), s.Length());
  return r;
}

// The value an optional receive gives for nil; `plain` is its plain form.
inline Result nilOf(int plain) {
  switch (plain) {
    case Bool: return num(kNilBool);
    case Int: return num(kNilInt);
    case Long: return num(kNilLong);
    case Byte: return num(kNilByte);
    case Short: return num(kNilShort);
    case Real: return real(kNilReal);
    case String: return text(xstring::Nil());
    default: return num(kNilHandle);
  }
}

inline Result receive(zunrpcTcpXport& x, int op) {
  switch (op) {
    case Message: return num(x.recvMessage());
    case Bool: return num(x.recvBool());
    case Int: return num(x.recvInt());
    case Long: return num(x.recvLong());
    case Byte: return num(x.recvByte());
    case Short: return num(x.recvShort());
    case Real: return real(x.recvReal());
    case String: return text(x.recvString());
    case Handle: return num(x.recvHandle());
    case OptBool: return num(x.recvOptBool());
    case OptInt: return num(x.recvOptInt());
    case OptLong: return num(x.recvOptLong());
    case OptByte: return num(x.recvOptByte());
    case OptShort: return num(x.recvOptShort());
    case OptReal: return real(x.recvOptReal());
    case OptString: return text(x.recvOptString());
    default: return num(x.recvOptHandle());
  }
}

// The bulk receives, by the plain receive of their element type: Byte,
// Short, Int, Long or Real.
inline bool hasBulk(int op) { return op == Byte || op == Short || op == Int || op == Long || op == Real; }

inline const char* bulkName(int op) {
  switch (op) {
    case Byte: return "recvBytes";
    case Short: return "recvShorts";
    case Int: return "recvInts";
    case Long: return "recvLongs";
    default: return "recvReals";
  }
}

// What each element of a bulk receive holds before it runs.
inline Result bulkUntouched(int op) { return op == Real ? real(-0.0) : num(op == Byte ? 0x55 : 0x5555); }

namespace detail {
template <class T, class Conv>
void bulkInto(zunrpcTcpXport& x, void (zunrpcTcpXport::*recv)(T*, size_t), int op, size_t n, Result* out, Conv conv) {
  std::vector<T> a(n);
  const uint64_t before = bulkUntouched(op).bits;
  for (T& v : a) {
    if constexpr (std::is_floating_point_v<T>) {
      std::memcpy(&v, &before, sizeof v);
    } else {
      v = static_cast<T>(before);
    }
  }
  struct Copy {
    std::vector<T>& a;
    Result* out;
    Conv& conv;
    ~Copy() {
      for (size_t i = 0; i < a.size(); ++i) out[i] = conv(a[i]);
    }
  } copy{a, out, conv};
  (x.*recv)(a.data(), n);
}
}  // namespace detail

// The bulk receive of n values of the plain op's type into out[0, n), each
// as receive() gives a single one; on a failure too, out holds what the
// array held then.
inline void receiveBulk(zunrpcTcpXport& x, int op, size_t n, Result* out) {
  switch (op) {
    case Byte: return detail::bulkInto<signed char>(x, &zunrpcTcpXport::recvBytes, op, n, out, num<signed char>);
    case Short: return detail::bulkInto<short>(x, &zunrpcTcpXport::recvShorts, op, n, out, num<short>);
    case Int: return detail::bulkInto<int>(x, &zunrpcTcpXport::recvInts, op, n, out, num<int>);
    case Long: return detail::bulkInto<int64_t>(x, &zunrpcTcpXport::recvLongs, op, n, out, num<int64_t>);
    default: return detail::bulkInto<double>(x, &zunrpcTcpXport::recvReals, op, n, out, real);
  }
}

// A fault: says what and aborts, which libFuzzer records as a crash with the
// input that caused it.
[[noreturn]] inline void fail(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::fputs("FUZZ FAULT: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::abort();
}

// "TypeName(label): detail" of a failure, for a fault's report.
inline std::string describe(const xthrowable* e) {
  std::string s = e->getZunTypeName().CastToCString();
  if (auto* f = dynamic_cast<const xportXFailure*>(e)) {
    s.append("(").append(f->label().CastToCString()).append("): ").append(f->detail().CastToCString());
  }
  return s;
}

// Both ends of a connected stream socket pair.
struct Ends {
  gvtFd a, b;
};
inline Ends socketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) fail("socketpair: %s", std::strerror(errno));
  return Ends{gvtFd(fds[0]), gvtFd(fds[1])};
}

// A thread kept for the whole run that does one job at a time beside the
// harness (the peer's side of an input). Starting and joining a thread for
// every input cost more, under the sanitizers, than most inputs.
class Beside {
 public:
  // Runs job on the thread; the job before it must have been waited for.
  void start(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(m_);
    if (!started_) {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    }
    job_ = std::move(job);
    cv_.notify_all();
  }
  // Returns once the job has returned.
  void wait() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return !job_; });
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      cv_.wait(lock, [this] { return static_cast<bool>(job_); });
      lock.unlock();
      job_();
      lock.lock();
      job_ = nullptr;  // its captures go before wait() returns
      cv_.notify_all();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool started_ = false;
};

// The one Beside of the process, which the harness waits for before it
// returns.
inline Beside& beside() {
  static Beside* b = new Beside;  // lives as long as its thread
  return *b;
}

inline void failMismatch(int op, const Result& got, const Result& want) {
  fail("%s answered %016" PRIx64 " nil=%d text of %zu bytes; the bytes sent give %016" PRIx64
       " nil=%d text of %zu bytes",
       opName(op), got.bits, got.nil, got.text.size(), want.bits, want.nil, want.text.size());
}

}  // namespace zunfuzz
