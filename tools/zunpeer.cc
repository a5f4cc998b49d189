// zunpeer: a peer that answers the echo protocol, for demos, tests and
// benchmarks of the Java side.
//
//   zunpeer --listen [PORT] [--once]   listen (port 0 by default: the port
//                                      chosen is printed as the first line)
//                                      and serve each connection on its own
//                                      thread; --once: one connection, then exit
//   zunpeer --listen --local PATH [--once]
//                                      the same on a local socket at PATH
//                                      (the path is printed as the first line)
//   zunpeer --connect HOST:PORT        connect (timeout from
//                                      TVR_JAVA_CONNECT_TIMEOUT) and serve
//   zunpeer --connect --local PATH     the same to a local socket
//   --spin MICROSECONDS, in either role: each receive reads without
//   blocking for up to that long before it sleeps (0, the default: never)
//   --tls-ca PEM [--tls-cert PEM --tls-key PEM] [--tls-require-client-cert]
//   [--tls-server-name NAME], in either role over TCP: TLS, trusting the
//   CAs of --tls-ca, with this end's certificate and key (a listener needs
//   them); a listener may require a client certificate, a client may name
//   the server's certificate's name (by default the host it connects to)
//
// The echo protocol:
//   Call, then a signature string, one letter per value (z boolean, b byte,
//   s short, i int, j long, d real, t string, h handle; upper case for the
//   optional form), then those values
//       -> Return carrying the same values back, in the same order.
//   Two letters move bytes in bulk, one way each: k takes an int N, then N
//   bytes, and gives back the int N; f takes an int N and gives back N
//   bytes, byte i being i mod 256 (N from 0 to 16 MiB).
//   ObtainProxyRef, an int and a handle  -> the handle, bare (no kind).
//   Shutdown                             -> nothing; the program ends.
//   Anything else (another kind, an unknown letter)
//       -> Exception with a string saying why; then the connection closes.
//
// Exit status: 0 after Shutdown or when the peer closed between messages,
// 1 when the connection failed (or could not be made), 2 for bad arguments.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zunrpcsettings.h"
#include "zuntcpxport.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: zunpeer --listen [PORT | --local PATH] [--once] [--spin MICROSECONDS] [TLS]\n"
    "       zunpeer --connect HOST:PORT | --local PATH [--spin MICROSECONDS] [TLS]\n"
    "TLS: --tls-ca PEM [--tls-cert PEM --tls-key PEM] [--tls-require-client-cert]\n"
    "     [--tls-server-name NAME]\n"
    "--local: a local (Unix-domain) socket at PATH instead of TCP; a listener\n"
    "prints its port, or its path, as the first line. --spin: each receive reads\n"
    "without blocking for up to that long before it sleeps (a core stays busy).\n"
    "TLS over TCP, in either role: --tls-ca PEM, the CAs trusted; --tls-cert PEM\n"
    "--tls-key PEM, this end's certificate and key (a listener needs them);\n"
    "--tls-require-client-cert (listener); --tls-server-name NAME (client: the name\n"
    "the server's certificate must be for, by default the host).\n"
    "Answers the echo protocol: Call + signature + values -> Return + the same values;\n"
    "ObtainProxyRef + int + handle -> the handle; Shutdown ends the program.\n"
    "Signature letters: z boolean, b byte, s short, i int, j long, d real, t string,\n"
    "h handle; upper case for the optional form. Bulk bytes: k takes an int N and N\n"
    "bytes, back the int N; f takes an int N, back N bytes (byte i: i mod 256).\n";

// One received value, kept until it is sent back.
struct Value {
  char letter;
  int64_t integer = 0;
  double real = 0;
  xstring text;
};

// The most bytes one k or f value moves.
constexpr int64_t kMaxBulkBytes = 16 << 20;

