#pragma once

// What the benchmarks' two ends share besides sockets: pinning a thread to
// a CPU, and the answering end of the timed round trip.

#include <pthread.h>
#include <sched.h>

#include "zuntcpxport.h"

// Pins the calling thread to `cpu`; a negative cpu leaves it where it is.
inline void pinTo(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// The answering end of the round trip the benchmarks time: a Call with an
// int in, a Return with half the int as a real out, until another kind comes
// or the connection ends (the usual end: the caller went).
inline void answerRoundTrips(zunrpcTcpXport& x) {
  try {
    while (x.recvMessage() == static_cast<int>(MessageKind::Call)) {
      int v = x.recvInt();
      x.sendReturn();
      x.sendReal(v * 0.5);
      x.sendFlush();
    }
  } catch (xthrowable* e) {
    xcaught c(e);
  }
}
