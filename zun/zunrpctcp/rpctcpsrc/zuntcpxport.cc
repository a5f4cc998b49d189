#include "zuntcpxport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <typeinfo>

#include "gvttls.h"
#include "zunrpcsettings.h"
#include "zunrpctrace.h"
#include "zunrpcutf16.h"
#include "zunrpcvalues.h"
#include "zuntcppaths.h"

namespace {

constexpr gvtTimeval kFirstPause = gvtTimeval::Millis(1);
constexpr gvtTimeval kLongestPause = gvtTimeval::Millis(20);

// One connect attempt of openClient or openLocalClient: to the address, of
// either kind, by connect, with the stream.
template <class Address>
struct ConnectData {
  Address* address;
  gvtSocketStream* stream;
  bool (*connect)(gvtSocketStream&, Address&, gvtTimeval);
};

template <class Address>
bool connectAttempt(gvtTimeval wait, void* data) {
  auto* d = static_cast<ConnectData<Address>*>(data);
  return d->connect(*d->stream, *d->address, wait);
}

void traceRefusedPeer(unsigned peerUid, unsigned ownUid) {
  if (ZUNRPC_TRACING()) zunrpcTrace::RefusedPeer(peerUid, ownUid);
}

void traceRefusedTlsPeer(const std::string& detail) {
  if (ZUNRPC_TRACING()) zunrpcTrace::RefusedTlsPeer(detail.c_str());
}

constexpr const char* kClosing = "the transport is closing";

// A listening transport and the stream its next client goes to: its own, or
// a new transport's.
struct AcceptData {
  zunrpcTcpXport* listener;
  gvtSocketStream* stream;
};

gvtTimeval Shorter(gvtTimeval a, gvtTimeval b) { return b > a ? a : b; }

// Seconds as %g prints them: "2", "0.5", "1e-09".
std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

double SecondsOf(gvtTimeval t) { return t.tv_sec + t.tv_usec / 1e6; }

// x, encoding with this library's serializer from now on.
std::unique_ptr<zunrpcTcpXport> readyToSend(std::unique_ptr<zunrpcTcpXport> x) {
  x->useSerializer(&zunrpcSerializer::standard());
  return x;
}

}  // namespace

zunrpcTcpXport::zunrpcTcpXport()
    : attemptTimeout(gvtTimeval::Infinite()),
      connectTimeout(gvtTimeval::Infinite()),
      recvTimeout(gvtTimeval::Infinite()) {
  attemptTimeout.Normalize();
  connectTimeout.Normalize();
  recvTimeout.Normalize();
}

zunrpcTcpXport::~zunrpcTcpXport() = default;

std::unique_ptr<zunrpcTcpXport> zunrpcTcpXport::openClient(const char* host, int port, gvtTimeval timeout) {
  return openClient(host, port, timeout, SecondsOf(timeout));
}

std::unique_ptr<zunrpcTcpXport> zunrpcTcpXport::openClient(const char* host, int port, gvtTimeval timeout,
                                                           double seconds) {
  gvtNetAddress address(port, host);
  const std::string where = std::string(host ? host : "") + ":" + std::to_string(port);
  return zunrpcTcpPaths::connectWithin(address, &gvtNetBaseServer::Connect, where, timeout, seconds);
}

std::unique_ptr<zunrpcTcpXport> zunrpcTcpXport::openClient(const char* host, int port, gvtTimeval timeout,
                                                           const zunrpcTlsSettings& tls) {
  return openClient(host, port, timeout, SecondsOf(timeout), tls);
}