// Takes a k value's bytes; gives an f value's.
void takeBytes(zunrpcTcpXport& x, size_t n) {
  static thread_local std::vector<signed char> scratch;
  scratch.resize(n);
  x.recvBytes(scratch.data(), n);
}

void giveBytes(zunrpcTcpXport& x, size_t n) {
  static thread_local std::vector<signed char> fed;
  if (fed.size() < n) {
    size_t had = fed.size();
    fed.resize(n);
    for (size_t i = had; i < n; ++i) fed[i] = static_cast<signed char>(i & 0xff);
  }
  x.sendBytes(fed.data(), n);
}

// Receives one value of the signature letter into v; on a fault, says why
// (an unknown letter, a bulk count out of range), else answers "".
std::string receive(zunrpcTcpXport& x, char letter, Value& v) {
  v.letter = letter;
  switch (letter) {
    case 'z': v.integer = x.recvBool(); return "";
    case 'b': v.integer = x.recvByte(); return "";
    case 's': v.integer = x.recvShort(); return "";
    case 'i': v.integer = x.recvInt(); return "";
    case 'j': v.integer = x.recvLong(); return "";
    case 'd': v.real = x.recvReal(); return "";
    case 't': v.text = x.recvString(); return "";
    case 'h': v.integer = static_cast<int64_t>(x.recvHandle()); return "";
    case 'Z': v.integer = x.recvOptBool(); return "";
    case 'B': v.integer = x.recvOptByte(); return "";
    case 'S': v.integer = x.recvOptShort(); return "";
    case 'I': v.integer = x.recvOptInt(); return "";
    case 'J': v.integer = x.recvOptLong(); return "";
    case 'D': v.real = x.recvOptReal(); return "";
    case 'T': v.text = x.recvOptString(); return "";
    case 'H': v.integer = static_cast<int64_t>(x.recvOptHandle()); return "";
    case 'k':
    case 'f':
      v.integer = x.recvInt();
      if (v.integer < 0 || v.integer > kMaxBulkBytes) {
        return "bulk count " + std::to_string(v.integer) + " out of range 0 to " + std::to_string(kMaxBulkBytes);
      }
      if (letter == 'k') takeBytes(x, static_cast<size_t>(v.integer));
      return "";
    default: return "unknown type letter '" + std::string(1, letter) + "'";
  }
}

void send(zunrpcTcpXport& x, const Value& v) {
  switch (v.letter) {
    case 'z': x.sendBool(static_cast<zunrpcBool>(v.integer)); break;
    case 'b': x.sendByte(static_cast<signed char>(v.integer)); break;
    case 's': x.sendShort(static_cast<short>(v.integer)); break;
    case 'i': x.sendInt(static_cast<int>(v.integer)); break;
    case 'j': x.sendLong(v.integer); break;
    case 'd': x.sendReal(v.real); break;
    case 't': x.sendString(v.text); break;
    case 'h': x.sendHandle(static_cast<zunrpcHandle>(v.integer)); break;
    case 'Z': x.sendOptBool(static_cast<zunrpcBool>(v.integer)); break;
    case 'B': x.sendOptByte(static_cast<signed char>(v.integer)); break;
    case 'S': x.sendOptShort(static_cast<short>(v.integer)); break;
    case 'I': x.sendOptInt(static_cast<int>(v.integer)); break;
    case 'J': x.sendOptLong(v.integer); break;
    case 'D': x.sendOptReal(v.real); break;
    case 'T': x.sendOptString(v.text); break;
    case 'H': x.sendOptHandle(static_cast<zunrpcHandle>(v.integer)); break;
    case 'k': x.sendInt(static_cast<int>(v.integer)); break;
    case 'f': giveBytes(x, static_cast<size_t>(v.integer)); break;
  }
}

void refuse(zunrpcTcpXport& x, const std::string& why) {
  x.sendException();
  x.sendString(xstring(why));
  x.sendFlush();
}

enum class Ending { PeerClosed, Shutdown, Refused, Failed };

