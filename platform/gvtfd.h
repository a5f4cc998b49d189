#pragma once

// An open descriptor and its one owner: closed exactly once, when the owner
// resets it or goes, unless released first. Move-only.
//
// Closing is all it does with the descriptor. Shutting a socket down (to
// wake a thread blocked on it) is a separate step its user takes through
// get(): the descriptor stays valid until reset.
class gvtFd {
 public:
  gvtFd() = default;
  explicit gvtFd(int fd) noexcept : fd_(fd) {}
  gvtFd(gvtFd&& o) noexcept : fd_(o.release()) {}
  gvtFd& operator=(gvtFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  gvtFd(const gvtFd&) = delete;
  gvtFd& operator=(const gvtFd&) = delete;
  ~gvtFd() { reset(); }

  // The descriptor, -1 when none; still owned by this.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it; the caller owns it now.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds `fd` instead. Answers
  // false when close() reported an error (the descriptor is gone anyway:
  // close is not retried).
  bool reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};