std::unique_ptr<zunrpcTcpXport> zunrpcTcpXport::openClient(const char* host, int port, gvtTimeval timeout,
                                                           double seconds, const zunrpcTlsSettings& tls) {
  gvtNetAddress address(port, host);
  if (!address.invalid().empty()) xportXBadArgument::Throw(kConnectLabel, address.invalid().c_str());
  std::shared_ptr<gvtTlsContext> context = zunrpcTcpPaths::tlsContext(false, tls);
  const std::string given = host ? host : "";
  const std::string where = given + ":" + std::to_string(port);
  // One deadline for the connect and the handshake.
  gvtTimeval t = timeout;
  t.Normalize();
  const gvtTimeval deadline = t.IsInfinite() ? t : gvtTimeval::GetTimeOfDay() + t;
  std::unique_ptr<zunrpcTcpXport> x =
      zunrpcTcpPaths::connectWithin(address, &gvtNetBaseServer::Connect, where, timeout, seconds);
  std::string name = tls.serverName;
  if (name.empty()) name = given.empty() ? gvtNetBaseServer::kDefaultListenAddress : given;
  std::unique_ptr<gvtTlsSession> session = context->NewClientSession(name);
  if (!session) xportXTls::Throw(kTlsHandshakeLabel, "cannot start a TLS session");
  bool timedOut = false;
  if (!x->stream.StartTls(std::move(session), deadline, timedOut)) {
    std::string detail = x->stream.Tls()->failure();
    if (timedOut || detail.empty()) detail = "no TLS answer from " + where + ", timeout " + Seconds(seconds) + " s";
    xportXTls::Throw(kTlsHandshakeLabel, detail.c_str());
  }
  x->tlsContext = std::move(context);
  return x;
}

std::shared_ptr<gvtTlsContext> zunrpcTcpPaths::tlsContext(bool server, const zunrpcTlsSettings& tls) {
  gvtTlsConfig config{tls.caFile, tls.certFile, tls.keyFile, tls.requireClientCert};
  gvtTlsSetupError error;
  std::shared_ptr<gvtTlsContext> context =
      gvtTlsContext::Make(server ? gvtTlsContext::Role::Server : gvtTlsContext::Role::Client, config, error);
  if (context) return context;
  if (error.kind == gvtTlsSetupError::Kind::Unavailable) {
    xportXTls::Throw(zunrpcTcpXport::kTlsLabel, error.detail.c_str());
  }
  xportXBadArgument::Throw(zunrpcTcpXport::kTlsSettingsLabel, error.detail.c_str());
}

void zunrpcTcpPaths::raiseTlsFailure(zunrpcTcpXport& x, const char* label) {
  const gvtTlsSession* t = x.stream.Tls();
  if (!t || t->failure().empty()) return;
  if (t->failureIsAlert()) xportXTls::Throw(zunrpcTcpXport::kTlsHandshakeLabel, t->failure().c_str());
  xportXConnectionClosed::Throw(label, t->failure().c_str());
}

template <class Address>
std::unique_ptr<zunrpcTcpXport> zunrpcTcpPaths::connectWithin(Address& address,
                                                              bool (*connect)(gvtSocketStream&, Address&, gvtTimeval),
                                                              const std::string& where, gvtTimeval timeout,
                                                              double seconds) {
  // No attempt could ever reach it: say so now, not at the deadline.
  if (!address.invalid().empty()) xportXBadArgument::Throw(zunrpcTcpXport::kConnectLabel, address.invalid().c_str());
  std::unique_ptr<zunrpcTcpXport> x(new zunrpcTcpXport);
  x->connectTimeout = timeout;
  ConnectData<Address> data{&address, &x->stream, connect};
  if (!untilDeadline(*x, &connectAttempt<Address>, &data, x->connectTimeout)) {
    const std::string& cause = address.error();
    std::string detail =
        (cause.empty() ? std::string("no answer") : cause) + ": " + where + ", timeout " + Seconds(seconds) + " s";
    xportXTimeout::Throw(zunrpcTcpXport::kConnectLabel, detail.c_str());
  }
  return x;
}

std::unique_ptr<zunrpcTcpXport> zunrpcTcpXport::openServer(const char* address, int port, gvtTimeval lookupTimeout) {
  gvtNetAddress where(port, address == nullptr || *address == '\0' ? gvtNetBaseServer::kDefaultListenAddress : address);
  // Nothing could ever listen there: a fault of the arguments, not of the
  // system.
  if (!where.invalid().empty()) xportXBadArgument::Throw("openServer", where.invalid().c_str());
  std::unique_ptr<zunrpcTcpXport> x(new zunrpcTcpXport);
  if (!x->server.Init(where, lookupTimeout)) xportXListenFailed::Throw("openServer", x->server.error().c_str());
  return x;
}

