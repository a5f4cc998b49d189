// The bulk calls of zunrpcTcpXport: runs of bytes, shorts, ints, longs and
// reals in one call, on the wire the bytes of the single calls.
//
// With this library's own encoding installed (a zunrpcSerializer, exactly:
// a subclass may encode otherwise), a send writes a chunk of values where
// they go, at the free end of the output buffer or, for a long run, into a
// chunk sent together with what is buffered, and turns them to the wire's
// order there; a receive decodes the whole values the input buffer holds,
// a chunk at a time, and waits only when it holds none. Any other
// serializer, and a connection whose output is lost already, take the
// general way: the single operations, value after value, whose bytes and
// failures the direct way must equal.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "zunrpctrace.h"
#include "zunrpcvalues.h"
#include "zuntcppaths.h"
#include "zuntcpxport.h"

namespace {

// A run of this many bytes or more is sent in chunks of its own rather
// than through the output buffer, each chunk together with what is
// buffered (one sendmsg); a receive of as many lets the input buffer grow
// to the window, so that one recv(2) takes what the kernel holds.
constexpr size_t kOwnChunkBytes = gvtSocketBuf::kOutCapacity;
constexpr size_t kWindowBytes = 64 * 1024;
// A receive into a callback decodes this many bytes of values at a time,
// on the stack.
constexpr size_t kStackBytes = 4096;

// An element type's entry (zunrpcvalues.h): its labels, its single send,
// its trace lines.
template <class T>
using Elem = zunrpcValue<T>;

// Whether a run of T needs its bytes turned between host and wire order:
// the serializer's definition.
template <class T>
constexpr bool kSwapped = zunrpcSerializer::kSwapped<T>;

// The value at p, which may be unaligned, in host order as it lies.
template <class T>
inline T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The byte swaps of whole runs: the one pass over a run the transport makes
// itself. Written so that the compiler turns them into shuffles of a whole
// register (CMakeLists.txt asks it to, for this file); on x86-64 the widest
// the CPU has is picked when the library loads, SSE2 alone having no byte
// shuffle. A swap a value at a time cost more than the copy of the run.
#if defined(__x86_64__)
#define ZUN_SWAP_TARGETS __attribute__((target_clones("default", "ssse3", "avx2")))
#else
#define ZUN_SWAP_TARGETS
#endif

#define ZUN_SWAP_RUNS(U, bits)                                                                           \
  ZUN_SWAP_TARGETS void SwapInPlace##bits(char* p, size_t count) {                                       \
    for (size_t i = 0; i < count; ++i) {                                                                 \
      zunrpcSerializer::Put<U>(p + i * sizeof(U), Load<U>(p + i * sizeof(U)));                           \
    }                                                                                                    \
  }                                                                                                      \
  ZUN_SWAP_TARGETS void SwapCopy##bits(const char* __restrict from, size_t count, char* __restrict to) { \
    for (size_t i = 0; i < count; ++i) {                                                                 \
      U v = zunrpcSerializer::Get<U>(from + i * sizeof(U));                                              \
      std::memcpy(to + i * sizeof(U), &v, sizeof v);                                                     \
    }                                                                                                    \
  }
ZUN_SWAP_RUNS(uint16_t, 16)
ZUN_SWAP_RUNS(uint32_t, 32)
ZUN_SWAP_RUNS(uint64_t, 64)
#undef ZUN_SWAP_RUNS

// count values at p, in host order, turned to the wire's order in place.
template <class T>
void ToWireInPlace(char* p, size_t count) {
  if constexpr (kSwapped<T>) {
    if constexpr (sizeof(T) == 2) SwapInPlace16(p, count);
    if constexpr (sizeof(T) == 4) SwapInPlace32(p, count);
    if constexpr (sizeof(T) == 8) SwapInPlace64(p, count);
  }
}

// count values as the wire has them at p, decoded into out.
template <class T>
void FromWire(const char* p, size_t count, T* out) {
  char* to = reinterpret_cast<char*>(out);
  if constexpr (kSwapped<T>) {
    if constexpr (sizeof(T) == 2) SwapCopy16(p, count, to);
    if constexpr (sizeof(T) == 4) SwapCopy32(p, count, to);
    if constexpr (sizeof(T) == 8) SwapCopy64(p, count, to);
  } else {
    std::memcpy(to, p, count * sizeof(T));
  }
}

