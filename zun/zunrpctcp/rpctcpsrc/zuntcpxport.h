#pragma once

// The TCP transport. This header is all a C++ peer needs: it brings the
// transport contract, the message kinds and nil sentinels, the strings and
// the exceptions raised.
//
//   std::unique_ptr<zunrpcTcpXport> x =
//       zunrpcTcpXport::connect("localhost", port, gvtTimeval{10, 0});
//   x->sendCall(); x->sendInt(7); x->sendFlush();
//   int kind = x->recvMessage();
//   double d = x->recvReal();
//   x->close();
//
// connect, listen, connectLocal and listenLocal make a transport that
// encodes with this library's serializer from the start; openClient,
// openServer, openLocalClient and openLocalServer make one with none, for a
// caller that installs its own (useSerializer) before the first value.
//
// Failures are raised as xthrowable* carrying one reference; catch them and
// give it back, for example with xcaught:
//   try { ... } catch (xthrowable* e) { xcaught c(e); report(c->message()); }

#include <atomic>
#include <memory>
#include <mutex>
#include <type_traits>

#include "gvtfd.h"
#include "gvtnet.h"
#include "gvtsocketstream.h"
#include "gvttime.h"
#include "xexceptions.h"
#include "xstring.h"
#include "zunrpcserializer.h"
#include "zunrpctls.h"
#include "zunrpcxportbase.h"

class gvtTlsContext;
class gvtTlsAcceptor;

// One end of one connection, over TCP or a Unix-domain stream socket (a
// local socket): the client end, which connects within a deadline, or the
// server end, which listens and accepts one peer. Both kinds carry the same
// bytes and behave alike once connected.
//
// Threads: calls on one transport must not overlap, with one exception:
// wake() may come from any thread at any time, also while another thread is
// inside a call, to end that call. The usual way to stop a connection that a
// thread is blocked on:
//
//   // any thread                      // the thread using x
//   x->wake();                         try { x->recvMessage(); ... }
//                                      catch (xthrowable* e) { xcaught c(e); }
//                                      x->close();  // once no call is inside
class zunrpcTcpXport final : public zunrpcXportBase {
 public:
  // One attempt of the deadline loop: given the wait it may take and its
  // data, it answers true when its work is done.
  using Attempt = bool (*)(gvtTimeval wait, void* data);
  using PollHook = void (*)(void* data);

  // The labels of the deadline loops' failures: connecting, accepting, and
  // the wait for a message.
  static constexpr const char* kConnectLabel = "connect to server";
  static constexpr const char* kAcceptLabel = "server-side connection";
  static constexpr const char* kMessageWaitLabel = "receiving a message";
  // The labels of TLS's failures: a handshake's (xportXTls), the settings'
  // (xportXBadArgument), and OpenSSL 3 missing (xportXTls).
  static constexpr const char* kTlsHandshakeLabel = "TLS handshake";
  static constexpr const char* kTlsSettingsLabel = "TLS settings";
  static constexpr const char* kTlsLabel = "TLS";

  // A transport with no connection, every timeout infinite.
  zunrpcTcpXport();
  zunrpcTcpXport(const zunrpcTcpXport&) = delete;
  zunrpcTcpXport& operator=(const zunrpcTcpXport&) = delete;
  // Closes nothing by itself beyond releasing what it owns; call close first.
  ~zunrpcTcpXport();