std::unique_ptr<zunrpcTcpXport> zunrpcTcpXport::openServer(const char* address, int port, const zunrpcTlsSettings& tls,
                                                           gvtTimeval lookupTimeout) {
  gvtNetAddress where(port, address == nullptr || *address == '\0' ? gvtNetBaseServer::kDefaultListenAddress : address);
  if (!where.invalid().empty()) xportXBadArgument::Throw("openServer", where.invalid().c_str());
  std::shared_ptr<gvtTlsContext> context = zunrpcTcpPaths::tlsContext(true, tls);
  std::unique_ptr<zunrpcTcpXport> x = openServer(address, port, lookupTimeout);
  x->tlsContext = std::move(context);
  x->tlsAcceptor.reset(new gvtTlsAcceptor);
  return x;
}

std::unique_ptr<zunrpcTcpXport> zunrpcTcpXport::openServer(int port) {
  return openServer(zunrpcListenAddress(), port == -1 ? 0 : port);
}

std::unique_ptr<zunrpcTcpXport> zunrpcTcpXport::openLocalClient(const char* path, gvtTimeval timeout) {
  return openLocalClient(path, timeout, SecondsOf(timeout));
}

std::unique_ptr<zunrpcTcpXport> zunrpcTcpXport::openLocalClient(const char* path, gvtTimeval timeout, double seconds) {
  gvtLocalAddress address(path);
  return zunrpcTcpPaths::connectWithin(address, &gvtNetBaseServer::ConnectLocal, address.path(), timeout, seconds);
}

std::unique_ptr<zunrpcTcpXport> zunrpcTcpXport::openLocalServer(const char* path) {
  gvtLocalAddress address(path);
  if (!address.invalid().empty()) xportXBadArgument::Throw("openServer", address.invalid().c_str());
  std::unique_ptr<zunrpcTcpXport> x(new zunrpcTcpXport);
  x->server.OnRefusedPeer(&traceRefusedPeer);
  if (!x->server.InitLocal(address, zunrpcLocalAnyUser())) {
    xportXListenFailed::Throw("openServer", x->server.error().c_str());
  }
  return x;
}

std::unique_ptr<zunrpcTcpXport> zunrpcTcpXport::adoptConnection(gvtFd fd) {
  std::unique_ptr<zunrpcTcpXport> x(new zunrpcTcpXport);
  x->stream.Attach(std::move(fd));
  return x;
}

std::unique_ptr<zunrpcTcpXport> zunrpcTcpXport::connect(const char* host, int port, gvtTimeval timeout) {
  return readyToSend(openClient(host, port, timeout));
}

std::unique_ptr<zunrpcTcpXport> zunrpcTcpXport::listen(const char* address, int port, gvtTimeval lookupTimeout) {
  return readyToSend(openServer(address, port, lookupTimeout));
}

std::unique_ptr<zunrpcTcpXport> zunrpcTcpXport::listen(int port) { return readyToSend(openServer(port)); }

std::unique_ptr<zunrpcTcpXport> zunrpcTcpXport::connectLocal(const char* path, gvtTimeval timeout) {
  return readyToSend(openLocalClient(path, timeout));
}

std::unique_ptr<zunrpcTcpXport> zunrpcTcpXport::listenLocal(const char* path) {
  return readyToSend(openLocalServer(path));
}

bool zunrpcTcpPaths::acceptAttempt(gvtTimeval wait, void* data) {
  auto* d = static_cast<AcceptData*>(data);
  zunrpcTcpXport& x = *d->listener;
  if (x.isWoken()) xportXNotConnected::Throw(zunrpcTcpXport::kAcceptLabel, kClosing);
  // A server that stopped listening will never accept: retrying would spin.
  if (!x.server.IsListening()) xportXNotConnected::Throw(zunrpcTcpXport::kAcceptLabel, "not listening");
  std::unique_ptr<gvtTlsSession> session;
  gvtFd connection = x.tlsAcceptor ? x.tlsAcceptor->Accept(x.server, *x.tlsContext, wait, session, &traceRefusedTlsPeer)
                                   : x.server.AcceptOne(wait);
  if (!connection.valid()) return false;
  std::lock_guard<std::mutex> hold(x.fdLock);
  // A wake that came while the client was being accepted did not see its
  // descriptor: the client is dropped (its end sees the close) instead.
  if (x.isWoken()) xportXNotConnected::Throw(zunrpcTcpXport::kAcceptLabel, kClosing);
  if (session) {
    d->stream->AttachTls(std::move(connection), std::move(session));
  } else {
    d->stream->Attach(std::move(connection));
  }
  return true;
}

void zunrpcTcpXport::awaitConnection() {
  AcceptData data{this, &stream};
  retryUntilDeadline(&zunrpcTcpPaths::acceptAttempt, &data, connectTimeout, kAcceptLabel);
}

