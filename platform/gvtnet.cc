#include "gvtnet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>

#include "gvtsyscalls.h"

namespace {

// Connections carry small messages flushed on purpose: Nagle's algorithm
// would only delay them.
void SetNoDelay(int fd) {
  int one = 1;
  gvtSys.setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void SetBlocking(int fd) {
  int flags = gvtSys.fcntl(fd, F_GETFL, 0);
  if (flags >= 0) gvtSys.fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// poll() for one event on fd, retrying EINTR with the time that is left.
// Answers >0 when ready, 0 on timeout, <0 on error.
int PollFor(int fd, short events, gvtTimeval wait) {
  gvtTimeval deadline = wait.IsInfinite() ? wait : gvtTimeval::GetTimeOfDay() + wait;
  for (;;) {
    gvtTimeval left = deadline - gvtTimeval::GetTimeOfDay();
    pollfd p{fd, events, 0};
    int r = gvtSys.poll(&p, 1, left.ToPollMillis());
    if (r >= 0 || errno != EINTR) return r;
  }
}

// What ConnectOne met when the wait ran out before the connect was done.
constexpr int kNoAnswer = -1;

// Tries one address; answers the connected socket, or none, with `err` set
// to what the attempt met (an errno value, or kNoAnswer). A socket that did
// not connect is closed on the way out.
gvtFd ConnectOne(const gvtNetAddress::Entry& e, gvtTimeval wait, int& err) {
  gvtFd fd(gvtSys.socket(e.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    err = errno;
    return fd;
  }
  int r = gvtSys.connect(fd.get(), reinterpret_cast<const sockaddr*>(&e.addr), e.len);
  err = r == 0 ? 0 : errno;
  // An interrupted connect goes on in the background, as one in progress does.
  if (r != 0 && (err == EINPROGRESS || err == EINTR)) {
    int ready = PollFor(fd.get(), POLLOUT, wait);
    if (ready > 0) {
      socklen_t len = sizeof err;
      if (gvtSys.getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      r = err == 0 ? 0 : -1;
    } else {
      err = ready == 0 ? kNoAnswer : errno;
    }
  }
  if (r != 0) return gvtFd();
  SetBlocking(fd.get());
  if (e.addr.ss_family != AF_UNIX) SetNoDelay(fd.get());
  return fd;
}

std::string ConnectCause(int err) {
  if (err == ECONNREFUSED) return "connection refused";
  if (err == kNoAnswer) return "no answer";
  return std::strerror(err);
}

// How a host text is taken.
enum class HostForm { Name, Numeric, Refused };

bool IsIpv6Literal(const std::string& text) {
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  if (getaddrinfo(text.c_str(), nullptr, &hints, &list) != 0) return false;
  freeaddrinfo(list);
  return true;
}

// The form of `host`; for a numeric one, `numeric` is the address text
// without brackets.
HostForm Classify(const std::string& host, std::string& numeric) {
  numeric = host;
  if (host.empty()) return HostForm::Numeric;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    numeric = host.substr(1, host.size() - 2);
    // Anything else in brackets is no address: it goes to the resolver as
    // it stands, which finds no such host.
    return IsIpv6Literal(numeric) ? HostForm::Numeric : HostForm::Name;
  }
  if (IsIpv6Literal(host)) return HostForm::Numeric;
  in_addr a;
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return HostForm::Numeric;
  // inet_aton also takes an address followed by blanks and whatever comes
  // after them; only a text that is an address in one of its forms, and
  // nothing else, is refused.
  const bool addressCharsOnly = host.find_first_not_of("0123456789abcdefABCDEFxX.") == std::string::npos;
  if (addressCharsOnly && inet_aton(host.c_str(), &a) != 0) return HostForm::Refused;
  return HostForm::Name;
}

}  // namespace

// One request to the resolver, with everything it points at. Once it has
// been handed to getaddrinfo_a it stays where it is until the resolver is
// done with it.
struct gvtNetAddress::Lookup {
  std::string host;
  std::string service;
  addrinfo hints{};
  gaicb request{};
  // The table's entries when the request was made: a request is asked
  // about only through the calls that took it.
  int (*suspend)(const gaicb* const list[], int n, const timespec* timeout) = nullptr;
  int (*error)(gaicb* request) = nullptr;
  int (*cancel)(gaicb* request) = nullptr;

  int Error() { return error(&request); }
  // REQUIRES: the resolver is done with it.
  ~Lookup() {
    if (request.ar_result != nullptr) freeaddrinfo(request.ar_result);
  }
};

namespace {

// Look-ups that were still running when their address went: the resolver
// still writes into them, so they are deleted only once it is done.
std::mutex gAbandonedLock;
std::vector<gvtNetAddress::Lookup*>& Abandoned() {
  static auto* abandoned = new std::vector<gvtNetAddress::Lookup*>;  // never destroyed
  return *abandoned;
}

void ReapAbandoned() {
  std::lock_guard<std::mutex> hold(gAbandonedLock);
  auto& list = Abandoned();
  for (size_t i = 0; i < list.size();) {
    if (list[i]->Error() == EAI_INPROGRESS) {
      ++i;
      continue;
    }
    delete list[i];
    list[i] = list.back();
    list.pop_back();
  }
}

void Abandon(gvtNetAddress::Lookup* l) {
  // Cancelled, or done already: nothing will write into it any more.
  if (l->cancel(&l->request) != EAI_NOTCANCELED || l->Error() != EAI_INPROGRESS) {
    delete l;
    return;
  }
  std::lock_guard<std::mutex> hold(gAbandonedLock);
  Abandoned().push_back(l);
}

timespec ToTimespec(gvtTimeval span) { return timespec{span.tv_sec, static_cast<long>(span.tv_usec) * 1000}; }

}  // namespace

gvtNetAddress::gvtNetAddress(int port, const char* host) : port_(port), host_(host ? host : "") {
  if (port_ < 0 || port_ > 65535) {
    invalid_ = "port " + std::to_string(port_) + " is out of range 0..65535";
    error_ = invalid_;
    return;
  }
  std::string numeric;
  switch (Classify(host_, numeric)) {
    case HostForm::Refused:
      invalid_ = host_ + ": hexadecimal and octal IPv4 forms are refused";
      error_ = invalid_;
      return;
    case HostForm::Name: return;
    case HostForm::Numeric: break;
  }
  // Parsed here, without the resolver: getaddrinfo looks nothing up for a
  // numeric host, nor for none (the loopback address).
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (numeric.empty() ? AI_ADDRCONFIG : AI_NUMERICHOST);
  addrinfo* list = nullptr;
  std::string service = std::to_string(port_);
  int rc = getaddrinfo(numeric.empty() ? nullptr : numeric.c_str(), service.c_str(), &hints, &list);
  if (rc == 0) {
    for (addrinfo* a = list; a; a = a->ai_next) {
      Entry e{};
      std::memcpy(&e.addr, a->ai_addr, a->ai_addrlen);
      e.len = a->ai_addrlen;
      entries_.push_back(e);
    }
    freeaddrinfo(list);
  }
  if (entries_.empty()) error_ = "host not found";
}

gvtNetAddress::~gvtNetAddress() {
  if (lookup_ != nullptr) Abandon(lookup_);
}

bool gvtNetAddress::Resolve(gvtTimeval wait) {
  if (!entries_.empty()) return true;
  if (!invalid_.empty()) {
    error_ = invalid_;
    return false;
  }
  const gvtTimeval deadline = wait.IsInfinite() ? wait : gvtTimeval::GetTimeOfDay() + wait;
  if (lookup_ == nullptr) {
    ReapAbandoned();
    auto* l = new Lookup;
    l->host = host_;
    l->service = std::to_string(port_);
    l->hints.ai_family = AF_UNSPEC;
    l->hints.ai_socktype = SOCK_STREAM;
    l->hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    l->request.ar_name = l->host.c_str();
    l->request.ar_service = l->service.c_str();
    l->request.ar_request = &l->hints;
    l->suspend = gvtSys.gai_suspend;
    l->error = gvtSys.gai_error;
    l->cancel = gvtSys.gai_cancel;
    gaicb* list[1] = {&l->request};
    int rc = gvtSys.getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    if (rc != 0) {
      // Not taken: nothing refers to it.
      delete l;
      error_ = gai_strerror(rc);
      return false;
    }
    lookup_ = l;
  }
  // Whatever gai_suspend answers (done, the time ran out, a signal), the
  // request's own state decides.
  int rc;
  while ((rc = lookup_->Error()) == EAI_INPROGRESS) {
    const gaicb* list[1] = {&lookup_->request};
    if (deadline.IsInfinite()) {
      lookup_->suspend(list, 1, nullptr);
      continue;
    }
    gvtTimeval left = deadline - gvtTimeval::GetTimeOfDay();
    if (left == gvtTimeval()) {
      // A look-up still out at the deadline tells nothing new: the answer an
      // earlier attempt had (host not found, refused) stands, as it does in
      // the JVM, which keeps a name it found missing for a while.
      if (error_.empty()) error_ = "no answer";
      return false;
    }
    timespec t = ToTimespec(left);
    lookup_->suspend(list, 1, &t);
  }
  return TakeResult(rc);
}

bool gvtNetAddress::TakeResult(int rc) {
  std::unique_ptr<Lookup> done(lookup_);
  lookup_ = nullptr;
  if (rc != 0) {
    // Java and most resolvers tell no more than this; the codes for a name
    // with no address, or none that the resolver could find, all mean it.
    bool notFound = rc == EAI_NONAME || rc == EAI_AGAIN || rc == EAI_FAIL || rc == EAI_NODATA || rc == EAI_ADDRFAMILY;
    error_ = notFound ? "host not found" : gai_strerror(rc);
    return false;
  }
  for (addrinfo* a = done->request.ar_result; a; a = a->ai_next) {
    Entry e{};
    std::memcpy(&e.addr, a->ai_addr, a->ai_addrlen);
    e.len = a->ai_addrlen;
    entries_.push_back(e);
  }
  if (entries_.empty()) {
    error_ = "host not found";
    return false;
  }
  error_.clear();
  return true;
}

bool gvtServerSocket::Accept(gvtSocketStream& stream, gvtTimeval wait) {
  gvtFd connection = AcceptOne(wait);
  if (!connection.valid()) return false;
  stream.Attach(std::move(connection));
  return true;
}

gvtFd gvtServerSocket::AcceptOne(gvtTimeval wait) {
  if (!listening_) return gvtFd();
  const gvtTimeval deadline = wait.IsInfinite() ? wait : gvtTimeval::GetTimeOfDay() + wait;
  for (;;) {
    if (PollFor(listenFd_.get(), POLLIN, deadline - gvtTimeval::GetTimeOfDay()) <= 0) return gvtFd();
    int fd;
    do {
      fd = gvtSys.accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    gvtFd connection(fd < 0 ? -1 : fd);
    if (!connection.valid()) return connection;
    if (!sameUserOnly_) {
      SetNoDelay(connection.get());
      return connection;
    }
    // The credentials the client had when it connected. A client whose
    // credentials cannot be read is not known to be this user's either.
    ucred peer{};
    socklen_t len = sizeof peer;
    const uid_t own = geteuid();
    bool known = gvtSys.getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0;
    if (known && peer.uid == own) return connection;
    connection.reset();
    if (known && refusedHook_) refusedHook_(peer.uid, own);
  }
}

gvtFd gvtServerSocket::AcceptNow() {
  if (!listening_) {
    errno = ENOTCONN;
    return gvtFd();
  }
  int fd;
  do {
    fd = gvtSys.accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  gvtFd connection(fd < 0 ? -1 : fd);
  if (connection.valid()) SetNoDelay(connection.get());
  return connection;
}

void gvtServerSocket::ShutdownSocket() {
  if (listenFd_.valid()) gvtSys.shutdown(listenFd_.get(), SHUT_RDWR);
}

bool gvtNetBaseServer::Init(int port, const char* localAddress, gvtTimeval lookupWait) {
  gvtNetAddress where(port, localAddress == nullptr || *localAddress == '\0' ? kDefaultListenAddress : localAddress);
  return Init(where, lookupWait);
}

bool gvtNetBaseServer::Init(gvtNetAddress& where, gvtTimeval lookupWait) {
  Shutdown();
  if (!where.invalid().empty()) {
    error_ = where.invalid();
    return false;
  }
  const std::string service = std::to_string(where.port());
  const std::string cannot = "cannot listen on " + where.host() + " port " + service + ": ";
  if (!where.Resolve(lookupWait)) {
    error_ = cannot + where.error();
    return false;
  }
  // IPv4 first, as the JDK orders a name's addresses, so that a name
  // listens on the same address whichever transport opens it.
  std::vector<const gvtNetAddress::Entry*> order;
  for (int v4 = 1; v4 >= 0; --v4) {
    for (const auto& e : where.entries()) {
      if ((e.addr.ss_family == AF_INET) == (v4 == 1)) order.push_back(&e);
    }
  }
  int firstErr = 0;
  for (const gvtNetAddress::Entry* e : order) {
    gvtFd fd(gvtSys.socket(e->addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    bool ok = fd.valid() && gvtSys.setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
              gvtSys.bind(fd.get(), reinterpret_cast<const sockaddr*>(&e->addr), e->len) == 0 &&
              gvtSys.listen(fd.get(), SOMAXCONN) == 0 &&
              gvtSys.getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) == 0;
    if (!ok) {
      if (firstErr == 0) firstErr = errno;
      continue;
    }
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    listenFd_ = std::move(fd);
    listening_ = true;
    error_.clear();
    return true;
  }
  error_ = cannot + std::strerror(firstErr);
  return false;
}

gvtNetBaseServer::~gvtNetBaseServer() { Shutdown(); }

void gvtNetBaseServer::Shutdown() {
  // Gone from the file system first: a client that comes now finds nothing
  // rather than a socket about to close.
  RemoveOwnFile();
  if (listenFd_.valid()) {
    // shutdown() first wakes a thread blocked in poll or accept on it.
    gvtSys.shutdown(listenFd_.get(), SHUT_RDWR);
    listenFd_.reset();
  }
  listening_ = false;
  sameUserOnly_ = false;
}

bool gvtNetBaseServer::Connect(gvtSocketStream& stream, gvtNetAddress& address, gvtTimeval wait) {
  const gvtTimeval deadline = wait.IsInfinite() ? wait : gvtTimeval::GetTimeOfDay() + wait;
  if (!address.Resolve(wait)) return false;
  for (const auto& e : address.entries()) {
    int err = 0;
    gvtFd fd = ConnectOne(e, deadline.IsInfinite() ? deadline : deadline - gvtTimeval::GetTimeOfDay(), err);
    if (fd.valid()) {
      stream.Attach(std::move(fd));
      address.error_.clear();
      return true;
    }
    // A wait that ran out tells nothing new once an attempt has had an
    // answer: the refusal (or the system's error) stands, as an earlier
    // look-up's answer does when a later one is still out.
    if (err != kNoAnswer || address.error_.empty()) address.error_ = ConnectCause(err);
  }
  return false;
}

// ---- Unix-domain sockets ----

gvtLocalAddress::gvtLocalAddress(const char* path) : path_(path ? path : "") {
  if (path_.empty()) {
    invalid_ = "the socket path is empty";
  } else if (path_.size() > kMaxPathBytes) {
    invalid_ = path_ + ": a socket path holds at most " + std::to_string(kMaxPathBytes) + " bytes, this one has " +
               std::to_string(path_.size());
  }
  if (!invalid_.empty()) {
    error_ = invalid_;
    return;
  }
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path_.data(), path_.size());
  std::memcpy(&entry_.addr, &a, sizeof a);
  entry_.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size() + 1);
}

namespace {

std::string LocalConnectCause(int err) {
  switch (err) {
    case ECONNREFUSED: return "connection refused";
    case ENOENT: return "no such socket";
    case EACCES: return "permission denied";
    // A listener whose queue is full refuses a non-blocking connect with
    // EAGAIN: it took no connection, as a silent TCP host takes none.
    case EAGAIN:
    case kNoAnswer: return "no answer";
    default: return std::strerror(err);
  }
}

bool SameFile(const struct stat& st, dev_t dev, ino_t ino) { return st.st_dev == dev && st.st_ino == ino; }

// What stands at `path`, for a server that found it taken: ENOENT when it
// went meanwhile, ECONNREFUSED for a socket nothing listens on, 0 for a live
// socket, ENOTSOCK for anything that is not a socket, else the errno of the
// look.
int LookAt(const gvtNetAddress::Entry& e, const char* path) {
  struct stat st;
  if (gvtSys.lstat(path, &st) != 0) return errno;
  if (!S_ISSOCK(st.st_mode)) return ENOTSOCK;
  int err = 0;
  gvtFd probe = ConnectOne(e, gvtTimeval(), err);
  // A full queue is a listener all the same.
  if (probe.valid() || err == EAGAIN) return 0;
  return err;
}

}  // namespace

bool gvtNetBaseServer::ConnectLocal(gvtSocketStream& stream, gvtLocalAddress& address, gvtTimeval wait) {
  if (!address.invalid().empty()) {
    address.error_ = address.invalid();
    return false;
  }
  int err = 0;
  gvtFd fd = ConnectOne(address.entry_, wait, err);
  if (!fd.valid()) {
    address.error_ = LocalConnectCause(err);
    return false;
  }
  stream.Attach(std::move(fd));
  address.error_.clear();
  return true;
}

bool gvtNetBaseServer::InitLocal(const gvtLocalAddress& where, bool anyUser) {
  Shutdown();
  if (!where.invalid().empty()) {
    error_ = where.invalid();
    return false;
  }
  const char* path = where.path().c_str();
  const std::string cannot = "cannot listen on " + where.path() + ": ";
  const mode_t mode = anyUser ? 0666 : 0600;
  const auto* addr = reinterpret_cast<const sockaddr*>(&where.entry_.addr);
  gvtFd fd(gvtSys.socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The file bind makes takes the socket's mode, less the umask: it is
  // never wider than `mode`, not even before the chmod below.
  if (!fd.valid() || gvtSys.fchmod(fd.get(), mode) != 0) {
    error_ = cannot + std::strerror(errno);
    return false;
  }
  int r = gvtSys.bind(fd.get(), addr, where.entry_.len);
  if (r != 0 && errno == EADDRINUSE) {
    // bind never replaces what is there; only a stale socket is removed,
    // and the bind tried once more.
    int found = LookAt(where.entry_, path);
    if (found == 0) {
      error_ = cannot + "the path is in use";
      return false;
    }
    if (found == ENOTSOCK) {
      error_ = cannot + "the path exists and is not a socket";
      return false;
    }
    if (found != ECONNREFUSED && found != ENOENT) {
      error_ = cannot + std::strerror(found);
      return false;
    }
    if (found == ECONNREFUSED && gvtSys.unlink(path) != 0 && errno != ENOENT) {
      error_ = cannot + std::strerror(errno);
      return false;
    }
    r = gvtSys.bind(fd.get(), addr, where.entry_.len);
    if (r != 0 && errno == EADDRINUSE) {
      error_ = cannot + "the path is in use";
      return false;
    }
  }
  if (r != 0) {
    error_ = cannot + std::strerror(errno);
    return false;
  }
  // The file is this server's from now on: a failure below removes it.
  struct stat st;
  if (gvtSys.lstat(path, &st) != 0) {
    error_ = cannot + std::strerror(errno);
    return false;
  }
  localPath_ = where.path();
  localDev_ = st.st_dev;
  localIno_ = st.st_ino;
  ownsFile_ = true;
  // A umask that took bits of `mode` away (the owner's own, say) is undone;
  // the path is looked at again, so that a file put in its place meanwhile
  // is not taken for this one.
  bool ok = true;
  if ((st.st_mode & 07777) != mode) {
    ok = gvtSys.chmod(path, mode) == 0 && gvtSys.lstat(path, &st) == 0;
    if (ok && !SameFile(st, localDev_, localIno_)) {
      ownsFile_ = false;
      error_ = cannot + "the path was replaced meanwhile";
      return false;
    }
  }
  ok = ok && gvtSys.listen(fd.get(), SOMAXCONN) == 0;
  if (!ok) {
    error_ = cannot + std::strerror(errno);
    RemoveOwnFile();
    return false;
  }
  listenFd_ = std::move(fd);
  listening_ = true;
  sameUserOnly_ = !anyUser;
  error_.clear();
  return true;
}

void gvtNetBaseServer::RemoveOwnFile() {
  if (!ownsFile_) return;
  ownsFile_ = false;
  struct stat st;
  if (gvtSys.lstat(localPath_.c_str(), &st) == 0 && SameFile(st, localDev_, localIno_)) {
    gvtSys.unlink(localPath_.c_str());
  }
}