  // Connects to host:port, trying again until `timeout` has passed (an
  // infinite timeout never gives up); the look-up of a host name counts
  // against it too. Every failure is labelled "connect to server". Raises
  // xportXBadArgument at once for a port outside 0..65535 or a host form
  // that is refused (see gvtNetAddress: hexadecimal and octal IPv4 forms),
  // and xportXTimeout once the deadline has passed, its detail saying what
  // the last attempt met: "connection refused: localhost:5000, timeout 2 s"
  // ("host not found", "no answer", or the system's text of the error).
  static std::unique_ptr<zunrpcTcpXport> openClient(const char* host, int port, gvtTimeval timeout);
  // The same, for a caller that counts in seconds (the Java bridge): the
  // detail prints `seconds`, the timeout as that caller gave it, where the
  // other prints `timeout`, which holds whole microseconds only.
  static std::unique_ptr<zunrpcTcpXport> openClient(const char* host, int port, gvtTimeval timeout, double seconds);
  // The same over TLS (see zunrpctls.h), the handshake within the same
  // `timeout` as the connect. Before any connect, the settings' files are
  // read and checked: xportXBadArgument, labelled "TLS settings", its
  // detail the path and what is wrong ("ca.pem: cannot read: No such file
  // or directory", "no PEM certificate in it", "not a PEM certificate:
  // ...", "no PKCS#8 private key in it (BEGIN PRIVATE KEY)", "not an RSA or
  // EC private key", "the key does not match the certificate"); xportXTls,
  // labelled "TLS", when OpenSSL 3 cannot be loaded ("TLS needs OpenSSL 3
  // (libssl.so.3): ..."). A handshake that fails raises xportXTls,
  // labelled "TLS handshake", its detail why: "certificate verify failed:
  // unable to get local issuer certificate" (or "certificate has expired",
  // "certificate is not yet valid", OpenSSL's text of another failure),
  // "hostname mismatch: expected db1, certificate for db2", "the peer
  // refused the handshake: unknown ca" (the name of the peer's alert),
  // "the peer does not speak TLS", "the peer closed the connection during
  // the handshake", or "no TLS answer from db1:5000, timeout 2 s" when the
  // timeout passed first. With TLS 1.3 a server that refuses this client's
  // certificate says so only after the client's handshake is done: the
  // next receive (or a flush that fails) raises that xportXTls.
  static std::unique_ptr<zunrpcTcpXport> openClient(const char* host, int port, gvtTimeval timeout,
                                                    const zunrpcTlsSettings& tls);
  static std::unique_ptr<zunrpcTcpXport> openClient(const char* host, int port, gvtTimeval timeout, double seconds,
                                                    const zunrpcTlsSettings& tls);
  // How long openServer waits at most for the look-up of a host name.
  static constexpr gvtTimeval kListenLookupTimeout = gvtNetBaseServer::kListenLookupWait;
  // Listens on `port`, 0 for a free port the system chooses, at `address`: a
  // numeric one ("127.0.0.1", "::1" or "[::1]", "0.0.0.0" or "::" for every
  // interface; the host forms openClient refuses are refused here too), or a
  // host name, looked up within `lookupTimeout`, of whose addresses the
  // first that can be bound is listened on, IPv4 ones first; null or "" for
  // 127.0.0.1. Every failure is labelled "openServer": xportXBadArgument at
  // once for a port outside 0..65535 or a refused host form,
  // xportXListenFailed when it cannot listen ("cannot listen on db.example
  // port 0: host not found"; "no answer" when the look-up did not end in
  // time; or the system's text, "Address already in use").
  static std::unique_ptr<zunrpcTcpXport> openServer(const char* address, int port,
                                                    gvtTimeval lookupTimeout = kListenLookupTimeout);
  // The same over TLS: the settings are checked first, as openClient checks
  // them (a server needs certFile and keyFile: "a TLS server needs a
  // certificate and key (withIdentity)"). awaitConnection and acceptNext
  // do each client's handshake: handshakes go on side by side while they
  // wait (at most 16, each at most 10 s, the oldest dropped when full), so
  // that a client that sends nothing holds up no other; a client whose
  // handshake fails is closed and the wait goes on (with DUMPIT, a trace
  // line says why: "server-side connection: refused a peer whose TLS
  // handshake failed: peer did not return a certificate").
  static std::unique_ptr<zunrpcTcpXport> openServer(const char* address, int port, const zunrpcTlsSettings& tls,
                                                    gvtTimeval lookupTimeout = kListenLookupTimeout);
  // The same at the address TVR_JAVA_LISTEN_ADDRESS names (127.0.0.1 when
  // unset; see zunrpcsettings.h), -1 also meaning a free port.
  static std::unique_ptr<zunrpcTcpXport> openServer(int port);
  // Connects to the local socket at `path` (its bytes as the file system
  // takes them; null is empty), through the same deadline loop as
  // openClient: a path with nothing at it yet, or a socket nothing listens
  // on yet, is tried again until `timeout` has passed. Every failure is
  // labelled "connect to server". Raises xportXBadArgument at once for an
  // empty path ("the socket path is empty") or one longer than a socket
  // address holds ("P: a socket path holds at most 107 bytes, this one has
  // 120"), and xportXTimeout once the deadline has passed, its detail saying
  // what the last attempt met: "no such socket: /run/app.sock, timeout 2 s"
  // ("connection refused", "permission denied", "no answer", or the
  // system's text of the error).
  static std::unique_ptr<zunrpcTcpXport> openLocalClient(const char* path, gvtTimeval timeout);
  // The same, the detail printing `seconds` (see openClient).
  static std::unique_ptr<zunrpcTcpXport> openLocalClient(const char* path, gvtTimeval timeout, double seconds);
  // Listens on a local socket at `path`, whose file it makes with mode 0600
  // whatever the umask; a stale socket file there (nothing listens on it) is
  // replaced, anything else is left alone and the open fails. A client of
  // another user than this process's effective one is closed as soon as it
  // is accepted, and the wait goes on (with DUMPIT, a trace line says so).
  // TVR_JAVA_LOCAL_ANY_USER, when it exists, lets every user connect (the
  // file's mode is then 0666; see zunrpcsettings.h). close() removes the
  // file, if the path still names it. getPort() answers 0. Raises
  // xportXBadArgument at once for an empty path or one too long (the texts
  // of openLocalClient), xportXListenFailed when it cannot listen: "cannot
  // listen on P: the path is in use" (a live socket), "cannot listen on P:
  // the path exists and is not a socket" (any other file, directory or
  // link), or "cannot listen on P: " and the system's text. Labelled
  // "openServer".
  static std::unique_ptr<zunrpcTcpXport> openLocalServer(const char* path);
  // The opens ready to send: each is the open named, then
  // useSerializer(&zunrpcSerializer::standard()), and raises what that open
  // raises. A listening transport keeps the serializer for the connection
  // awaitConnection makes, and acceptNext hands it on; a serializer
  // installed later replaces it, as any other.
  // openClient(host, port, timeout).
  static std::unique_ptr<zunrpcTcpXport> connect(const char* host, int port, gvtTimeval timeout);
  // openServer(address, port, lookupTimeout).
  static std::unique_ptr<zunrpcTcpXport> listen(const char* address, int port,
                                                gvtTimeval lookupTimeout = kListenLookupTimeout);
  // openServer(port).
  static std::unique_ptr<zunrpcTcpXport> listen(int port);
  // openLocalClient(path, timeout).
  static std::unique_ptr<zunrpcTcpXport> connectLocal(const char* path, gvtTimeval timeout);
  // openLocalServer(path).
  static std::unique_ptr<zunrpcTcpXport> listenLocal(const char* path);
  // Makes a transport of a stream socket that is already connected, which it
  // owns from now on (no serializer installed yet). For peers that make their
  // own sockets (a socketpair, a connection accepted elsewhere); the fuzz
  // harnesses use it. REQUIRES: fd is a connected stream socket.
  static std::unique_ptr<zunrpcTcpXport> adoptConnection(gvtFd fd);
  // Waits for one client within connectTimeout (infinite for a server) and
  // makes it this transport's connection. Raises xportXTimeout with
  // "server-side connection" when the deadline passes, or
  // xportXNotConnected when the transport is not listening.
  void awaitConnection();
  // For a server with many peers: waits without limit for the next client
  // and answers a new transport connected to it, while this one goes on
  // listening. The new transport has this one's serializer installed when
  // this one has one (as from listen or listenLocal), none otherwise.
  // Raises xportXNotConnected when this transport is not listening, for
  // example once close() has run.
  std::unique_ptr<zunrpcTcpXport> acceptNext();
  // From now on every value is encoded by s, which must outlive its use
  // here, and by the transports acceptNext makes from this one; s is
  // recorded, not owned, and one installed before is left alone.
  void useSerializer(gvtIOSerializer* s);
  // Closes the connection if there is one and stops listening if the
  // transport listens. What was sent and not flushed goes to the peer first,
  // as far as the kernel takes it at once: a close never waits, so a peer
  // that stopped reading loses what its buffers had no room for (none of it
  // goes after a wake(), whose shutdown ended the connection). The object
  // stays valid; later operations raise xportXNotConnected. Not while
  // another thread is inside a call; a wake() racing it is fine.
  void close();
  // Ends every call blocked in this transport and every one to come, from
  // any thread, at any time, any number of times: the connection and the
  // listening socket are shut down both ways (shutdown(2)), their
  // descriptors kept open until close(). A receive, recvMessage or flush
  // that would wait raises xportXConnectionClosed, an accept
  // xportXNotConnected, the detail "the transport is closing"; bytes that
  // were buffered already can still be taken. The peer sees the connection
  // end. It releases nothing: the owner still calls close(), once the call
  // it woke has returned.
  void wake();
  bool isWoken() const { return woken.load(std::memory_order_acquire); }
  // Bounds every receive and recvMessage from now on: one that finds its
  // value incomplete for `timeout` raises xportXTimeout, labelled with the
  // receive ("recvInt"; "receiving a message" for recvMessage), its detail
  // "no whole value within 0.5 s" ("no message within 0.5 s"). What had
  // arrived of the value stays buffered, so a later receive still gets the
  // whole value. Infinite (the default): no limit.
  void setRecvTimeout(gvtTimeval timeout);
  // The same, for a caller that counts in seconds (the Java bridge): the
  // details print `seconds`, the timeout as that caller gave it, in place
  // of `timeout`.
  void setRecvTimeout(gvtTimeval timeout, double seconds);
  // Every receive, recvMessage and bulk receive that finds too few bytes
  // buffered first reads without blocking for up to `spin`, then waits as
  // it would without; the receive timeout still bounds the whole receive,
  // and wake() still ends it at once. Zero (the default): off; infinite:
  // spin until the value comes or the receive timeout passes. The round
  // trip gains what waking a sleeping thread costs, and the core stays busy
  // for up to `spin` on every wait. Raises xportXBadArgument, labelled
  // "setRecvSpin", for a negative span ("-1 seconds: a spin is 0 (off) or
  // more"), changing nothing.
  void setRecvSpin(gvtTimeval spin);
  gvtTimeval getRecvSpin() const { return recvSpin; }
  // The port the server listens on (the one the system chose for -1). A
  // client transport, and a local server, answer 0.
  int getPort() const { return server.Port(); }