// The trace lines of count values at p, in host order.
template <class T>
void TraceSends(const char* p, size_t count) {
  for (size_t i = 0; i < count; ++i) Elem<T>::TraceSend(Elem<T>::kSend, Load<T>(p + i * sizeof(T)));
}

}  // namespace

template <class T>
void zunrpcTcpXport::sendArrayWith(size_t n, ArrayFill fill, void* data, const T* from) {
  constexpr size_t kSize = sizeof(T);
  // Without a connection, refused whatever n is, before fill is called.
  requireConnection(Elem<T>::kSendArray);
  // Values [first, first + count) in host order at dst.
  auto take = [&](void* dst, size_t first, size_t count) {
    if (from) {
      std::memcpy(dst, from + first, count * kSize);
    } else {
      fill(data, dst, first, count);
    }
  };
  gvtSocketBuf& buf = stream.rdbuf();
  char* chunk = nullptr;  // the transport's scratch buffer, for a long run
  size_t done = 0;
  while (done < n) {
    const size_t left = n - done;
    if (!ownEncoding || !buf.IsAttached() || buf.WriteFailed()) {
      // The single sends, which also drop what a lost connection cannot
      // take (the flush raises it) and write their trace lines.
      T values[kStackBytes / kSize];
      for (size_t count; done < n; done += count) {
        count = std::min(n - done, kStackBytes / kSize);
        take(values, done, count);
        for (size_t i = 0; i < count; ++i) zunrpcTcpPaths::send<Elem<T>>(*this, values[i]);
      }
      return;
    }
    if (from && !kSwapped<T> && !ZUNRPC_TRACING()) {
      // Already as the wire has them: the buffer sends a long run
      // straight from the caller's array.
      buf.sputn(reinterpret_cast<const char*>(from + done), static_cast<std::streamsize>(left * kSize));
      return;
    }
    if (left * kSize >= kOwnChunkBytes) {
      const size_t count = std::min(left, kWindowBytes / kSize);
      // Kept by the transport from one long run (or long string) to the
      // next: a chunk allocated and freed per call cost as much as its copy.
      if (!chunk) chunk = zunrpcTcpPaths::scratch(*this, kWindowBytes);
      take(chunk, done, count);
      if (ZUNRPC_TRACING()) TraceSends<T>(chunk, count);
      ToWireInPlace<T>(chunk, count);
      // At least a buffer's worth: sent with what is buffered, not copied.
      buf.sputn(chunk, static_cast<std::streamsize>(count * kSize));
      done += count;
      continue;
    }
    size_t room = 0;
    char* dst = buf.Room(room);
    if (room < kSize) {
      buf.FlushOut();  // a failure is sticky: the single sends take the rest
      continue;
    }
    const size_t count = std::min(left, room / kSize);
    take(dst, done, count);
    if (ZUNRPC_TRACING()) TraceSends<T>(dst, count);
    ToWireInPlace<T>(dst, count);
    buf.Commit(count * kSize);
    done += count;
  }
}

