#pragma once

#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

// Every system call the platform makes on a socket, and every request it
// makes of the name resolver, goes through this table, which holds the real
// calls. A test may replace entries to make a call fail,
// return short or be interrupted on purpose, and must put the table back as
// it found it before another thread uses a socket. Nothing else changes it.
//
// A call through the table costs one load and one indirect call: nothing
// beside the system call behind it.
struct gvtSysCalls {
  int (*socket)(int domain, int type, int protocol);
  int (*connect)(int fd, const sockaddr* addr, socklen_t len);
  int (*bind)(int fd, const sockaddr* addr, socklen_t len);
  int (*listen)(int fd, int backlog);
  int (*accept4)(int fd, sockaddr* addr, socklen_t* len, int flags);
  int (*getsockname)(int fd, sockaddr* addr, socklen_t* len);
  int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* len);
  int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t len);
  // fcntl with one int argument (F_GETFL, F_SETFL).
  int (*fcntl)(int fd, int cmd, int arg);
  int (*poll)(pollfd* fds, nfds_t n, int timeoutMs);
  ssize_t (*recv)(int fd, void* buf, size_t n, int flags);
  ssize_t (*sendmsg)(int fd, const msghdr* msg, int flags);
  int (*shutdown)(int fd, int how);
  int (*close)(int fd);
  // The resolver's asynchronous look-ups (getaddrinfo_a(3)). A request given
  // to getaddrinfo_a is asked about, waited for and cancelled through the
  // entries that were in the table when it was made.
  int (*getaddrinfo_a)(int mode, gaicb* list[], int n, sigevent* notify);
  int (*gai_suspend)(const gaicb* const list[], int n, const timespec* timeout);
  int (*gai_error)(gaicb* request);
  int (*gai_cancel)(gaicb* request);
  // What a server does to the file of a Unix-domain socket: its mode
  // before and after bind, what is at the path, and its removal.
  int (*fchmod)(int fd, mode_t mode);
  int (*chmod)(const char* path, mode_t mode);
  int (*lstat)(const char* path, struct stat* st);
  int (*unlink)(const char* path);
};

// The table the platform calls through.
extern gvtSysCalls gvtSys;
// The real calls, to restore the table from or to reach past a replacement.
extern const gvtSysCalls gvtRealSysCalls;