// Serves one connection until it ends.
Ending serve(zunrpcTcpXport& x) {
  std::vector<Value> values;
  try {
    for (;;) {
      int kind;
      try {
        kind = x.recvMessage();
      } catch (xthrowable* e) {
        // The peer closing between messages is the normal end.
        if (dynamic_cast<xportXConnectionClosed*>(e) == nullptr) throw;
        xrcunirelease(e);
        return Ending::PeerClosed;
      }
      switch (kind) {
        case static_cast<int>(MessageKind::Call): {
          xstring signature = x.recvString();
          values.clear();
          const char* sig = signature.CastToCString();
          for (size_t i = 0; sig[i]; ++i) {
            Value v;
            std::string fault = receive(x, sig[i], v);
            if (!fault.empty()) {
              refuse(x, fault + " at position " + std::to_string(i) + " of signature \"" + sig + "\"");
              return Ending::Refused;
            }
            values.push_back(std::move(v));
          }
          x.sendReturn();
          for (const Value& v : values) send(x, v);
          x.sendFlush();
          break;
        }
        case static_cast<int>(MessageKind::ObtainProxyRef): {
          x.recvInt();
          zunrpcHandle h = x.recvHandle();
          x.sendHandle(h);
          x.sendFlush();
          break;
        }
        case static_cast<int>(MessageKind::Shutdown): return Ending::Shutdown;
        default: refuse(x, "unexpected message kind " + std::to_string(kind)); return Ending::Refused;
      }
    }
  } catch (xthrowable* e) {
    xcaught c(e);
    std::fprintf(stderr, "zunpeer: %s: %s\n", c->getZunTypeName().CastToCString(), c->message().CastToCString());
    return Ending::Failed;
  }
}

// How long each receive spins before it sleeps (--spin).
gvtTimeval gSpin;

// Serves a connection, then closes it; Shutdown ends the whole program.
void serveAndClose(std::unique_ptr<zunrpcTcpXport> x, bool exitAfter) {
  zunrpcSerializer wire;
  x->useSerializer(&wire);
  x->setRecvSpin(gSpin);
  Ending end = serve(*x);
  x->close();
  if (end == Ending::Shutdown || exitAfter) {
    std::fflush(stdout);
    // Other connections may be mid-conversation on their threads: end at once.
    _exit(end == Ending::Failed ? kExitFailed : kExitOk);
  }
}

bool parsePort(const char* text, int& port) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > 65535) return false;
  port = static_cast<int>(v);
  return true;
}

int usageError(const char* why) {
  std::fprintf(stderr, "zunpeer: %s\n%s", why, kUsage);
  return kExitUsage;
}

// Where to listen or connect: a TCP port or host and port, or a local
// socket's path.
struct Where {
  const char* path = nullptr;    // --local PATH
  const char* target = nullptr;  // HOST:PORT or PORT
  bool tls = false;              // any --tls-* given
  zunrpcTlsSettings tlsSettings;
};

int listenMode(const Where& where, int port, bool once) {
  std::unique_ptr<zunrpcTcpXport> server;
  try {
    if (where.path) {
      server = zunrpcTcpXport::openLocalServer(where.path);
    } else if (where.tls) {
      server = zunrpcTcpXport::openServer(zunrpcListenAddress(), port, where.tlsSettings);
    } else {
      server = zunrpcTcpXport::openServer(port);
    }
  } catch (xthrowable* e) {
    xcaught c(e);
    std::fprintf(stderr, "zunpeer: %s\n", c->message().CastToCString());
    return kExitFailed;
  }
  if (where.path) {
    std::printf("%s\n", where.path);
  } else {
    std::printf("%d\n", server->getPort());
  }
  std::fflush(stdout);
  for (;;) {
    std::unique_ptr<zunrpcTcpXport> x;
    try {
      x = server->acceptNext();
    } catch (xthrowable* e) {
      xcaught c(e);
      std::fprintf(stderr, "zunpeer: %s\n", c->message().CastToCString());
      return kExitFailed;
    }
    if (once) {
      // No one else is served: the listener goes now (and a local socket's
      // file with it), before the program ends without a close.
      server->close();
      serveAndClose(std::move(x), true);
      return kExitOk;  // not reached
    }
    std::thread(serveAndClose, std::move(x), false).detach();
  }
}