  // The deadline loop shared by connect, accept and the wait for a message:
  // makes attempts until one succeeds, raising xportXTimeout with `label`
  // once an attempt has failed with the deadline passed. The deadline is
  // tested after each attempt, so a timeout of 0 makes exactly one attempt.
  // The first attempt may wait the whole timeout, each later one what is
  // left of it, so that no attempt runs past the deadline. Failed attempts
  // are spaced by a pause that starts at 1 ms and doubles up to 20 ms; when
  // less than a pause would be left after the pause, no attempt follows:
  // the loop waits out the deadline and gives up.
  void retryUntilDeadline(Attempt attempt, void* data, gvtTimeval timeout, const char* label);

  gvtIOSerializer* getSerializer() const { return serializer; }
  gvtTimeval getConnectTimeout() const { return connectTimeout; }
  gvtTimeval getRecvTimeout() const { return recvTimeout; }
  bool isConnected() const { return stream.IsOpen(); }
  bool isListening() const { return server.IsListening(); }
  // Raises xportXNotConnected, labelled `label`, "the transport has no
  // connection", when the transport has none (a server before its peer
  // has connected, any transport after close()). Every send checks this
  // first, before its trace line, so that a send without a connection
  // fails at once and keeps nothing for a connection to come.
  void requireConnection(const char* label) const;

