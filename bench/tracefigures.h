#pragma once

// The C++ figures that set the trace switch (off) beside a build without
// trace calls. tracefigures.cc is built twice, as two loadable modules: one
// on zunrpctcp, one on zunrpctcp_notrace. Each module holds its own copy of
// the transport and of the platform layer, every symbol hidden but
// zbFigures, so trace_bench can load both into one process (RTLD_LOCAL) and
// measure them turn about, under the same machine conditions.
//
// Nothing thrown inside a module leaves it: failures come back as a null
// rig or a negative time, with the reason in the error buffer.

#include <cstddef>

extern "C" {

struct zbRig;

enum zbFigure {
  kZbSendInt = 0,    // buffered sendInt, the flush left out of the time
  kZbRecvInt = 1,    // buffered recvInt, the receive that fills the buffer left out
  kZbRoundTrip = 2,  // Call + int out, Return + real back, against a peer thread
};

struct zbApi {
  const char* build;  // the library the module is linked with
  // A rig for one figure, its peer thread (if any) pinned to peerCpu (-1:
  // not pinned); null on failure, with the reason in error.
  zbRig* (*open)(int figure, int peerCpu, char* error, size_t errorSize);
  // Operations one batch performs.
  int (*opsPerBatch)(const zbRig*);
  // Runs one batch; answers the nanoseconds of its timed part, negative on
  // failure, with the reason in error.
  double (*batch)(zbRig*, char* error, size_t errorSize);
  void (*close)(zbRig*);
};

// The one symbol a module exports.
extern const zbApi zbFigures;
}