int connectMode(const Where& where) {
  const char* target = where.path ? where.path : where.target;
  std::string host;
  int port = 0;
  if (!where.path) {
    const char* colon = std::strrchr(target, ':');
    if (!colon || colon == target || !parsePort(colon + 1, port)) return usageError("--connect wants HOST:PORT");
    host.assign(target, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  std::unique_ptr<zunrpcTcpXport> x;
  try {
    if (where.path) {
      x = zunrpcTcpXport::openLocalClient(where.path, zunrpcConnectTimeout());
    } else if (where.tls) {
      x = zunrpcTcpXport::openClient(host.c_str(), port, zunrpcConnectTimeout(), where.tlsSettings);
    } else {
      x = zunrpcTcpXport::openClient(host.c_str(), port, zunrpcConnectTimeout());
    }
  } catch (xthrowable* e) {
    xcaught c(e);
    std::fprintf(stderr, "zunpeer: cannot connect to %s: %s\n", target, c->message().CastToCString());
    return kExitFailed;
  }
  serveAndClose(std::move(x), true);
  return kExitOk;  // not reached
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usageError("say --listen or --connect");
  std::string mode = argv[1];
  if (mode == "--help" || mode == "-h") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (mode != "--listen" && mode != "--connect") return usageError(("unknown option " + mode).c_str());
  const bool listen = mode == "--listen";
  Where where;
  bool once = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tls-ca" || arg == "--tls-cert" || arg == "--tls-key" || arg == "--tls-server-name") {
      if (i + 1 == argc) return usageError((arg + " takes a value").c_str());
      const char* value = argv[++i];
      zunrpcTlsSettings& t = where.tlsSettings;
      (arg == "--tls-ca"     ? t.caFile
       : arg == "--tls-cert" ? t.certFile
       : arg == "--tls-key"  ? t.keyFile
                             : t.serverName) = value;
      where.tls = true;
    } else if (arg == "--tls-require-client-cert") {
      where.tlsSettings.requireClientCert = true;
      where.tls = true;
    } else if (arg == "--local" || arg == "--spin") {
      if (i + 1 == argc) return usageError((arg + " takes a value").c_str());
      const char* value = argv[++i];
      if (arg == "--local") {
        where.path = value;
        continue;
      }
      char* end = nullptr;
      long long us = std::strtoll(value, &end, 10);
      if (end == value || *end != '\0' || us < 0) return usageError("--spin takes a count of microseconds, 0 or more");
      gSpin = gvtTimeval::FromDouble(static_cast<double>(us) / 1e6);
    } else if (listen && arg == "--once") {
      once = true;
    } else if (!where.target && arg.compare(0, 2, "--") != 0) {
      where.target = argv[i];
    } else {
      return usageError(("unexpected argument " + arg).c_str());
    }
  }
  if (where.path && where.target) return usageError("--local PATH stands instead of a port or HOST:PORT");
  if (where.path && where.tls) return usageError("TLS is for TCP: --tls-* do not go with --local");
  if (where.tls && where.tlsSettings.caFile.empty()) return usageError("TLS needs --tls-ca PEM");
  if (listen) {
    int port = 0;
    if (where.target && !parsePort(where.target, port)) {
      return usageError("--listen takes a port from 0 to 65535, or --local PATH");
    }
    return listenMode(where, port, once);
  }
  if (!where.path && !where.target) return usageError("--connect takes HOST:PORT or --local PATH");
  return connectMode(where);
}