  // ---- the contract ----
  //
  // With this library's own encoding installed (a zunrpcSerializer) and the
  // trace off, a fixed-size value whose bytes fit the output buffer, or a
  // received one that is whole in the input buffer, is put or taken
  // directly, in that encoding; every other case (a buffer to send or to
  // fill, a wait, a failure, the trace, another serializer) goes the
  // general way, through the stream and the serializer. Both ways put and
  // take the same bytes.
  //
  // Every send, of any kind, bulk included, raises xportXNotConnected at
  // once, labelled with its name and putting nothing, when the transport
  // has no connection (see requireConnection).
  void sendCall() override;
  void sendReturn() override;
  void sendException() override;
  void sendNativeCall() override;
  void sendObtainProxyRef() override;
  void sendRemoveProxyRef() override;
  void sendShutdown() override;
  void sendBool(zunrpcBool v) override;
  void sendInt(int v) override;
  void sendLong(int64_t v) override;
  void sendByte(signed char v) override;
  void sendShort(short v) override;
  void sendReal(double v) override;
  // Raises xportXStringTooLong, putting nothing, for more than 65535 bytes.
  void sendString(xstring v) override;
  // sendString, and sendOptString of a string (not nil), for a text held as
  // UTF-16 code units, as a Java string holds it: `length` units, which
  // fetch(data, start, count, out) copies to out a chunk at a time. They put
  // the bytes sendString and sendOptString put for the text's modified
  // UTF-8 (see zunrpcutf16.h), encoded straight into the output buffer, and
  // raise xportXStringTooLong, putting nothing, when those are more than
  // 65535. Where the direct paths are off (the trace on, another
  // serializer) they answer false and do nothing: the text then goes by
  // sendString or sendOptString.
  using FetchUnits = void (*)(void* data, size_t start, size_t count, uint16_t* out);
  bool sendStringUnits(size_t length, FetchUnits fetch, void* data);
  bool sendOptStringUnits(size_t length, FetchUnits fetch, void* data);
  // The high half, then the low half, as two ints: 8 bytes big-endian.
  void sendHandle(zunrpcHandle v) override;
  // The flag byte, and for a present value its plain encoding.
  void sendOptBool(zunrpcBool v) override;
  void sendOptInt(int v) override;
  void sendOptLong(int64_t v) override;
  void sendOptByte(signed char v) override;
  void sendOptShort(short v) override;
  void sendOptReal(double v) override;
  void sendOptString(xstring v) override;
  void sendOptHandle(zunrpcHandle v) override;
  // Raises xportXConnectionClosed when the bytes cannot be delivered (the
  // peer has gone, the connection was reset), or xportXNotConnected.
  void sendFlush() override;
  // Every receive raises xportXConnectionClosed, labelled with its name,
  // when the connection ends before its value is whole, xportXTimeout when
  // the receive timeout passes first (see setRecvTimeout), and
  // xportXNotConnected on a transport without a connection or serializer.
  // None takes a byte of a value that is not whole: an optional value is
  // taken once its flag and the value the flag announces are both buffered,
  // a handle once both halves are.
  //
  // The end of the connection is final: once a receive has raised
  // xportXConnectionClosed, the bytes of its value that had arrived are
  // dropped, and every later receive raises the same failure (the same
  // detail) at once. A timeout is no end: it keeps what arrived.
  int recvMessage() override;
  zunrpcBool recvBool() override;
  int recvInt() override;
  int64_t recvLong() override;
  signed char recvByte() override;
  short recvShort() override;
  double recvReal() override;
  xstring recvString() override;
  zunrpcHandle recvHandle() override;
  zunrpcBool recvOptBool() override;
  int recvOptInt() override;
  int64_t recvOptLong() override;
  signed char recvOptByte() override;
  short recvOptShort() override;
  double recvOptReal() override;
  xstring recvOptString() override;
  zunrpcHandle recvOptHandle() override;

