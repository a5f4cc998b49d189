#pragma once

#include <cstddef>
#include <cstdint>

#include "xstring.h"

// The wire trace: one line on standard error per transport operation, when
// the environment variable DUMPIT exists as the library is loaded. The
// switch is read once, during static initialisation; setting or removing
// DUMPIT later changes nothing. Off, an operation pays one test of the flag.
//
// Built with ZUNRPC_NO_TRACE defined, the switch is a constant false and the
// compiler drops every trace call: the benchmarks compare the two builds.
#ifdef ZUNRPC_NO_TRACE
constexpr bool zunrpcTraceOn = false;
#else
extern const bool zunrpcTraceOn __attribute__((visibility("hidden")));
#endif

// The test every operation makes; tracing is the rare case.
#define ZUNRPC_TRACING() __builtin_expect(zunrpcTraceOn, false)

// The line writers; call only when zunrpcTraceOn. Each builds its line,
// newline included, in memory of its own and writes it to standard error
// with one write(2): lines from different threads never mix.
namespace zunrpcTrace {
#define ZUNRPC_TRACE_COLD __attribute__((cold, noinline))
// "name"
ZUNRPC_TRACE_COLD void Name(const char* op);
// "name (value)": sends of booleans, bytes, integers and reals.
ZUNRPC_TRACE_COLD void SendBool(const char* op, unsigned char v);
ZUNRPC_TRACE_COLD void SendByte(const char* op, signed char v);
ZUNRPC_TRACE_COLD void SendNumber(const char* op, int64_t v);
ZUNRPC_TRACE_COLD void SendReal(const char* op, double v);
// "sendString (\"text\")"
ZUNRPC_TRACE_COLD void SendString(const xstring& v);
// "sendHandle ( MSW = hi LSW = lo)"
ZUNRPC_TRACE_COLD void SendHandle(const char* op, uint64_t v);
// "sendOptX (nil)" for nil, or "sendOptX (value)".
ZUNRPC_TRACE_COLD void SendNil(const char* op);
// "sendOptString (text)", without quotes.
ZUNRPC_TRACE_COLD void SendOptString(const xstring& v);
// "sendOptHandle ()": a value the line does not show.
ZUNRPC_TRACE_COLD void SendUnshown(const char* op, uint64_t v);
// "name: value": receives.
ZUNRPC_TRACE_COLD void RecvBool(const char* op, unsigned char v);
ZUNRPC_TRACE_COLD void RecvByte(const char* op, signed char v);
ZUNRPC_TRACE_COLD void RecvNumber(const char* op, int64_t v);
ZUNRPC_TRACE_COLD void RecvReal(const char* op, double v);
ZUNRPC_TRACE_COLD void RecvString(const xstring& v);
// "recvString: \"text\"" of a string's bytes, which shows them as
// RecvString shows the xstring they make: up to the first zero byte.
ZUNRPC_TRACE_COLD void RecvStringBytes(const char* bytes, size_t n);
// "recvHandle:  MSW = hi LSW = lo"
ZUNRPC_TRACE_COLD void RecvHandle(const char* op, uint64_t v);
// "server-side connection: refused a peer of user nobody; only root may
// connect": a local server closed a client of another user. Each user is
// named as the user database names it, by its id where it has no name.
ZUNRPC_TRACE_COLD void RefusedPeer(unsigned peerUid, unsigned ownUid);
// "server-side connection: refused a peer whose TLS handshake failed:
// certificate verify failed: ...": a TLS server closed a client.
ZUNRPC_TRACE_COLD void RefusedTlsPeer(const char* detail);
// "connect to server: TVR_JAVA_CONNECT_TIMEOUT \"abc\" is not a number;
// the timeout is 60 s": the variable holds a text that gives no timeout,
// and the default stands.
ZUNRPC_TRACE_COLD void UnreadTimeout(const char* variable, const char* text, double seconds);
#undef ZUNRPC_TRACE_COLD
}  // namespace zunrpcTrace
