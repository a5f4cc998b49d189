#include "zunrpctrace.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "gvtenv.h"
#include "gvtuser.h"

#ifndef ZUNRPC_NO_TRACE
const bool zunrpcTraceOn = Getenv("DUMPIT") != nullptr;
#endif

namespace zunrpcTrace {
namespace {

// Held while a line is written: a write to a pipe longer than PIPE_BUF may
// be cut, and the rest of it must follow before another thread's line.
std::mutex gWriteLock;

// One line, built in memory and written to standard error with one
// write(2) by Emit: lines from different threads never mix, and nothing is
// shared but the descriptor. Most lines fit the buffer on the stack; a long
// string's line goes to the heap.
class Line {
 public:
  Line() = default;
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // Ends the line and writes it.
  void Emit() {
    Put('\n');
    std::lock_guard<std::mutex> hold(gWriteLock);
    const char* p = data;
    size_t left = size;
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to write: the line is lost, as the trace's only output
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

  Line& Put(const char* bytes, size_t n) {
    Reserve(n);
    std::memcpy(data + size, bytes, n);
    size += n;
    return *this;
  }
  Line& Put(const char* text) { return Put(text, std::strlen(text)); }
  Line& Put(char c) { return Put(&c, 1); }
  Line& Put(const xstring& s) { return Put(s.CastToCString(), s.Length()); }
  Line& Bool(unsigned char v) { return Put(v ? "true" : "false"); }
  // Signed decimal, as the standard streams write it by default.
  Line& Number(int64_t v) { return Format("%" PRId64, v); }
  // Six significant digits in the shorter of fixed and exponent notation
  // (1e+126, 0.333333, nan), as the standard streams write a double by
  // default.
  Line& Real(double v) { return Format("%g", v); }
  // " MSW = hi LSW = lo": the two 32-bit halves in lowercase hexadecimal.
  Line& Halves(uint64_t v) {
    return Format(" MSW = %" PRIx32 " LSW = %" PRIx32, static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v));
  }

 private:
  template <class... A>
  Line& Format(const char* format, A... args) {
    char text[64];
    int n = std::snprintf(text, sizeof text, format, args...);
    return Put(text, n > 0 ? static_cast<size_t>(n) : 0);
  }
  void Reserve(size_t more) {
    if (size + more <= capacity) return;
    const size_t grown = 2 * (size + more);
    std::unique_ptr<char[]> bigger(new char[grown]);
    std::memcpy(bigger.get(), data, size);
    heap = std::move(bigger);
    data = heap.get();
    capacity = grown;
  }

  char small[256];
  std::unique_ptr<char[]> heap;
  char* data = small;
  size_t size = 0;
  size_t capacity = sizeof small;
};

}  // namespace

void Name(const char* op) { Line().Put(op).Emit(); }

void SendBool(const char* op, unsigned char v) { Line().Put(op).Put(" (").Bool(v).Put(')').Emit(); }

void SendByte(const char* op, signed char v) { Line().Put(op).Put(" (").Put(static_cast<char>(v)).Put(')').Emit(); }

void SendNumber(const char* op, int64_t v) { Line().Put(op).Put(" (").Number(v).Put(')').Emit(); }

void SendReal(const char* op, double v) { Line().Put(op).Put(" (").Real(v).Put(')').Emit(); }

void SendString(const xstring& v) { Line().Put("sendString (\"").Put(v).Put("\")").Emit(); }

void SendHandle(const char* op, uint64_t v) { Line().Put(op).Put(" (").Halves(v).Put(')').Emit(); }

void SendNil(const char* op) { Line().Put(op).Put(" (nil)").Emit(); }

void SendOptString(const xstring& v) { Line().Put("sendOptString (").Put(v).Put(')').Emit(); }

void SendUnshown(const char* op, uint64_t) { Line().Put(op).Put(" ()").Emit(); }

void RecvBool(const char* op, unsigned char v) { Line().Put(op).Put(": ").Bool(v).Emit(); }

void RecvByte(const char* op, signed char v) { Line().Put(op).Put(": ").Put(static_cast<char>(v)).Emit(); }

void RecvNumber(const char* op, int64_t v) { Line().Put(op).Put(": ").Number(v).Emit(); }

void RecvReal(const char* op, double v) { Line().Put(op).Put(": ").Real(v).Emit(); }

void RecvString(const xstring& v) { Line().Put("recvString: \"").Put(v).Put('"').Emit(); }

void RecvStringBytes(const char* bytes, size_t n) {
  const void* zero = std::memchr(bytes, 0, n);
  if (zero != nullptr) n = static_cast<size_t>(static_cast<const char*>(zero) - bytes);
  Line().Put("recvString: \"").Put(bytes, n).Put('"').Emit();
}

void RecvHandle(const char* op, uint64_t v) { Line().Put(op).Put(": ").Halves(v).Emit(); }

void RefusedPeer(unsigned peerUid, unsigned ownUid) {
  const std::string peer = gvtUserName(peerUid);
  const std::string own = gvtUserName(ownUid);
  Line()
      .Put("server-side connection: refused a peer of user ")
      .Put(peer.data(), peer.size())
      .Put("; only ")
      .Put(own.data(), own.size())
      .Put(" may connect")
      .Emit();
}

void RefusedTlsPeer(const char* detail) {
  Line().Put("server-side connection: refused a peer whose TLS handshake failed: ").Put(detail).Emit();
}

void UnreadTimeout(const char* variable, const char* text, double seconds) {
  Line()
      .Put("connect to server: ")
      .Put(variable)
      .Put(" \"")
      .Put(text)
      .Put("\" is not a number; the timeout is ")
      .Real(seconds)
      .Put(" s")
      .Emit();
}

}  // namespace zunrpcTrace