  // recvString and recvOptString for a receiver that takes a string's bytes
  // as they came, the Java bridge among them: an xstring's text ends at its
  // first zero byte, while these hand the string's every byte, zero bytes
  // included, to take(const char* bytes, size_t n), which must not keep
  // them past the call. During the call bytes[n] is a zero byte, so that
  // bytes with none of their own are also a zero-terminated text (the
  // byte there is put back afterwards). The same waits, failures and trace
  // line as recvString. The string is taken only once take has returned:
  // a string that take raises out of (a receiver that could not make what
  // it makes of the bytes) stays on the wire, with the flag before it, and
  // the next receive gets it again. (With a serializer whose string header
  // the stream cannot read itself, not this library's, it is taken first
  // and lost.) recvOptStringBytes answers false for nil, without calling
  // take.
  template <class Take>
  void recvStringBytes(Take&& take) {
    recvStringBytesWith(&takeWith<Take>, erased(take));
  }
  template <class Take>
  bool recvOptStringBytes(Take&& take) {
    return recvOptStringBytesWith(&takeWith<Take>, erased(take));
  }
  // Whether the next input byte, buffered already, is the flag of a nil
  // optional value; takes nothing and never waits. For a receiver that
  // makes room for an optional value before it takes one (the Java bridge
  // makes its box first), which nil needs none of.
  bool nilIsNext() const { return stream.Buffered() != 0 && stream.PeekByte(0) != 0; }

