// bench_responder: the far end of the Java benchmarks, in its own process.
//
//   bench_responder [--cpu N] [--local PATH]
//
// Prints "TRANSPORT-PORT RAW-PORT" as its first line, then serves every
// connection on either port on a thread of its own, until its standard input
// ends (so it goes when the JVM that started it goes, however that ends).
// With --local, a Unix-domain stream socket made at PATH serves what the
// raw port serves (its file stays: the caller removes it).
// With --cpu, every thread stays on CPU N: where the scheduler puts the
// thread a round trip wakes changes a loopback round trip from one
// connection to the next far more than the transport's own cost, so the
// figures compared with each other fix it.
//
// The transport port speaks the wire format through zunrpcTcpXport:
//   Call (01), int n            -> Return (02), real n * 0.5
//   the peer closing, or any other kind, ends the connection.
// The raw port is a bare-socket source and sink of string batches, so that
// neither direction of a throughput figure waits for a decoder:
//   't', int len, int count, then count strings of len bytes (the 2-byte
//        count and the bytes)  -> 02 and the real count, once all have come
//   'g', int len, int count    -> 02, then count strings of len bytes
// and, for the per-value figures, two modes that last as long as the
// connection:
//   'k', int, int (ignored)    a sink: every later byte is read and dropped
//   'f', int count, int form   a feed: for every later byte, count values of
//        the form, written at once; form is (kind << 24 | optional << 16 |
//        size), kind 'z' boolean, 'i' integer of size bytes, 'r' real, 's'
//        string of size bytes; value i is i % 100 (boolean: i % 2; string:
//        letters), each after a 00 flag when optional is 1
//   'e', int spin, int size    an echo, the raw pair of a round trip: every
//        later request of size bytes (4 to 64) -> 02 and the request's
//        last 4 bytes; each request read as the spin says: with spin 0,
//        blocking reads; else each read first reads without blocking for
//        up to spin microseconds
// The ints are big-endian, the real little-endian, as on the wire.

#include <errno.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "benchpeer.h"
#include "benchsocket.h"
#include "zuntcpxport.h"