std::unique_ptr<zunrpcTcpXport> zunrpcTcpXport::acceptNext() {
  std::unique_ptr<zunrpcTcpXport> x(new zunrpcTcpXport);
  AcceptData data{this, &x->stream};
  retryUntilDeadline(&zunrpcTcpPaths::acceptAttempt, &data, gvtTimeval::Infinite(), kAcceptLabel);
  if (serializer != nullptr) x->useSerializer(serializer);
  return x;
}

void zunrpcTcpXport::useSerializer(gvtIOSerializer* s) {
  stream.Use(s);
  serializer = s;
  // The direct paths and the bulk calls write and read this library's
  // encoding themselves: only for that serializer exactly (a subclass may
  // encode otherwise); the direct paths only while no trace line is due.
  ownEncoding = s != nullptr && typeid(*s) == typeid(zunrpcSerializer);
  direct = ownEncoding && !ZUNRPC_TRACING();
}

void zunrpcTcpXport::close() {
  std::lock_guard<std::mutex> hold(fdLock);
  if (stream.IsOpen()) {
    if (!isWoken()) stream.SendWhatFits();
    stream.Close();
  }
  if (server.IsListening()) server.Shutdown();
  // Handshakes still in progress end with the server.
  if (tlsAcceptor) tlsAcceptor.reset(new gvtTlsAcceptor);
  scratchBytes.reset();
  scratchSize = 0;
}

void zunrpcTcpXport::wake() {
  std::lock_guard<std::mutex> hold(fdLock);
  woken.store(true, std::memory_order_release);
  // The descriptors stay open, so the numbers the blocked call holds still
  // name these sockets; close() releases them.
  stream.ShutdownSocket();
  server.ShutdownSocket();
}

void zunrpcTcpXport::setRecvTimeout(gvtTimeval timeout) {
  gvtTimeval t = timeout;
  setRecvTimeout(timeout, SecondsOf(t.Normalize()));
}

void zunrpcTcpXport::setRecvTimeout(gvtTimeval timeout, double seconds) {
  recvTimeout = timeout;
  recvTimeout.Normalize();
  recvTimeoutSeconds = seconds;
}

void zunrpcTcpXport::setRecvSpin(gvtTimeval spin) {
  spin.Normalize();
  if (!spin.IsInfinite() && spin.tv_sec < 0) {
    zunrpcTcpPaths::raiseBadSpan("setRecvSpin", SecondsOf(spin), zunrpcTcpPaths::kSpinRule);
  }
  recvSpin = spin;
  stream.SetSpin(spin);
}

void zunrpcTcpPaths::raiseBadSpan(const char* label, double seconds, const char* rule) {
  xportXBadArgument::Throw(label, (Seconds(seconds) + " seconds: " + rule).c_str());
}

void zunrpcTcpXport::retryUntilDeadline(Attempt attempt, void* data, gvtTimeval timeout, const char* label) {
  if (!zunrpcTcpPaths::untilDeadline(*this, attempt, data, timeout)) xportXTimeout::Throw(label);
}

bool zunrpcTcpPaths::untilDeadline(zunrpcTcpXport& x, zunrpcTcpXport::Attempt attempt, void* data, gvtTimeval timeout) {
  const bool finite = !timeout.IsInfinite();
  gvtTimeval wait = x.attemptTimeout;
  if (finite && x.attemptTimeout.IsInfinite()) wait = timeout;
  const gvtTimeval deadline = finite ? gvtTimeval::GetTimeOfDay() + timeout : timeout;
  // A failed attempt is not repeated at once: one that fails quickly (a
  // refused connect, a host not found) would otherwise burn a core, and
  // hammer the resolver, until the deadline.
  gvtTimeval pause = kFirstPause;
  for (;;) {
    if (x.pollHook) x.pollHook(x.pollHookData);
    if (attempt(wait, data)) return true;
    if (finite) {
      gvtTimeval now = gvtTimeval::GetTimeOfDay();
      if (!(deadline > now)) return false;
      gvtTimeval left = deadline - now;
      if (left < pause + pause) {
        // An attempt after the pause would have less time than the pause
        // itself, too little to tell anything (a look-up would only run
        // out of time): the wait ends at the deadline, and what the last
        // attempt met stands as the cause.
        gvtSleep(left);
        return false;
      }
      gvtSleep(pause);
      // An attempt ends by the deadline, whatever it waits for.
      wait = Shorter(wait, deadline - gvtTimeval::GetTimeOfDay());
    } else {
      gvtSleep(pause);
    }
    pause = Shorter(pause + pause, kLongestPause);
  }
}

