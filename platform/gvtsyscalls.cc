#include "gvtsyscalls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
int Fcntl(int fd, int cmd, int arg) { return ::fcntl(fd, cmd, arg); }
}  // namespace

const gvtSysCalls gvtRealSysCalls = {
    ::socket,    ::connect,    ::bind,   ::listen,  ::accept4,  ::getsockname, ::getsockopt,    ::setsockopt,
    Fcntl,       ::poll,       ::recv,   ::sendmsg, ::shutdown, ::close,       ::getaddrinfo_a, ::gai_suspend,
    ::gai_error, ::gai_cancel, ::fchmod, ::chmod,   ::lstat,    ::unlink,
};

gvtSysCalls gvtSys = gvtRealSysCalls;
