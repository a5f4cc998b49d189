#include "gvtfd.h"

#include "gvtsyscalls.h"

bool gvtFd::reset(int fd) noexcept {
  int old = fd_;
  fd_ = fd;
  // Not retried on EINTR: on Linux the descriptor is released either way,
  // and a second close could hit one another thread has just opened.
  return old < 0 || gvtSys.close(old) == 0;
}