namespace {

using benchsocket::Fd;

void serveTransport(std::unique_ptr<zunrpcTcpXport> x) {
  zunrpcSerializer wire;
  x->useSerializer(&wire);
  answerRoundTrips(*x);
  x->close();
}

uint32_t bigEndianAt(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return ntohl(v);
}

// One batch as it travels: the Return byte, then count strings of len
// printable bytes.
std::string encodedBatch(uint32_t len, uint32_t count) {
  std::string b(1, '\x02');
  b.reserve(1 + size_t{count} * (2 + len));
  for (uint32_t i = 0; i < count; ++i) {
    b += static_cast<char>(len >> 8);
    b += static_cast<char>(len & 0xff);
    for (uint32_t k = 0; k < len; ++k) b += static_cast<char>('a' + (i + k) % 26);
  }
  return b;
}

// The values a feed writes, as the transport encodes them.
std::string fedBatch(uint32_t count, uint32_t form) {
  char kind = static_cast<char>(form >> 24);
  bool optional = (form >> 16 & 0xff) != 0;
  uint32_t size = form & 0xffff;
  std::string b;
  for (uint32_t i = 0; i < count; ++i) {
    if (optional) b += '\0';
    uint64_t v = i % 100;
    switch (kind) {
      case 'z': b += static_cast<char>(i % 2); break;
      case 'i':
        for (uint32_t k = size; k-- > 0;) b += static_cast<char>(v >> (8 * k));
        break;
      case 'r': {
        double d = static_cast<double>(v);
        b.append(reinterpret_cast<const char*>(&d), sizeof d);
        break;
      }
      case 's':
        b += static_cast<char>(size >> 8);
        b += static_cast<char>(size & 0xff);
        for (uint32_t k = 0; k < size; ++k) b += static_cast<char>('a' + (i + k) % 26);
        break;
      default: return std::string();
    }
  }
  return b;
}

void serveRaw(Fd fd) {
  std::vector<char> sink(1 << 16);
  std::map<std::pair<uint32_t, uint32_t>, std::string> given;  // by len and count, each made once
  char request[9];
  while (benchsocket::recvAll(fd.get(), request, sizeof request)) {
    uint32_t len = bigEndianAt(request + 1);
    uint32_t count = bigEndianAt(request + 5);
    if (request[0] == 'k') {
      for (;;) {
        ssize_t n = ::recv(fd.get(), sink.data(), sink.size(), 0);
        if (n <= 0 && !(n < 0 && errno == EINTR)) return;
      }
    }
    if (request[0] == 'f') {
      std::string batch = fedBatch(len, count);  // here: the count, then the form
      char next;
      while (!batch.empty() && benchsocket::recvAll(fd.get(), &next, 1)) {
        if (!benchsocket::sendAll(fd.get(), batch.data(), batch.size())) return;
      }
      return;
    }
    if (request[0] == 'e') {
      const std::chrono::microseconds spin(len);  // here: the spin, then the size
      char in[64];
      if (count < 4 || count > sizeof in) return;
      char answer[5] = {2};
      while (benchsocket::recvAll(fd.get(), in, count, spin)) {
        std::memcpy(answer + 1, in + count - 4, 4);
        if (!benchsocket::sendAll(fd.get(), answer, sizeof answer)) return;
      }
      return;
    }
    if (len > 65535) return;
    if (request[0] == 't') {
      for (size_t left = size_t{count} * (2 + len); left > 0;) {
        size_t n = left < sink.size() ? left : sink.size();
        if (!benchsocket::recvAll(fd.get(), sink.data(), n)) return;
        left -= n;
      }
      char ack[9] = {2};
      double got = count;
      std::memcpy(ack + 1, &got, 8);
      if (!benchsocket::sendAll(fd.get(), ack, sizeof ack)) return;
    } else if (request[0] == 'g') {
      std::string& batch = given[{len, count}];
      if (batch.empty()) batch = encodedBatch(len, count);
      if (!benchsocket::sendAll(fd.get(), batch.data(), batch.size())) return;
    } else {
      return;
    }
  }
}

template <class L>
[[noreturn]] void acceptRaw(L* l) {
  try {
    for (;;) std::thread(serveRaw, l->accept()).detach();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_responder: %s\n", e.what());
    _exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* local = nullptr;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 < argc && std::strcmp(argv[i], "--cpu") == 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(std::atoi(argv[i + 1]), &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) {  // the threads made from now on inherit it
        std::perror("bench_responder: sched_setaffinity");
        return 1;
      }
    } else if (i + 1 < argc && std::strcmp(argv[i], "--local") == 0) {
      local = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: bench_responder [--cpu N] [--local PATH]\n");
      return 2;
    }
  }
  try {
    std::unique_ptr<zunrpcTcpXport> server = zunrpcTcpXport::openServer(0);
    benchsocket::Listener raw(SOMAXCONN);
    std::unique_ptr<benchsocket::LocalListener> rawLocal;
    if (local) rawLocal = std::make_unique<benchsocket::LocalListener>(local, SOMAXCONN);
    std::printf("%d %d\n", server->getPort(), raw.port());
    std::fflush(stdout);
    std::thread(acceptRaw<benchsocket::Listener>, &raw).detach();
    if (rawLocal) std::thread(acceptRaw<benchsocket::LocalListener>, rawLocal.get()).detach();
    std::thread([] {
      char scratch[256];
      while (::read(0, scratch, sizeof scratch) > 0) {
      }
      _exit(0);
    }).detach();
    for (;;) std::thread(serveTransport, server->acceptNext()).detach();
  } catch (xthrowable* e) {
    xcaught c(e);
    std::fprintf(stderr, "bench_responder: %s\n", c->message().CastToCString());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_responder: %s\n", e.what());
  }
  return 1;
}