  // ---- arrays (zuntcpbulk.cc) ----
  //
  // A run of values of one type in one call. They add nothing to the wire:
  // sendInts(a, n) puts exactly the bytes of sendInt(a[i]) for each i in
  // turn, and recvInts(a, n) takes exactly what n calls of recvInt would,
  // so the peer cannot tell the forms apart and either may read the other.
  // With the trace on, each element has the single call's line ("sendInt
  // (5)", "recvInt: 5"), so the traces of the two forms are the same. n 0
  // does nothing. Use them for many values of one type in a row: the run
  // is encoded in place in the output buffer, or decoded straight from the
  // input buffer, chunk by chunk, where a loop pays a call per value.
  //
  // Sends buffer as the single sends do; a run of 8 KiB or more goes out in
  // chunks of up to 64 KiB, each sent together with what was buffered
  // before it. What cannot be delivered is raised by the next sendFlush.
  // Without a connection a send raises xportXNotConnected at once, labelled
  // with the call ("sendInts"), whatever n is.
  //
  // Receives fill a[0, n). Their failures are the single receives', under
  // the call's own label ("recvInts"), with two differences that come of
  // the call taking many values:
  // - The receive timeout (setRecvTimeout) bounds the whole call: its
  //   deadline is set once, as the call begins, and values that keep
  //   arriving do not move it. When it passes, xportXTimeout, its detail
  //   "3 of 10 values received; no whole value within 0.5 s": a[0, 3) hold
  //   the three values, which are taken, and the bytes of the fourth that
  //   had arrived stay buffered, so a later receive, single or bulk, goes
  //   on with the fourth value. Nothing is lost.
  // - When the input ends first, xportXConnectionClosed: the elements
  //   before the cut hold the values that came whole, the rest are left as
  //   they were, and none holds a piece of a value. The end is final, as
  //   for single receives: the bytes of the value cut short are dropped,
  //   and every later receive raises the same at once.
  // wake() from another thread ends a receive that waits, as it ends a
  // single one; a transport without connection or serializer raises
  // xportXNotConnected.
  void sendBytes(const signed char* a, size_t n);
  void sendShorts(const short* a, size_t n);
  void sendInts(const int* a, size_t n);
  void sendLongs(const int64_t* a, size_t n);
  void sendReals(const double* a, size_t n);
  void recvBytes(signed char* a, size_t n);
  void recvShorts(short* a, size_t n);
  void recvInts(int* a, size_t n);
  void recvLongs(int64_t* a, size_t n);
  void recvReals(double* a, size_t n);