// ---- the operations ----
//
// Each is its direct path (zuntcppaths.h), instantiated from its type's
// entry in zunrpcvalues.h.

void zunrpcTcpXport::sendCall() { zunrpcTcpPaths::sendKind(*this, MessageKind::Call, "sendCall"); }
void zunrpcTcpXport::sendReturn() { zunrpcTcpPaths::sendKind(*this, MessageKind::Return, "sendReturn"); }
void zunrpcTcpXport::sendException() { zunrpcTcpPaths::sendKind(*this, MessageKind::Exception, "sendException"); }
void zunrpcTcpXport::sendNativeCall() { zunrpcTcpPaths::sendKind(*this, MessageKind::NativeCall, "sendNativeCall"); }
void zunrpcTcpXport::sendObtainProxyRef() {
  zunrpcTcpPaths::sendKind(*this, MessageKind::ObtainProxyRef, "sendObtainProxyRef");
}
void zunrpcTcpXport::sendRemoveProxyRef() {
  zunrpcTcpPaths::sendKind(*this, MessageKind::RemoveProxyRef, "sendRemoveProxyRef");
}
void zunrpcTcpXport::sendShutdown() { zunrpcTcpPaths::sendKind(*this, MessageKind::Shutdown, "sendShutdown"); }

#define ZUNRPC_OPERATIONS(Name, T, ...)                                                               \
  void zunrpcTcpXport::send##Name(T v) { zunrpcTcpPaths::send<zunrpc##Name##Value>(*this, v); }       \
  void zunrpcTcpXport::sendOpt##Name(T v) { zunrpcTcpPaths::sendOpt<zunrpc##Name##Value>(*this, v); } \
  T zunrpcTcpXport::recv##Name() { return zunrpcTcpPaths::recv<zunrpc##Name##Value>(*this); }         \
  T zunrpcTcpXport::recvOpt##Name() { return zunrpcTcpPaths::recvOpt<zunrpc##Name##Value>(*this); }
ZUNRPC_VALUES(ZUNRPC_OPERATIONS)
#undef ZUNRPC_OPERATIONS

void zunrpcTcpXport::recvStringBytesWith(TakeBytes take, void* data) {
  zunrpcTcpPaths::recvStringBytes(*this, [&](const char* bytes, size_t n) { take(data, bytes, n); });
}

bool zunrpcTcpXport::recvOptStringBytesWith(TakeBytes take, void* data) {
  return zunrpcTcpPaths::recvOptStringBytes(*this, [&](const char* bytes, size_t n) { take(data, bytes, n); });
}

// ---- sends ----

void zunrpcTcpXport::requireConnection(const char* label) const {
  if (!stream.IsOpen()) zunrpcTcpPaths::raiseNoConnection(label);
}

void zunrpcTcpPaths::raiseNoConnection(const char* label) {
  xportXNotConnected::Throw(label, "the transport has no connection");
}

void zunrpcTcpPaths::sendKindGeneral(zunrpcTcpXport& x, MessageKind kind, const char* name) {
  x.requireConnection(name);
  if (ZUNRPC_TRACING()) zunrpcTrace::Name(name);
  zunrpcCodec<MessageKind, char>::Write(x.stream, kind);
}

// A send without a connection raises at once (requireConnection). A write
// that cannot be buffered (the buffer had to go out and the connection is
// broken, or there is no serializer) is remembered by the stream and raised
// by the next sendFlush.
template <class V>
__attribute__((noinline)) void zunrpcTcpPaths::sendGeneral(zunrpcTcpXport& x, typename V::Type v) {
  x.requireConnection(V::kSend);
  if (ZUNRPC_TRACING()) V::TraceSend(V::kSend, v);
  V::Write(x.stream, v);
}

template <class V>
__attribute__((noinline)) void zunrpcTcpPaths::sendOptGeneral(zunrpcTcpXport& x, typename V::Type v) {
  x.requireConnection(V::kSendOpt);
  const bool nil = v == V::Nil();
  if (ZUNRPC_TRACING()) {
    if (nil) {
      zunrpcTrace::SendNil(V::kSendOpt);
    } else {
      V::TraceSendOpt(V::kSendOpt, v);
    }
  }
  send<zunrpcBoolValue>(x, nil ? 1 : 0);
  if (!nil) send<V>(x, v);
}

