#include "zuntcpxport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <typeinfo>

#include "zunrpcsettings.h"
#include "zunrpctrace.h"
#include "zunrpcutf16.h"

namespace {

constexpr gvtTimeval kFirstPause = gvtTimeval::Millis(1);
constexpr gvtTimeval kLongestPause = gvtTimeval::Millis(20);

struct ConnectData {
  gvtNetAddress* address;
  gvtSocketStream* stream;
};

bool connectAttempt(gvtTimeval wait, void* data) {
  auto* d = static_cast<ConnectData*>(data);
  return gvtNetBaseServer::Connect(*d->stream, *d->address, wait);
}

struct LocalConnectData {
  gvtLocalAddress* address;
  gvtSocketStream* stream;
};

bool localConnectAttempt(gvtTimeval wait, void* data) {
  auto* d = static_cast<LocalConnectData*>(data);
  return gvtNetBaseServer::ConnectLocal(*d->stream, *d->address, wait);
}

void traceRefusedPeer(unsigned peerUid, unsigned ownUid) {
  if (ZUNRPC_TRACING()) zunrpcTrace::RefusedPeer(peerUid, ownUid);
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

}  // namespace

zunrpcTcpXport::zunrpcTcpXport()
    : attemptTimeout(gvtTimeval::Infinite()),
      connectTimeout(gvtTimeval::Infinite()),
      recvTimeout(gvtTimeval::Infinite()) {
  attemptTimeout.Normalize();
  connectTimeout.Normalize();
  recvTimeout.Normalize();
}

std::unique_ptr<zunrpcTcpXport> zunrpcTcpXport::openClient(const char* host, int port, gvtTimeval timeout) {
  return openClient(host, port, timeout, SecondsOf(timeout));
}

std::unique_ptr<zunrpcTcpXport> zunrpcTcpXport::openClient(const char* host, int port, gvtTimeval timeout,
                                                           double seconds) {
  gvtNetAddress address(port, host);
  // No attempt could ever reach it: say so now, not at the deadline.
  if (!address.invalid().empty()) xportXBadArgument::Throw(kConnectLabel, address.invalid().c_str());
  std::unique_ptr<zunrpcTcpXport> x(new zunrpcTcpXport);
  x->connectTimeout = timeout;
  ConnectData data{&address, &x->stream};
  if (!x->untilDeadline(&connectAttempt, &data, x->connectTimeout)) {
    const std::string& cause = address.error();
    std::string detail = (cause.empty() ? std::string("no answer") : cause) + ": " + (host ? host : "") + ":" +
                         std::to_string(port) + ", timeout " + Seconds(seconds) + " s";
    xportXTimeout::Throw(kConnectLabel, detail.c_str());
  }
  return x;
}

std::unique_ptr<zunrpcTcpXport> zunrpcTcpXport::openServer(int port) {
  std::unique_ptr<zunrpcTcpXport> x(new zunrpcTcpXport);
  if (port == -1) port = 0;
  if (!x->server.Init(port, zunrpcListenAddress())) {
    xportXListenFailed::Throw("openServer", x->server.error().c_str());
  }
  return x;
}

std::unique_ptr<zunrpcTcpXport> zunrpcTcpXport::openLocalClient(const char* path, gvtTimeval timeout) {
  return openLocalClient(path, timeout, SecondsOf(timeout));
}

std::unique_ptr<zunrpcTcpXport> zunrpcTcpXport::openLocalClient(const char* path, gvtTimeval timeout,
                                                                double seconds) {
  gvtLocalAddress address(path);
  if (!address.invalid().empty()) xportXBadArgument::Throw(kConnectLabel, address.invalid().c_str());
  std::unique_ptr<zunrpcTcpXport> x(new zunrpcTcpXport);
  x->connectTimeout = timeout;
  LocalConnectData data{&address, &x->stream};
  if (!x->untilDeadline(&localConnectAttempt, &data, x->connectTimeout)) {
    const std::string& cause = address.error();
    std::string detail = (cause.empty() ? std::string("no answer") : cause) + ": " + address.path() + ", timeout " +
                         Seconds(seconds) + " s";
    xportXTimeout::Throw(kConnectLabel, detail.c_str());
  }
  return x;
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

bool zunrpcTcpXport::acceptAttempt(gvtTimeval wait, void* data) {
  auto* d = static_cast<AcceptData*>(data);
  zunrpcTcpXport& x = *d->listener;
  if (x.isWoken()) xportXNotConnected::Throw(kAcceptLabel, kClosing);
  // A server that stopped listening will never accept: retrying would spin.
  if (!x.server.IsListening()) xportXNotConnected::Throw(kAcceptLabel, "not listening");
  gvtFd connection = x.server.AcceptOne(wait);
  if (!connection.valid()) return false;
  std::lock_guard<std::mutex> hold(x.fdLock_);
  // A wake that came while the client was being accepted did not see its
  // descriptor: the client is dropped (its end sees the close) instead.
  if (x.isWoken()) xportXNotConnected::Throw(kAcceptLabel, kClosing);
  d->stream->Attach(std::move(connection));
  return true;
}

void zunrpcTcpXport::awaitConnection() {
  AcceptData data{this, &stream};
  retryUntilDeadline(&acceptAttempt, &data, connectTimeout, kAcceptLabel);
}

std::unique_ptr<zunrpcTcpXport> zunrpcTcpXport::acceptNext() {
  std::unique_ptr<zunrpcTcpXport> x(new zunrpcTcpXport);
  AcceptData data{this, &x->stream};
  retryUntilDeadline(&acceptAttempt, &data, gvtTimeval::Infinite(), kAcceptLabel);
  return x;
}

void zunrpcTcpXport::useSerializer(gvtIOSerializer* s) {
  stream.Use(s);
  serializer = s;
  // The direct paths and the bulk calls write and read this library's
  // encoding themselves: only for that serializer exactly (a subclass may
  // encode otherwise); the direct paths only while no trace line is due.
  ownEncoding_ = s != nullptr && typeid(*s) == typeid(zunrpcSerializer);
  direct_ = ownEncoding_ && !ZUNRPC_TRACING();
}

void zunrpcTcpXport::close() {
  std::lock_guard<std::mutex> hold(fdLock_);
  if (stream.IsOpen()) stream.Close();
  if (server.IsListening()) server.Shutdown();
  scratch_.reset();
  scratchSize_ = 0;
}

void zunrpcTcpXport::wake() {
  std::lock_guard<std::mutex> hold(fdLock_);
  woken_.store(true, std::memory_order_release);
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
  recvTimeoutSeconds_ = seconds;
}

void zunrpcTcpXport::setRecvSpin(gvtTimeval spin) {
  spin.Normalize();
  if (!spin.IsInfinite() && spin.tv_sec < 0) {
    xportXBadArgument::Throw("setRecvSpin", (Seconds(SecondsOf(spin)) + " seconds: a spin is 0 (off) or more").c_str());
  }
  recvSpin = spin;
  stream.SetSpin(spin);
}

void zunrpcTcpXport::retryUntilDeadline(Attempt attempt, void* data, gvtTimeval timeout, const char* label) {
  if (!untilDeadline(attempt, data, timeout)) xportXTimeout::Throw(label);
}

bool zunrpcTcpXport::untilDeadline(Attempt attempt, void* data, gvtTimeval timeout) {
  const bool finite = !timeout.IsInfinite();
  gvtTimeval wait = attemptTimeout;
  if (finite && attemptTimeout.IsInfinite()) wait = timeout;
  const gvtTimeval deadline = finite ? gvtTimeval::GetTimeOfDay() + timeout : timeout;
  // A failed attempt is not repeated at once: one that fails quickly (a
  // refused connect, a host not found) would otherwise burn a core, and
  // hammer the resolver, until the deadline.
  gvtTimeval pause = kFirstPause;
  for (;;) {
    if (pollHook) pollHook(pollHookData);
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

// ---- sends ----

void zunrpcTcpXport::raiseNoConnection(const char* label) {
  xportXNotConnected::Throw(label, "the transport has no connection");
}

void zunrpcTcpXport::sendKindGeneral(MessageKind kind, const char* name) {
  requireConnection(name);
  if (ZUNRPC_TRACING()) zunrpcTrace::Name(name);
  stream.Write(static_cast<char>(kind));
}

// A send without a connection raises at once (requireConnection). A write
// that cannot be buffered (the buffer had to go out and the connection is
// broken, or there is no serializer) is remembered by the stream and raised
// by the next sendFlush.
void zunrpcTcpXport::sendBoolGeneral(zunrpcBool v) {
  requireConnection("sendBool");
  if (ZUNRPC_TRACING()) zunrpcTrace::SendBool("sendBool", v);
  stream.Write(static_cast<char>(v));
}

void zunrpcTcpXport::sendIntGeneral(int v) {
  requireConnection("sendInt");
  if (ZUNRPC_TRACING()) zunrpcTrace::SendNumber("sendInt", v);
  stream.Write(v);
}

void zunrpcTcpXport::sendLongGeneral(int64_t v) {
  requireConnection("sendLong");
  if (ZUNRPC_TRACING()) zunrpcTrace::SendNumber("sendLong", v);
  stream.Write(v);
}

void zunrpcTcpXport::sendByteGeneral(signed char v) {
  requireConnection("sendByte");
  if (ZUNRPC_TRACING()) zunrpcTrace::SendByte("sendByte", v);
  stream.Write(v);
}

void zunrpcTcpXport::sendShortGeneral(short v) {
  requireConnection("sendShort");
  if (ZUNRPC_TRACING()) zunrpcTrace::SendNumber("sendShort", v);
  stream.Write(v);
}

void zunrpcTcpXport::sendRealGeneral(double v) {
  requireConnection("sendReal");
  if (ZUNRPC_TRACING()) zunrpcTrace::SendReal("sendReal", v);
  stream.Write(v);
}

void zunrpcTcpXport::raiseTooLong(const char* label, size_t bytes) {
  xportXStringTooLong::Throw(label, ("a string of " + std::to_string(bytes) + " bytes; at most 65535 fit").c_str());
}

void zunrpcTcpXport::sendString(xstring v) {
  requireConnection("sendString");
  if (ZUNRPC_TRACING()) zunrpcTrace::SendString(v);
  if (v.Length() > static_cast<size_t>(zunrpcSerializer::kMaxStringBytes)) raiseTooLong("sendString", v.Length());
  stream.Write(v.CastToCString());
}

bool zunrpcTcpXport::sendStringUnits(size_t length, FetchUnits fetch, void* data) {
  if (!direct_) return false;
  putUnits(false, length, fetch, data, "sendString");
  return true;
}

bool zunrpcTcpXport::sendOptStringUnits(size_t length, FetchUnits fetch, void* data) {
  if (!direct_) return false;
  putUnits(true, length, fetch, data, "sendOptString");
  return true;
}

char* zunrpcTcpXport::scratch(size_t n) {
  if (scratchSize_ < n) {
    scratch_.reset(new char[n]);
    scratchSize_ = n;
  }
  return scratch_.get();
}

void zunrpcTcpXport::putUnits(bool flag, size_t length, FetchUnits fetch, void* data, const char* label) {
  requireConnection(label);
  constexpr size_t kMax = static_cast<size_t>(zunrpcSerializer::kMaxStringBytes);
  // Units fetched at a time: the chunk stays in the cache between its copy
  // and its encoding.
  constexpr size_t kChunk = 2048;
  const size_t head = (flag ? 1 : 0) + 2;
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
  gvtSocketBuf& b = stream.rdbuf();
  char* out = b.Room(head + most);
  const bool inPlace = out != nullptr;
  if (!inPlace) out = scratch(head + most);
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
  if (flag) out[0] = 0;
  zunrpcSerializer::PutShort(out + head - 2, static_cast<short>(static_cast<uint16_t>(n)));
  if (inPlace) {
    b.Commit(head + n);
  } else {
    // A write the buffer cannot take is remembered and raised by sendFlush,
    // as for every send.
    b.sputn(out, static_cast<std::streamsize>(head + n));
  }
}

void zunrpcTcpXport::sendHandleGeneral(zunrpcHandle v) {
  requireConnection("sendHandle");
  if (ZUNRPC_TRACING()) zunrpcTrace::SendHandle(v);
  stream.Write(static_cast<int>(static_cast<uint32_t>(v >> 32)));
  stream.Write(static_cast<int>(static_cast<uint32_t>(v)));
}

// Each optional send puts the is-nil flag through sendBool, then, for a
// present value, the plain send of its type.
#define ZUNRPC_OPT_SEND(Op, Fn, Plain, Type, IsNil, TraceValue)  \
  void zunrpcTcpXport::Fn(Type v) {                              \
    requireConnection(#Op);                                      \
    bool nil = (IsNil);                                          \
    if (ZUNRPC_TRACING()) {                                         \
      if (nil) {                                                 \
        zunrpcTrace::SendNil(#Op);                               \
      } else {                                                   \
        TraceValue;                                              \
      }                                                          \
    }                                                            \
    sendBool(nil ? 1 : 0);                                       \
    if (!nil) Plain(v);                                          \
  }

ZUNRPC_OPT_SEND(sendOptBool, sendOptBoolGeneral, sendBool, zunrpcBool, v == kNilBool,
                zunrpcTrace::SendBool("sendOptBool", v))
ZUNRPC_OPT_SEND(sendOptInt, sendOptIntGeneral, sendInt, int, v == kNilInt, zunrpcTrace::SendNumber("sendOptInt", v))
ZUNRPC_OPT_SEND(sendOptLong, sendOptLong, sendLong, int64_t, v == kNilLong, zunrpcTrace::SendNumber("sendOptLong", v))
ZUNRPC_OPT_SEND(sendOptByte, sendOptByteGeneral, sendByte, signed char, v == kNilByte,
                zunrpcTrace::SendByte("sendOptByte", v))
ZUNRPC_OPT_SEND(sendOptShort, sendOptShortGeneral, sendShort, short, v == kNilShort,
                zunrpcTrace::SendNumber("sendOptShort", v))
ZUNRPC_OPT_SEND(sendOptReal, sendOptRealGeneral, sendReal, double, v == kNilReal,
                zunrpcTrace::SendReal("sendOptReal", v))
ZUNRPC_OPT_SEND(sendOptHandle, sendOptHandle, sendHandle, zunrpcHandle, v == kNilHandle, zunrpcTrace::SendOptHandle(v))
#undef ZUNRPC_OPT_SEND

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
    xportXStringTooLong::Throw("sendOptString", ("a string of " + std::to_string(v.Length()) +
                                                 " bytes; at most 65535 fit").c_str());
  }
  sendBool(nil ? 1 : 0);
  if (!nil) sendString(v);
}

void zunrpcTcpXport::sendFlush() {
  if (ZUNRPC_TRACING()) zunrpcTrace::Name("sendFlush");
  if (!stream.IsOpen()) xportXNotConnected::Throw("sendFlush", "the transport has no connection");
  // Without a serializer nothing written since could be encoded.
  if (!stream.Serializer()) xportXNotConnected::Throw("sendFlush", "no serializer installed");
  if (stream.Flush()) return;
  if (isWoken()) xportXConnectionClosed::Throw("sendFlush", kClosing);
  xportXConnectionClosed::Throw("sendFlush", stream.LastError() ? std::strerror(stream.LastError())
                                                                : "the bytes could not be delivered");
}

// ---- receives ----

void zunrpcTcpXport::raiseReadFailure(const char* label) {
  if (!stream.IsOpen()) xportXNotConnected::Throw(label, "the transport has no connection");
  if (!stream.Serializer()) xportXNotConnected::Throw(label, "no serializer installed");
  if (isWoken() || stream.AtEnd()) raiseEnded(label);
  xportXTimeout::Throw(label, ("no whole value within " + Seconds(recvTimeoutSeconds_) + " s").c_str());
}

void zunrpcTcpXport::raiseEnded(const char* label) {
  // No more input will come, so what is buffered is the start of a value
  // that will never be whole. It goes: no later receive may take it as a
  // value of its own. Every later receive then finds nothing, and ends here
  // at once with the same detail.
  stream.DropInput();
  if (isWoken()) xportXConnectionClosed::Throw(label, kClosing);
  xportXConnectionClosed::Throw(label, stream.LastError() ? std::strerror(stream.LastError())
                                                          : "the peer closed the connection");
}

// Waits until one whole value is buffered, then takes it. Never answers a
// value that did not arrive.
template <class T>
inline __attribute__((always_inline)) T zunrpcTcpXport::recvValue(const char* label) {
  T v{};
  gvtIORC rc = stream.TryRead(v);
  if (rc == IORC_NOT_READY && !stream.Wait(recvTimeout)) raiseReadFailure(label);
  if (stream.Read(v) != IORC_OK) raiseReadFailure(label);
  return v;
}

bool zunrpcTcpXport::inputWaitAttempt(gvtTimeval wait, void* data) {
  auto& x = *static_cast<zunrpcTcpXport*>(data);
  if (x.stream.Wait(wait)) return true;
  // At the end of input no wait will ever succeed: say so instead of retrying.
  if (!x.stream.IsOpen()) xportXNotConnected::Throw("recvMessage", "the transport is closed");
  if (x.isWoken() || x.stream.AtEnd()) x.raiseEnded("recvMessage");
  return false;
}

int zunrpcTcpXport::recvMessage() {
  char kind = 0;
  // Asked first, so that the wait is for this one byte, whatever an earlier
  // receive that ran out of time was waiting for.
  if (stream.TryRead(kind) == IORC_NOT_READY) {
    if (!untilDeadline(&inputWaitAttempt, this, recvTimeout)) {
      xportXTimeout::Throw(kMessageWaitLabel, ("no message within " + Seconds(recvTimeoutSeconds_) + " s").c_str());
    }
  }
  if (stream.TryRead(kind) != IORC_OK || stream.Read(kind) != IORC_OK) raiseReadFailure("recvMessage");
  int k = static_cast<signed char>(kind);
  if (ZUNRPC_TRACING()) zunrpcTrace::RecvNumber("recvMessage", k);
  return k;
}

zunrpcBool zunrpcTcpXport::recvBoolGeneral() {
  auto v = static_cast<zunrpcBool>(recvValue<char>("recvBool"));
  if (ZUNRPC_TRACING()) zunrpcTrace::RecvBool("recvBool", v);
  return v;
}

int zunrpcTcpXport::recvIntGeneral() {
  int v = recvValue<int>("recvInt");
  if (ZUNRPC_TRACING()) zunrpcTrace::RecvNumber("recvInt", v);
  return v;
}

int64_t zunrpcTcpXport::recvLongGeneral() {
  int64_t v = recvValue<int64_t>("recvLong");
  if (ZUNRPC_TRACING()) zunrpcTrace::RecvNumber("recvLong", v);
  return v;
}

signed char zunrpcTcpXport::recvByteGeneral() {
  signed char v = recvValue<signed char>("recvByte");
  if (ZUNRPC_TRACING()) zunrpcTrace::RecvByte("recvByte", v);
  return v;
}

short zunrpcTcpXport::recvShortGeneral() {
  short v = recvValue<short>("recvShort");
  if (ZUNRPC_TRACING()) zunrpcTrace::RecvNumber("recvShort", v);
  return v;
}

double zunrpcTcpXport::recvRealGeneral() {
  double v = recvValue<double>("recvReal");
  if (ZUNRPC_TRACING()) zunrpcTrace::RecvReal("recvReal", v);
  return v;
}

xstring zunrpcTcpXport::recvString() {
  gvtZString holder;
  if (stream.TryRead(holder, 0) == IORC_NOT_READY && !stream.Wait(recvTimeout)) raiseReadFailure("recvString");
  if (stream.Read(holder) != IORC_OK) raiseReadFailure("recvString");
  xstring v(holder.release());
  if (ZUNRPC_TRACING()) zunrpcTrace::RecvString(v);
  return v;
}

char* zunrpcTcpXport::nextStringBytes(size_t skip, gvtZString& spare, size_t& n, size_t& whole) {
  if (stream.TryReadAfter(skip, spare) == IORC_NOT_READY && !stream.Wait(recvTimeout)) raiseReadFailure("recvString");
  char* bytes = nullptr;
  if (stream.PeekStringBytes(skip, spare, bytes, n, whole) != IORC_OK) raiseReadFailure("recvString");
  return bytes;
}

void zunrpcTcpXport::tookString(size_t skip, const char* bytes, size_t n, size_t whole) {
  if (ZUNRPC_TRACING()) {
    if (skip != 0) zunrpcTrace::RecvBool("recvBool", 0);
    zunrpcTrace::RecvStringBytes(bytes, n);
  }
  stream.rdbuf().Consume(whole);
}

zunrpcHandle zunrpcTcpXport::recvHandleGeneral() {
  int high = 0;
  int low = 0;
  // Both halves buffered before either is taken.
  if (stream.TryReadAfter(stream.IntSize(), low) == IORC_NOT_READY && !stream.Wait(recvTimeout)) {
    raiseReadFailure("recvHandle");
  }
  if (stream.Read(high) != IORC_OK || stream.Read(low) != IORC_OK) raiseReadFailure("recvHandle");
  zunrpcHandle v = zunrpcHandle{static_cast<uint32_t>(high)} << 32 | static_cast<uint32_t>(low);
  if (ZUNRPC_TRACING()) zunrpcTrace::RecvHandle(v);
  return v;
}

// Waits until the optional value at the front is whole: its flag, and when
// the flag's byte is 0 (a value follows), the value `valueSkip` bytes on,
// a T; a wait that runs out raises under the plain receive's label, "recvBool"
// for the flag. Takes nothing, so the receives that follow find it all
// buffered, and a timeout loses nothing. A flag that cannot be read at all
// (no connection, no serializer) is left to recvBool to report.
template <class T>
void zunrpcTcpXport::awaitOptional(size_t valueSkip, const char* valueLabel) {
  char flag = 0;
  if (stream.TryRead(flag) == IORC_NOT_READY && !stream.Wait(recvTimeout)) raiseReadFailure("recvBool");
  if (stream.Buffered() == 0 || stream.PeekByte(0) != 0) return;
  T v{};
  if (stream.TryReadAfter(valueSkip, v) == IORC_NOT_READY && !stream.Wait(recvTimeout)) raiseReadFailure(valueLabel);
}

// Each optional receive reads the is-nil flag through recvBool; a nonzero
// flag is nil and nothing more is read.
#define ZUNRPC_OPT_RECV(Op, Fn, Plain, Type, Nil, Holder, Skip) \
  Type zunrpcTcpXport::Fn() {                                    \
    if (ZUNRPC_TRACING()) zunrpcTrace::Name(#Op);            \
    awaitOptional<Holder>(Skip, #Plain);                     \
    if (recvBool() != 0) return Nil;                         \
    return Plain();                                          \
  }

ZUNRPC_OPT_RECV(recvOptBool, recvOptBoolGeneral, recvBool, zunrpcBool, kNilBool, char, stream.CharSize())
ZUNRPC_OPT_RECV(recvOptInt, recvOptIntGeneral, recvInt, int, kNilInt, int, stream.CharSize())
ZUNRPC_OPT_RECV(recvOptLong, recvOptLong, recvLong, int64_t, kNilLong, int64_t, stream.CharSize())
ZUNRPC_OPT_RECV(recvOptByte, recvOptByteGeneral, recvByte, signed char, kNilByte, signed char, stream.CharSize())
ZUNRPC_OPT_RECV(recvOptShort, recvOptShortGeneral, recvShort, short, kNilShort, short, stream.CharSize())
ZUNRPC_OPT_RECV(recvOptReal, recvOptRealGeneral, recvReal, double, kNilReal, double, stream.CharSize())
ZUNRPC_OPT_RECV(recvOptString, recvOptString, recvString, xstring, xstring::Nil(), gvtZString, stream.CharSize())
// A handle's low half, after the flag and the high half.
ZUNRPC_OPT_RECV(recvOptHandle, recvOptHandle, recvHandle, zunrpcHandle, kNilHandle, int,
                stream.CharSize() + stream.IntSize())
#undef ZUNRPC_OPT_RECV

bool zunrpcTcpXport::optStringIsNil() {
  if (ZUNRPC_TRACING()) zunrpcTrace::Name("recvOptString");
  awaitOptional<gvtZString>(stream.CharSize(), "recvString");
  if (stream.Buffered() != 0 && stream.PeekByte(0) == 0) return false;
  return recvBool() != 0;
}