template <class T>
void zunrpcTcpXport::recvArrayWith(size_t n, ArrayStore store, void* data, T* into) {
  constexpr size_t kSize = sizeof(T);
  constexpr size_t kStackValues = kStackBytes / kSize;
  const char* const label = Elem<T>::kRecvArray;
  if (n == 0) return;
  if (!stream.IsOpen()) zunrpcTcpPaths::raiseNoConnection(label);
  if (!stream.Serializer()) xportXNotConnected::Throw(label, "no serializer installed");
  // Once, for the whole call.
  const gvtTimeval deadline = recvTimeout.IsInfinite() ? recvTimeout : gvtTimeval::GetTimeOfDay() + recvTimeout;
  // Raised when no whole value came in time, or none will, after k values.
  auto fail = [&](size_t k) {
    if (isWoken() || stream.AtEnd()) zunrpcTcpPaths::raiseEnded(*this, label);
    zunrpcTcpPaths::raiseNoWholeValue(*this, label,
                                      std::to_string(k) + " of " + std::to_string(n) + " values received; ");
  };
  T values[kStackValues];
  size_t done = 0;

  if (!ownEncoding) {
    // Value after value through the serializer, the values handed on a
    // stackful at a time, and all of them before a failure is raised.
    size_t held = 0;
    auto handOn = [&] {
      if (held > 0) store(data, values, done - held, held);
      held = 0;
    };
    while (done < n) {
      T& v = into ? into[done] : values[held];
      T got{};
      if ((Elem<T>::Whole(stream, 0) == IORC_NOT_READY && !stream.Wait(deadline - gvtTimeval::GetTimeOfDay())) ||
          Elem<T>::Read(stream, got) != IORC_OK) {
        handOn();
        fail(done);
      }
      if (ZUNRPC_TRACING()) Elem<T>::TraceRecv(Elem<T>::kRecv, got);
      v = got;
      ++done;
      if (!into && ++held == kStackValues) handOn();
    }
    handOn();
    return;
  }

  gvtSocketBuf& buf = stream.rdbuf();
  while (done < n) {
    size_t count = std::min(buf.Buffered() / kSize, n - done);
    if (count == 0) {
      // Room for as much of the rest as the window holds, then what the
      // kernel has, waiting only when that is not one whole value.
      buf.Reserve(std::min((n - done) * kSize, kWindowBytes));
      const bool some = !deadline.IsInfinite() && buf.FillNow() && buf.Buffered() >= kSize;
      if (!some && !buf.WaitFor(kSize, deadline)) fail(done);
      continue;
    }
    const char* p = buf.Peek();
    if (into) {
      FromWire(p, count, into + done);
      buf.Consume(count * kSize);
      if (ZUNRPC_TRACING()) {
        for (size_t i = 0; i < count; ++i) Elem<T>::TraceRecv(Elem<T>::kRecv, into[done + i]);
      }
    } else {
      // The bytes stay where they are until the next input operation, so
      // a single byte's values are handed on from the buffer itself; wider
      // ones are decoded on the stack, aligned.
      const T* decoded = reinterpret_cast<const T*>(p);
      if constexpr (kSize > 1) {
        count = std::min(count, kStackValues);
        FromWire(p, count, values);
        decoded = values;
      }
      buf.Consume(count * kSize);
      if (ZUNRPC_TRACING()) {
        for (size_t i = 0; i < count; ++i) Elem<T>::TraceRecv(Elem<T>::kRecv, decoded[i]);
      }
      store(data, decoded, done, count);
    }
    done += count;
  }
}

// The five element types, named by their rows in zunrpcvalues.h: the bulk
// calls of each, and sendArray and recvArray of it for the Java bridge and
// any other caller.
#define ZUNRPC_ARRAY_CALLS(Name)                                                                            \
  template void zunrpcTcpXport::sendArrayWith<zunrpc##Name##Value::Type>(size_t, ArrayFill, void*,          \
                                                                         const zunrpc##Name##Value::Type*); \
  template void zunrpcTcpXport::recvArrayWith<zunrpc##Name##Value::Type>(size_t, ArrayStore, void*,         \
                                                                         zunrpc##Name##Value::Type*);       \
  void zunrpcTcpXport::send##Name##s(const zunrpc##Name##Value::Type* a, size_t n) {                        \
    sendArrayWith<zunrpc##Name##Value::Type>(n, nullptr, nullptr, a);                                       \
  }                                                                                                         \
  void zunrpcTcpXport::recv##Name##s(zunrpc##Name##Value::Type* a, size_t n) {                              \
    recvArrayWith<zunrpc##Name##Value::Type>(n, nullptr, nullptr, a);                                       \
  }
ZUNRPC_ARRAY_CALLS(Byte)
ZUNRPC_ARRAY_CALLS(Short)
ZUNRPC_ARRAY_CALLS(Int)
ZUNRPC_ARRAY_CALLS(Long)
ZUNRPC_ARRAY_CALLS(Real)
#undef ZUNRPC_ARRAY_CALLS
