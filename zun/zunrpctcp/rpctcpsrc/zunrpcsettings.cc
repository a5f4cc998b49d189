#include "zunrpcsettings.h"

#include "gvtenv.h"
#include "gvtmemstream.h"
#include "zunrpcxportbase.h"

gvtTimeval zunrpcConnectTimeoutFrom(const char* text) {
  if (text == nullptr) return gvtTimeval::FromDouble(kDefaultConnectTimeoutSeconds);
  gvtMemStream in;
  in.Open(gvtGetAsciiSerializer());
  in << text;
  double seconds = -1.0;
  in >> seconds;
  bool failed = (in.State() & gvtStreamBase::kFailBit) != 0;
  in.Close();
  if (failed) return gvtTimeval::FromDouble(kDefaultConnectTimeoutSeconds);
  return gvtTimeval::FromDouble(seconds <= 0 ? INFINITE_SECONDS : seconds);
}

gvtTimeval zunrpcConnectTimeout() {
  gvtZString text;
  return zunrpcConnectTimeoutFrom(gvtGetEnv(kConnectTimeoutVariable, text) ? text.c_str() : nullptr);
}

const char* zunrpcListenAddress() { return Getenv(kListenAddressVariable); }

bool zunrpcLocalAnyUser() { return Getenv(kLocalAnyUserVariable) != nullptr; }
