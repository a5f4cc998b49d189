#include "zunjavacell.h"

#include "gvttime.h"
#include "zuntcppaths.h"

zunjavaCell::zunjavaCell(std::unique_ptr<zunrpcTcpXport> x) : portAtOpen(x->getPort()), transport(std::move(x)) {}

zunjavaCell::~zunjavaCell() { close(); }

void zunjavaCell::raiseConcurrentUse(const char* label) {
  xportXConcurrentUse::Throw(label, "used from two threads at once");
}

void zunjavaCell::raiseClosed(const char* label) { xportXNotConnected::Throw(label, "the transport is closed"); }

void zunjavaCell::close() {
  if (closing.exchange(true, std::memory_order_seq_cst)) return;
  if (busy.load(std::memory_order_seq_cst) != 0) {
    // A call is inside, perhaps blocked for good: shutting the sockets down
    // ends its wait, and it raises. Whatever it uses stays until it leaves.
    // (A call that set busy just now and will see closing leaves anyway.)
    transport->wake();
    gvtTimeval pause{0, 10};
    while (busy.load(std::memory_order_acquire) != 0) {
      gvtSleep(pause);
      if (pause < gvtTimeval::Millis(1)) pause = pause + pause;
    }
  }
  transport->close();
  transport.reset();
  serializer.reset();
}

int zunjavaCell::port(const char* label) const {
  if (closing.load(std::memory_order_acquire)) raiseClosed(label);
  return portAtOpen;
}

double zunjavaCell::recvTimeoutSeconds(const char* label) const { return asSet(label, recvTimeoutAsSet); }

double zunjavaCell::recvSpinSeconds(const char* label) const { return asSet(label, recvSpinAsSet); }

double zunjavaCell::asSet(const char* label, const std::atomic<double>& seconds) const {
  if (closing.load(std::memory_order_acquire)) raiseClosed(label);
  return seconds.load(std::memory_order_relaxed);
}

void zunjavaCell::setRecvTimeout(double seconds) {
  if (!(seconds >= 0)) zunrpcTcpPaths::raiseBadSpan("setReceiveTimeout", seconds, zunrpcTcpPaths::kTimeoutRule);
  // 0, and INFINITE_SECONDS or more: no limit.
  bool none = seconds == 0 || seconds >= INFINITE_SECONDS;
  gvtTimeval t = none ? gvtTimeval::Infinite() : gvtTimeval::FromDouble(seconds);
  // A positive timeout too short for a microsecond still bounds the wait
  // instead of meaning none.
  if (!none && t == gvtTimeval()) t = gvtTimeval{0, 1};
  // Its failures print the seconds as given, not t's whole microseconds.
  transport->setRecvTimeout(t, seconds);
  recvTimeoutAsSet.store(none ? 0 : seconds, std::memory_order_relaxed);
}

void zunjavaCell::installSerializer() {
  auto fresh = std::make_unique<zunrpcSerializer>();
  transport->useSerializer(fresh.get());
  serializer = std::move(fresh);
}

void zunjavaCell::setRecvSpin(double seconds) {
  if (!(seconds >= 0)) zunrpcTcpPaths::raiseBadSpan("setReceiveSpin", seconds, zunrpcTcpPaths::kSpinRule);
  gvtTimeval t = gvtTimeval::FromDouble(seconds);
  if (seconds > 0 && t == gvtTimeval()) t = gvtTimeval{0, 1};
  transport->setRecvSpin(t);
  recvSpinAsSet.store(seconds == 0 ? 0.0 : seconds, std::memory_order_relaxed);
}