  // The same calls for values that are not in a C++ array of their type,
  // the Java bridge's: T is signed char, short, int, int64_t or double (the
  // bytes, shorts, ints, longs and reals above), and callbacks move the
  // values a chunk at a time, never a value at a time.
  //   fill(void* dst, size_t first, size_t count) writes values first to
  //     first + count - 1, in host order, at dst: the free end of the
  //     output buffer, or a chunk to be sent with it, which the transport
  //     then converts to the wire's order in place. dst may be unaligned
  //     for T: write it as bytes (memcpy), or through a call that does.
  //   store(const T* values, size_t first, size_t count) takes values
  //     first to first + count - 1, decoded; they are taken off the wire
  //     before store is called, and are valid during the call only.
  // A callback that raises ends the call with that failure: for fill,
  // nothing of its chunk is put; for store, its values are taken all the
  // same.
  template <class T, class Fill>
  void sendArray(size_t n, Fill fill) {
    auto call = [](void* f, void* dst, size_t first, size_t count) { (*static_cast<Fill*>(f))(dst, first, count); };
    sendArrayWith<T>(n, call, &fill, nullptr);
  }
  template <class T, class Store>
  void recvArray(size_t n, Store store) {
    auto call = [](void* s, const void* values, size_t first, size_t count) {
      (*static_cast<Store*>(s))(static_cast<const T*>(values), first, count);
    };
    recvArrayWith<T>(n, call, &store, nullptr);
  }

 private:
  // The direct paths, the general ways and the helpers behind the
  // operations (zuntcppaths.h, not installed).
  friend class zunrpcTcpPaths;

  using ArrayFill = void (*)(void* data, void* dst, size_t first, size_t count);
  using ArrayStore = void (*)(void* data, const void* values, size_t first, size_t count);
  // The bulk calls themselves, for one of the five element types: the
  // values come from fill, or from `from` when it is not null, and go to
  // store, or straight into `into` when it is not null.
  template <class T>
  void sendArrayWith(size_t n, ArrayFill fill, void* data, const T* from);
  template <class T>
  void recvArrayWith(size_t n, ArrayStore store, void* data, T* into);
  // recvStringBytes and recvOptStringBytes, take(data, bytes, n) for take.
  using TakeBytes = void (*)(void* data, const char* bytes, size_t n);
  void recvStringBytesWith(TakeBytes take, void* data);
  bool recvOptStringBytesWith(TakeBytes take, void* data);
  template <class Take>
  static void* erased(Take& take) {
    return const_cast<void*>(static_cast<const void*>(&take));
  }
  template <class Take>
  static void takeWith(void* take, const char* bytes, size_t n) {
    (*static_cast<std::remove_reference_t<Take>*>(take))(bytes, n);
  }

  // Held while a descriptor is attached or closed, and by wake(), which
  // reads the descriptors from another thread: it then never shuts down one
  // that is being replaced, nor a number the system has handed out again.
  std::mutex fdLock;
  std::atomic<bool> woken{false};
  gvtNetBaseServer server;
  gvtSocketStream stream;
  gvtIOSerializer* serializer = nullptr;  // recorded only
  // The direct paths may be taken: the serializer is a zunrpcSerializer and
  // the trace is off (see useSerializer).
  bool direct = false;
  // The serializer is a zunrpcSerializer (see useSerializer).
  bool ownEncoding = false;
  // A buffer of this transport's for a string that does not fit the output
  // buffer as it is, or a long run of a bulk send (zunrpcTcpPaths::scratch):
  // made when first needed, kept for the next one, released by close().
  std::unique_ptr<char[]> scratchBytes;
  size_t scratchSize = 0;
  PollHook pollHook = nullptr;
  void* pollHookData = nullptr;
  gvtTimeval attemptTimeout;
  gvtTimeval connectTimeout;
  gvtTimeval recvTimeout;
  // The receive timeout as its failures' details print it, in seconds.
  double recvTimeoutSeconds = 0;
  gvtTimeval recvSpin;  // zero: off
  // TLS: the settings' context (a client's, or a server's for each client
  // it accepts), and a server's handshakes in progress; none without TLS.
  std::shared_ptr<gvtTlsContext> tlsContext;
  std::unique_ptr<gvtTlsAcceptor> tlsAcceptor;
};
