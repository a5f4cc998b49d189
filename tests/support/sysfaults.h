#pragma once

// Faults injected into the platform's system calls (gvtsyscalls.h), so that
// tests reach the branches a loopback socket takes only by chance: a call
// interrupted by a signal, a poll that fails, a send or receive that moves
// fewer bytes than asked.

#include <cstddef>
#include <mutex>
#include <vector>

#include "gvtsyscalls.h"

namespace zuntest {

// The calls a plan can change. Every other entry of the table stays real.
enum class Sys { Socket, Connect, Accept4, Poll, Recv, Sendmsg, Close, kCount };

// While one lives, every call above goes through it: it counts the calls,
// applies the faults planned for them, and records which descriptors the
// platform made (socket, accept4) and how often each was closed. It puts the
// table back as it found it when it goes. One at a time; the calls may come
// from any thread.
class SysFaults {
 public:
  SysFaults();
  ~SysFaults();
  SysFaults(const SysFaults&) = delete;
  SysFaults& operator=(const SysFaults&) = delete;

  // The next `times` calls of `call` fail with EINTR, without reaching the
  // kernel; a connect reaches it first, since an interrupted connect goes on
  // in the background. times -1: every call.
  void interrupt(Sys call, int times = 1);
  // The next `times` calls of `call` fail with `err`, without reaching the
  // kernel; a close reaches it first, since a close that fails has still
  // released the descriptor.
  void fail(Sys call, int err, int times = 1);
  // The next `times` calls of recv or sendmsg move at most `bytes` bytes.
  void cap(Sys call, size_t bytes, int times = 1);

  // Calls made since this was made, and how many of them a plan applied to.
  int calls(Sys call) const;
  int faulted(Sys call) const;

  // One sendmsg or recv: the bytes asked for, in how many pieces (iovecs).
  struct Request {
    size_t bytes;
    size_t pieces;
  };
  // Every sendmsg, or every recv, in order.
  std::vector<Request> requests(Sys call) const;

  // Descriptors made through the table: how many, how many of them are
  // still open, and how many were closed more than once.
  int opened() const;
  int stillOpen() const;
  int closedTwice() const;

 private:
  struct Plan {
    enum Kind { None, Interrupt, Fail, Cap } kind = None;
    int err = 0;
    size_t bytes = 0;
    int times = 0;
  };
  struct Life {
    int fd;
    int closes;
  };

  // The plan for this call, used up by one; None when there is none.
  Plan take(Sys call);
  void count(Sys call, const Plan& p);
  void made(int fd);
  void closing(int fd);

  static int Socket(int domain, int type, int protocol);
  static int Connect(int fd, const sockaddr* addr, socklen_t len);
  static int Accept4(int fd, sockaddr* addr, socklen_t* len, int flags);
  static int Poll(pollfd* fds, nfds_t n, int timeoutMs);
  static ssize_t Recv(int fd, void* buf, size_t n, int flags);
  static ssize_t Sendmsg(int fd, const msghdr* msg, int flags);
  static int Close(int fd);

  static SysFaults* active_;
  const gvtSysCalls saved_;
  mutable std::mutex mutex_;
  Plan plans_[static_cast<int>(Sys::kCount)];
  int calls_[static_cast<int>(Sys::kCount)] = {};
  int faulted_[static_cast<int>(Sys::kCount)] = {};
  std::vector<Request> sends_, recvs_;
  std::vector<Life> lives_;
};

}  // namespace zuntest
