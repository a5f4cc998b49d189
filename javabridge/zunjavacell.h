#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "zuntcpxport.h"

// What a NativeTransport object's `ptr` points at: its transport, and what
// lets any thread close that transport while another thread is inside one
// of its calls.
//
// The cell lives as long as the Java object: it is deleted only once the
// object is unreachable (NativeTransport's Cleaner), when no call can be
// inside and none can come. A close releases the transport (its sockets,
// its buffers) but not the cell, so a call racing the close still finds a
// live cell and learns from it that the transport is gone.
//
// One call at a time. A call enters with one compare-and-swap of `busy`
// from 0 to 1, then reads `closing`; it leaves with a release store of 0.
// A close sets `closing`, then reads `busy`. All four are sequentially
// consistent, so at least one side sees the other: a call that missed the
// close is woken and waited for before the transport goes, and a call that
// starts after the close leaves at once, touching nothing.
class zunjavaCell {
 public:
  // Owns x from now on.
  explicit zunjavaCell(std::unique_ptr<zunrpcTcpXport> x);
  zunjavaCell(const zunjavaCell&) = delete;
  zunjavaCell& operator=(const zunjavaCell&) = delete;
  // Closes the transport if that has not happened yet. REQUIRES: no call is
  // inside, and none will come.
  ~zunjavaCell();

  // The transport, for the call named `label`, which must leave() once done
  // (zunjavaCall does both). Raises xportXConcurrentUse while another
  // thread's call is inside, and xportXNotConnected once the transport is
  // closed; neither touches the transport.
  zunrpcTcpXport& enter(const char* label) {
    uint32_t idle = 0;
    if (!busy.compare_exchange_strong(idle, 1, std::memory_order_seq_cst)) raiseConcurrentUse(label);
    if (closing.load(std::memory_order_seq_cst)) {
      leave();
      raiseClosed(label);
    }
    return *transport;
  }
  void leave() { busy.store(0, std::memory_order_release); }

  // From any thread, at any time, any number of times; never refused. The
  // first close wakes the call inside, if any (it raises), waits until it
  // has left, then closes the sockets, so the peer sees the end when this
  // returns, and releases the transport. Any other close does nothing.
  void close();

  // The calls that need not enter: they read what stays fixed or is kept
  // here whole. Both raise xportXNotConnected once the transport is closed.
  int port(const char* label) const;
  double recvTimeoutSeconds(const char* label) const;
  double recvSpinSeconds(const char* label) const;

  // The transport's receive timeout in seconds; 0, and INFINITE_SECONDS
  // (1e126) or more: no limit. Raises xportXBadArgument for a negative
  // value or NaN, changing nothing. REQUIRES: entered.
  void setRecvTimeout(double seconds);
  // The transport's receive spin in seconds (zunrpcTcpXport::setRecvSpin);
  // 0: off; +infinity, or at least 2147483647: until the receive timeout.
  // A positive value below a microsecond spins for one. Raises
  // xportXBadArgument, labelled "setReceiveSpin", for a negative value or
  // NaN, changing nothing. REQUIRES: entered.
  void setRecvSpin(double seconds);
  // Installs a new serializer in the transport, for the connection just
  // made, and releases the previous one. REQUIRES: entered.
  void installSerializer();

 private:
  [[noreturn]] static void raiseConcurrentUse(const char* label);
  // A setting as set, for its getter; raises as port does.
  double asSet(const char* label, const std::atomic<double>& seconds) const;
  [[noreturn]] static void raiseClosed(const char* label);

  std::atomic<uint32_t> busy{0};
  std::atomic<bool> closing{false};
  const int portAtOpen;
  // As set, for the getter: written inside a call, read by any thread.
  std::atomic<double> recvTimeoutAsSet{0};
  std::atomic<double> recvSpinAsSet{0};
  // Owned; released by the first close, once no call is inside.
  std::unique_ptr<zunrpcSerializer> serializer;
  std::unique_ptr<zunrpcTcpXport> transport;
};

// One call inside a cell, from entering to leaving.
class zunjavaCall {
 public:
  zunjavaCall(zunjavaCell& c, const char* label) : cell(c), entered(c.enter(label)) {}
  zunjavaCall(const zunjavaCall&) = delete;
  zunjavaCall& operator=(const zunjavaCall&) = delete;
  ~zunjavaCall() { cell.leave(); }

  zunrpcTcpXport& operator*() const { return entered; }
  zunrpcTcpXport* operator->() const { return &entered; }

 private:
  zunjavaCell& cell;
  zunrpcTcpXport& entered;
};