void zunrpcTcpPaths::raiseTooLong(const char* label, size_t bytes) {
  const std::string most = std::to_string(zunrpcSerializer::kMaxStringBytes);
  xportXStringTooLong::Throw(label,
                             ("a string of " + std::to_string(bytes) + " bytes; at most " + most + " fit").c_str());
}

void zunrpcTcpXport::sendString(xstring v) {
  requireConnection("sendString");
  if (ZUNRPC_TRACING()) zunrpcTrace::SendString(v);
  if (v.Length() > static_cast<size_t>(zunrpcSerializer::kMaxStringBytes)) {
    zunrpcTcpPaths::raiseTooLong("sendString", v.Length());
  }
  stream.Write(v.CastToCString());
}

bool zunrpcTcpXport::sendStringUnits(size_t length, FetchUnits fetch, void* data) {
  if (!direct) return false;
  zunrpcTcpPaths::putUnits(*this, false, length, fetch, data, "sendString");
  return true;
}

bool zunrpcTcpXport::sendOptStringUnits(size_t length, FetchUnits fetch, void* data) {
  if (!direct) return false;
  zunrpcTcpPaths::putUnits(*this, true, length, fetch, data, "sendOptString");
  return true;
}

char* zunrpcTcpPaths::scratch(zunrpcTcpXport& x, size_t n) {
  if (x.scratchSize < n) {
    x.scratchBytes.reset(new char[n]);
    x.scratchSize = n;
  }
  return x.scratchBytes.get();
}

void zunrpcTcpPaths::putUnits(zunrpcTcpXport& x, bool flag, size_t length, zunrpcTcpXport::FetchUnits fetch, void* data,
                              const char* label) {
  x.requireConnection(label);
  constexpr size_t kMax = static_cast<size_t>(zunrpcSerializer::kMaxStringBytes);
  constexpr size_t kHeader = zunrpcSerializer::kStringHeaderBytes;
  // Units fetched at a time: the chunk stays in the cache between its copy
  // and its encoding.
  constexpr size_t kChunk = 2048;
  const size_t head = (flag ? kZunrpcFlagBytes : 0) + kHeader;
  uint16_t units[kChunk];
  // The byte count of units [from, length), for the failure's detail.
  auto lengthFrom = [&](size_t from) {
    size_t bytes = 0;
    for (size_t start = from; start < length; start += kChunk) {
      size_t m = std::min(kChunk, length - start);
      fetch(data, start, m, units);
      bytes += zunrpcEncodedLength(units, m);
    }
    return bytes;
  };
  // Every unit takes a byte at least: more than kMax cannot fit.
  if (length > kMax) raiseTooLong(label, lengthFrom(0));
  // The bytes go straight into the output buffer when it has room for the
  // most they can be, else into the scratch buffer, and through the stream
  // from there (a string of 8 KiB or more then goes out with the buffered
  // bytes in one send, uncopied). Nothing is committed before the whole
  // string is encoded.
  const size_t most = std::min(3 * length, kMax);
  gvtSocketBuf& b = x.stream.rdbuf();
  size_t free = 0;
  char* out = b.Room(free);
  const bool inPlace = free >= head + most;
  if (!inPlace) out = scratch(x, head + most);
  size_t n = 0;
  for (size_t start = 0; start < length; start += kChunk) {
    size_t m = std::min(kChunk, length - start);
    fetch(data, start, m, units);
    size_t k = zunrpcEncodeUnits(units, m, out + head + n, most - n);
    if (k == kUnitsDoNotFit) {
      // Only the limit can be short: the room was for three bytes a unit.
      size_t bytes = n + zunrpcEncodedLength(units, m);
      raiseTooLong(label, bytes + lengthFrom(start + m));
    }
    n += k;
  }
  if (flag) zunrpcBoolValue::Put(out, 0);
  zunrpcSerializer::PutStringCount(out + head - kHeader, n);
  if (inPlace) {
    b.Commit(head + n);
  } else {
    // A write the buffer cannot take is remembered and raised by sendFlush,
    // as for every send.
    b.sputn(out, static_cast<std::streamsize>(head + n));
  }
}

