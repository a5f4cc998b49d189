#include "zunrpcsettings.h"

#include "gvtenv.h"
#include "gvtmemstream.h"
#include "zunrpctrace.h"
#include "zunrpcxportbase.h"

namespace {

// The seconds a text gives: the decimal number it starts with, after
// blanks. False for a text that starts with none.
bool ReadSeconds(const char* text, double& seconds) {
  gvtMemStream in;
  in.Open(gvtGetAsciiSerializer());
  in << text;
  seconds = -1.0;
  in >> seconds;
  bool failed = (in.State() & gvtStreamBase::kFailBit) != 0;
  in.Close();
  return !failed;
}

}  // namespace

double zunrpcConnectTimeoutSecondsFrom(const char* text) {
  double seconds;
  return text != nullptr && ReadSeconds(text, seconds) ? seconds : kDefaultConnectTimeoutSeconds;
}

double zunrpcConnectTimeoutSeconds() {
  gvtZString text;
  if (!gvtGetEnv(kConnectTimeoutVariable, text)) return kDefaultConnectTimeoutSeconds;
  double seconds;
  if (ReadSeconds(text.c_str(), seconds)) return seconds;
  // Not a failure, and the default stands; the trace says why.
  if (ZUNRPC_TRACING())
    zunrpcTrace::UnreadTimeout(kConnectTimeoutVariable, text.c_str(), kDefaultConnectTimeoutSeconds);
  return kDefaultConnectTimeoutSeconds;
}

gvtTimeval zunrpcConnectSpan(double seconds) {
  return gvtTimeval::FromDouble(seconds <= 0 ? INFINITE_SECONDS : seconds);
}

gvtTimeval zunrpcConnectTimeoutFrom(const char* text) {
  return zunrpcConnectSpan(zunrpcConnectTimeoutSecondsFrom(text));
}

gvtTimeval zunrpcConnectTimeout() { return zunrpcConnectSpan(zunrpcConnectTimeoutSeconds()); }

const char* zunrpcListenAddress() { return Getenv(kListenAddressVariable); }

bool zunrpcLocalAnyUser() { return Getenv(kLocalAnyUserVariable) != nullptr; }
