#include "zunrpcsettings.h"

#include "gvtenv.h"
#include "gvtmemstream.h"
#include "zunrpcxportbase.h"

double zunrpcConnectTimeoutSecondsFrom(const char* text) {
  if (text == nullptr) return kDefaultConnectTimeoutSeconds;
  gvtMemStream in;
  in.Open(gvtGetAsciiSerializer());
  in << text;
  double seconds = -1.0;
  in >> seconds;
  bool failed = (in.State() & gvtStreamBase::kFailBit) != 0;
  in.Close();
  return failed ? kDefaultConnectTimeoutSeconds : seconds;
}

double zunrpcConnectTimeoutSeconds() {
  gvtZString text;
  return zunrpcConnectTimeoutSecondsFrom(gvtGetEnv(kConnectTimeoutVariable, text) ? text.c_str() : nullptr);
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