void zunrpcTcpXport::sendOptString(xstring v) {
  requireConnection("sendOptString");
  bool nil = v == xstring::kNil;
  if (ZUNRPC_TRACING()) {
    if (nil) {
      zunrpcTrace::SendNil("sendOptString");
    } else {
      zunrpcTrace::SendOptString(v);
    }
  }
  // A string too long must fail before its flag goes, or the peer would
  // wait for a string that never comes.
  if (!nil && v.Length() > static_cast<size_t>(zunrpcSerializer::kMaxStringBytes)) {
    zunrpcTcpPaths::raiseTooLong("sendOptString", v.Length());
  }
  zunrpcTcpPaths::send<zunrpcBoolValue>(*this, nil ? 1 : 0);
  if (!nil) sendString(v);
}

void zunrpcTcpXport::sendFlush() {
  if (ZUNRPC_TRACING()) zunrpcTrace::Name("sendFlush");
  if (!stream.IsOpen()) zunrpcTcpPaths::raiseNoConnection("sendFlush");
  // Without a serializer nothing written since could be encoded.
  if (!stream.Serializer()) xportXNotConnected::Throw("sendFlush", "no serializer installed");
  if (stream.Flush()) return;
  if (isWoken()) xportXConnectionClosed::Throw("sendFlush", kClosing);
  zunrpcTcpPaths::raiseTlsFailure(*this, "sendFlush");
  xportXConnectionClosed::Throw("sendFlush", stream.LastError() ? std::strerror(stream.LastError())
                                                                : "the bytes could not be delivered");
}

// ---- receives ----

void zunrpcTcpPaths::raiseReadFailure(zunrpcTcpXport& x, const char* label) {
  gvtSocketStream& s = x.stream;
  if (!s.IsOpen()) raiseNoConnection(label);
  if (!s.Serializer()) xportXNotConnected::Throw(label, "no serializer installed");
  if (x.isWoken() || s.AtEnd()) raiseEnded(x, label);
  raiseNoWholeValue(x, label, "");
}

void zunrpcTcpPaths::raiseNoWholeValue(zunrpcTcpXport& x, const char* label, const std::string& before) {
  xportXTimeout::Throw(label, (before + "no whole value within " + Seconds(x.recvTimeoutSeconds) + " s").c_str());
}

void zunrpcTcpPaths::raiseEnded(zunrpcTcpXport& x, const char* label) {
  // No more input will come, so what is buffered is the start of a value
  // that will never be whole. It goes: no later receive may take it as a
  // value of its own. Every later receive then finds nothing, and ends here
  // at once with the same detail.
  gvtSocketStream& s = x.stream;
  s.DropInput();
  if (x.isWoken()) xportXConnectionClosed::Throw(label, kClosing);
  raiseTlsFailure(x, label);
  xportXConnectionClosed::Throw(label, s.LastError() ? std::strerror(s.LastError()) : "the peer closed the connection");
}

template <class V>
__attribute__((noinline)) typename V::Type zunrpcTcpPaths::recvGeneral(zunrpcTcpXport& x) {
  gvtSocketStream& s = x.stream;
  typename V::Type v{};
  if (V::Whole(s, 0) == IORC_NOT_READY && !s.Wait(x.recvTimeout)) raiseReadFailure(x, V::kRecv);
  if (V::Read(s, v) != IORC_OK) raiseReadFailure(x, V::kRecv);
  if (ZUNRPC_TRACING()) V::TraceRecv(V::kRecv, v);
  return v;
}

template <class V>
void zunrpcTcpPaths::awaitOptional(zunrpcTcpXport& x) {
  gvtSocketStream& s = x.stream;
  if (zunrpcBoolValue::Whole(s, 0) == IORC_NOT_READY && !s.Wait(x.recvTimeout)) {
    raiseReadFailure(x, zunrpcBoolValue::kRecv);
  }
  if (s.Buffered() == 0 || s.PeekByte(0) != 0) return;
  if (V::Whole(s, s.CharSize()) == IORC_NOT_READY && !s.Wait(x.recvTimeout)) raiseReadFailure(x, V::kRecv);
}

template <class V>
__attribute__((noinline)) typename V::Type zunrpcTcpPaths::recvOptGeneral(zunrpcTcpXport& x) {
  if (ZUNRPC_TRACING()) zunrpcTrace::Name(V::kRecvOpt);
  awaitOptional<V>(x);
  if (recv<zunrpcBoolValue>(x) != 0) return V::Nil();
  return recv<V>(x);
}

