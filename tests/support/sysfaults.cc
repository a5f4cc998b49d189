/*
 * Puts itself between the code under test and seven socket calls by overwriting their entries in
 * gvtSys, to make them fail, be interrupted or move fewer bytes. Each replacement first asks
 * take() for the plan of its call, then reports the planned error or goes on to the saved
 * function, noting descriptors and request sizes on the way. The table holds plain functions, so
 * they find their object through active_. Plans and records share one mutex, which is not held
 * across the real calls.
 */
#include "sysfaults.h"

#include <cerrno>
#include <stdexcept>

namespace zuntest {

SysFaults* SysFaults::active_ = nullptr;

SysFaults::SysFaults() : saved_(gvtSys) {
  // Thrown before the table is touched; no destructor runs for an object whose constructor threw,
  // so the first one stays in force.
  if (active_) throw std::logic_error("SysFaults: one at a time");
  active_ = this;
  gvtSys.socket = &Socket;
  gvtSys.connect = &Connect;
  gvtSys.accept4 = &Accept4;
  gvtSys.poll = &Poll;
  gvtSys.recv = &Recv;
  gvtSys.sendmsg = &Sendmsg;
  gvtSys.close = &Close;
}

SysFaults::~SysFaults() {
  // The table goes back before active_ is cleared, because the replacements use active_ without
  // testing it.
  gvtSys = saved_;
  active_ = nullptr;
}

void SysFaults::interrupt(Sys call, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  plans_[static_cast<int>(call)] = Plan{Plan::Interrupt, EINTR, 0, times};
}

void SysFaults::fail(Sys call, int err, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  plans_[static_cast<int>(call)] = Plan{Plan::Fail, err, 0, times};
}

void SysFaults::cap(Sys call, size_t bytes, int times) {
  if (call != Sys::Recv && call != Sys::Sendmsg) throw std::logic_error("SysFaults: only recv and sendmsg move bytes");
  std::lock_guard<std::mutex> lock(mutex_);
  plans_[static_cast<int>(call)] = Plan{Plan::Cap, 0, bytes, times};
}

int SysFaults::calls(Sys call) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_[static_cast<int>(call)];
}

int SysFaults::faulted(Sys call) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faulted_[static_cast<int>(call)];
}

std::vector<SysFaults::Request> SysFaults::requests(Sys call) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return call == Sys::Sendmsg ? sends_ : call == Sys::Recv ? recvs_ : std::vector<Request>{};
}

int SysFaults::opened() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(lives_.size());
}

int SysFaults::stillOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const Life& l : lives_) n += l.closes == 0;
  return n;
}

int SysFaults::closedTwice() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const Life& l : lives_) n += l.closes > 1;
  return n;
}

SysFaults::Plan SysFaults::take(Sys call) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int i = static_cast<int>(call);
  ++calls_[i];
  Plan& p = plans_[i];
  // A negative count never runs out, as only positive ones are decreased; with times = 2 the third
  // call gets an empty plan. The call itself has been counted by now, faulted or not.
  if (p.kind == Plan::None || p.times == 0) return Plan{};
  if (p.times > 0) --p.times;
  ++faulted_[i];
  return p;
}

void SysFaults::made(int fd) {
  // A failed open has no life to follow, and leaving here keeps errno as the real call set it.
  if (fd < 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  lives_.push_back(Life{fd, 0});
}

void SysFaults::closing(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The latest life of that number: an earlier one may have been reused.
  for (auto l = lives_.rbegin(); l != lives_.rend(); ++l) {
    if (l->fd == fd) {
      // With 7 opened, closed and opened again there are two entries for 7, and the next close
      // counts on the second, so it is not taken for a double close. A descriptor not made through
      // these calls matches no entry and goes uncounted.
      ++l->closes;
      return;
    }
  }
}

namespace {
int failWith(int err) {
  errno = err;
  return -1;
}
}  // namespace

int SysFaults::Socket(int domain, int type, int protocol) {
  Plan p = active_->take(Sys::Socket);
  if (p.kind != Plan::None) return failWith(p.err);
  int fd = active_->saved_.socket(domain, type, protocol);
  active_->made(fd);
  return fd;
}

int SysFaults::Connect(int fd, const sockaddr* addr, socklen_t len) {
  Plan p = active_->take(Sys::Connect);
  if (p.kind == Plan::Fail) return failWith(p.err);
  int r = active_->saved_.connect(fd, addr, len);
  // An interrupted connect carries on in the kernel, so the real one is started first and EINTR
  // reported in place of its result. A real failure, such as ECONNREFUSED, is passed on as it is.
  if (p.kind == Plan::Interrupt && (r == 0 || errno == EINPROGRESS)) return failWith(EINTR);
  return r;
}

int SysFaults::Accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  Plan p = active_->take(Sys::Accept4);
  if (p.kind != Plan::None) return failWith(p.err);
  int c = active_->saved_.accept4(fd, addr, len, flags);
  active_->made(c);
  return c;
}

int SysFaults::Poll(pollfd* fds, nfds_t n, int timeoutMs) {
  Plan p = active_->take(Sys::Poll);
  if (p.kind != Plan::None) return failWith(p.err);
  return active_->saved_.poll(fds, n, timeoutMs);
}

ssize_t SysFaults::Recv(int fd, void* buf, size_t n, int flags) {
  Plan p = active_->take(Sys::Recv);
  {
    std::lock_guard<std::mutex> lock(active_->mutex_);
    // The size asked for, noted before any cap and also for calls that then fail.
    active_->recvs_.push_back(Request{n, 1});
  }
  if (p.kind == Plan::Interrupt || p.kind == Plan::Fail) return failWith(p.err);
  if (p.kind == Plan::Cap && n > p.bytes) n = p.bytes;
  return active_->saved_.recv(fd, buf, n, flags);
}

ssize_t SysFaults::Sendmsg(int fd, const msghdr* msg, int flags) {
  Plan p = active_->take(Sys::Sendmsg);
  size_t total = 0;
  for (size_t i = 0; i < msg->msg_iovlen; ++i) total += msg->msg_iov[i].iov_len;
  {
    std::lock_guard<std::mutex> lock(active_->mutex_);
    active_->sends_.push_back(Request{total, msg->msg_iovlen});
  }
  if (p.kind == Plan::Interrupt || p.kind == Plan::Fail) return failWith(p.err);
  if (p.kind != Plan::Cap || total <= p.bytes) return active_->saved_.sendmsg(fd, msg, flags);
  // The same pieces, cut after p.bytes: the kernel takes no more than that.
  std::vector<iovec> cut;
  // With pieces of 4, 6 and 5 bytes and a cap of 7, cut becomes 4 and 3 and the third piece is
  // left out. The entries are copies, so the caller's own lengths stay as they were.
  size_t left = p.bytes;
  for (size_t i = 0; i < msg->msg_iovlen && left > 0; ++i) {
    iovec v = msg->msg_iov[i];
    if (v.iov_len > left) v.iov_len = left;
    left -= v.iov_len;
    cut.push_back(v);
  }
  msghdr shorter = *msg;
  shorter.msg_iov = cut.data();
  shorter.msg_iovlen = cut.size();
  return active_->saved_.sendmsg(fd, &shorter, flags);
}

int SysFaults::Close(int fd) {
  Plan p = active_->take(Sys::Close);
  // Recorded before the real close: after it another thread could be given the same number, and
  // this close would count against that new opening.
  active_->closing(fd);
  int r = active_->saved_.close(fd);
  // As on Linux, a close that reports an error has released the descriptor.
  return p.kind == Plan::None ? r : failWith(p.err);
}

}  // namespace zuntest