// The general ways of every value type, for the operations above and the
// callers of zuntcppaths.h.
#define ZUNRPC_GENERAL_WAYS(Name, ...)                                                                           \
  template void zunrpcTcpPaths::sendGeneral<zunrpc##Name##Value>(zunrpcTcpXport&, zunrpc##Name##Value::Type);    \
  template void zunrpcTcpPaths::sendOptGeneral<zunrpc##Name##Value>(zunrpcTcpXport&, zunrpc##Name##Value::Type); \
  template zunrpc##Name##Value::Type zunrpcTcpPaths::recvGeneral<zunrpc##Name##Value>(zunrpcTcpXport&);          \
  template zunrpc##Name##Value::Type zunrpcTcpPaths::recvOptGeneral<zunrpc##Name##Value>(zunrpcTcpXport&);
ZUNRPC_VALUES(ZUNRPC_GENERAL_WAYS)
#undef ZUNRPC_GENERAL_WAYS

bool zunrpcTcpPaths::inputWaitAttempt(gvtTimeval wait, void* data) {
  auto& x = *static_cast<zunrpcTcpXport*>(data);
  if (x.stream.Wait(wait)) return true;
  // At the end of input no wait will ever succeed: say so instead of retrying.
  if (!x.stream.IsOpen()) xportXNotConnected::Throw("recvMessage", "the transport is closed");
  if (x.isWoken() || x.stream.AtEnd()) raiseEnded(x, "recvMessage");
  return false;
}

int zunrpcTcpXport::recvMessage() {
  char kind = 0;
  // Asked first, so that the wait is for this one byte, whatever an earlier
  // receive that ran out of time was waiting for.
  if (stream.TryRead(kind) == IORC_NOT_READY) {
    if (!zunrpcTcpPaths::untilDeadline(*this, &zunrpcTcpPaths::inputWaitAttempt, this, recvTimeout)) {
      xportXTimeout::Throw(kMessageWaitLabel, ("no message within " + Seconds(recvTimeoutSeconds) + " s").c_str());
    }
  }
  if (stream.TryRead(kind) != IORC_OK || stream.Read(kind) != IORC_OK) {
    zunrpcTcpPaths::raiseReadFailure(*this, "recvMessage");
  }
  int k = static_cast<signed char>(kind);
  if (ZUNRPC_TRACING()) zunrpcTrace::RecvNumber("recvMessage", k);
  return k;
}

xstring zunrpcTcpXport::recvString() { return zunrpcTcpPaths::recvGeneral<zunrpcStringValue>(*this); }

xstring zunrpcTcpXport::recvOptString() { return zunrpcTcpPaths::recvOptGeneral<zunrpcStringValue>(*this); }

char* zunrpcTcpPaths::nextStringBytes(zunrpcTcpXport& x, size_t skip, gvtZString& spare, size_t& n, size_t& whole) {
  gvtSocketStream& s = x.stream;
  const char* label = zunrpcStringValue::kRecv;
  if (s.TryReadAfter(skip, spare) == IORC_NOT_READY && !s.Wait(x.recvTimeout)) raiseReadFailure(x, label);
  char* bytes = nullptr;
  if (s.PeekStringBytes(skip, spare, bytes, n, whole) != IORC_OK) raiseReadFailure(x, label);
  return bytes;
}

void zunrpcTcpPaths::tookString(zunrpcTcpXport& x, size_t skip, const char* bytes, size_t n, size_t whole) {
  if (ZUNRPC_TRACING()) {
    if (skip != 0) zunrpcBoolValue::TraceRecv(zunrpcBoolValue::kRecv, 0);
    zunrpcTrace::RecvStringBytes(bytes, n);
  }
  x.stream.rdbuf().Consume(whole);
}

bool zunrpcTcpPaths::optStringIsNil(zunrpcTcpXport& x) {
  if (ZUNRPC_TRACING()) zunrpcTrace::Name(zunrpcStringValue::kRecvOpt);
  awaitOptional<zunrpcStringValue>(x);
  if (x.stream.Buffered() != 0 && x.stream.PeekByte(0) == 0) return false;
  return recv<zunrpcBoolValue>(x) != 0;
}
