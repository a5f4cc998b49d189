#include "gvtsocketstream.h"

#include <cerrno>
#include <cstring>

#include "gvtsyscalls.h"
#include "gvttls.h"

namespace {

// Most values are 1 to 8 bytes: copy those with fixed-size moves the compiler
// inlines, rather than a call into the library's memcpy.
inline void CopyBytes(char* dst, const char* src, size_t n) {
  switch (n) {
    case 1: *dst = *src; return;
    case 2: std::memcpy(dst, src, 2); return;
    case 4: std::memcpy(dst, src, 4); return;
    case 8: std::memcpy(dst, src, 8); return;
    default: std::memcpy(dst, src, n); return;
  }
}

}  // namespace

gvtSocketBuf::gvtSocketBuf() = default;

gvtSocketBuf::~gvtSocketBuf() { Close(); }

void gvtSocketBuf::Attach(gvtFd fd) {
  Close();
  fd_ = std::move(fd);
  eof_ = false;
  writeFailed_ = false;
  error_ = 0;
}

void gvtSocketBuf::AttachTls(gvtFd fd, std::unique_ptr<gvtTlsSession> tls) {
  Attach(std::move(fd));
  tls_ = std::move(tls);
}

bool gvtSocketBuf::StartTls(std::unique_ptr<gvtTlsSession> tls, gvtTimeval deadline, bool& timedOut) {
  tls_ = std::move(tls);
  timedOut = false;
  if (!fd_.valid()) return false;
  return tls_->Handshake(fd_.get(), deadline, timedOut);
}

void gvtSocketBuf::EnsureIn() {
  if (in_) return;
  inCap_ = kInInitialCapacity;
  in_.reset(new char[inCap_ + 1]);
  setg(in_.get(), in_.get(), in_.get());
}

void gvtSocketBuf::EnsureOut() {
  if (out_) return;
  out_.reset(new char[kOutCapacity]);
  setp(out_.get(), out_.get() + kOutCapacity);
}

size_t gvtSocketBuf::MakeRoom() {
  if (fd_.valid()) EnsureOut();
  return static_cast<size_t>(epptr() - pptr());
}

void gvtSocketBuf::ShutdownSocket() {
  if (fd_.valid()) gvtSys.shutdown(fd_.get(), SHUT_RDWR);
}

bool gvtSocketBuf::Close() {
  // Drop what was buffered either way: it belongs to a connection that is
  // gone. The buffers go too; a next connection makes them again when used.
  setg(nullptr, nullptr, nullptr);
  setp(nullptr, nullptr);
  in_.reset();
  out_.reset();
  inCap_ = 0;
  tls_.reset();
  return fd_.reset();
}

void gvtSocketBuf::Reserve(size_t need) {
  EnsureIn();
  size_t have = Buffered();
  if (need <= inCap_ - (gptr() - eback())) return;  // fits after gptr as it is
  if (need <= inCap_) {
    // Room enough once the unread bytes move to the front.
    std::memmove(in_.get(), gptr(), have);
  } else {
    size_t cap = inCap_;
    while (cap < need) cap *= 2;
    std::unique_ptr<char[]> bigger(new char[cap + 1]);
    if (have) std::memcpy(bigger.get(), gptr(), have);
    in_ = std::move(bigger);
    inCap_ = cap;
  }
  setg(in_.get(), in_.get(), in_.get() + have);
}

long gvtSocketBuf::RecvSome(bool block) {
  if (!fd_.valid() || eof_) return 0;
  EnsureIn();
  // Everything taken: start again at the front, so one recv can fill the
  // whole buffer.
  if (gptr() == egptr()) setg(in_.get(), in_.get(), in_.get());
  char* end = egptr();
  if (end == in_.get() + inCap_) {
    // No room at the end: move the unread bytes to the front.
    size_t have = Buffered();
    if (have == inCap_) return -1;  // full: the caller takes bytes first
    std::memmove(in_.get(), gptr(), have);
    setg(in_.get(), in_.get(), in_.get() + have);
    end = egptr();
  }
  size_t room = static_cast<size_t>(in_.get() + inCap_ - end);
  if (tls_) {
    long n = tls_->Read(fd_.get(), end, room, block);
    if (n > 0) {
      setg(eback(), gptr(), end + n);
      return n;
    }
    if (n == gvtTlsSession::kWouldBlock) return -1;
    error_ = tls_->SocketError();
    eof_ = true;
    return 0;
  }
  for (;;) {
    ssize_t n = gvtSys.recv(fd_.get(), end, room, block ? 0 : MSG_DONTWAIT);
    if (n > 0) {
      setg(eback(), gptr(), end + n);
      return static_cast<long>(n);
    }
    if (n == 0) {
      eof_ = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    error_ = errno;
    eof_ = true;
    return 0;
  }
}

bool gvtSocketBuf::FillNow() { return RecvSome(false) > 0; }

void gvtSocketBuf::SpinFor(size_t need, gvtTimeval deadline) {
  const gvtTimeval start = gvtTimeval::GetTimeOfDay();
  gvtTimeval end = spin_.IsInfinite() ? deadline : start + spin_;
  if (end > deadline) end = deadline;
  // A shut-down socket reads as the end of input, so a wake ends the spin
  // at the next read.
  while (Buffered() < need && !AtEnd()) {
    if (RecvSome(false) > 0) continue;
    if (!(end > gvtTimeval::GetTimeOfDay())) return;
  }
}

bool gvtSocketBuf::WaitFor(size_t need, gvtTimeval deadline) {
  if (Buffered() >= need) return true;
  Reserve(need);
  if (gvtTimeval() < spin_) {
    SpinFor(need, deadline);
    if (Buffered() >= need) return true;
  }
  while (Buffered() < need) {
    if (AtEnd()) return false;
    if (deadline.IsInfinite()) {
      RecvSome(true);
      continue;
    }
    // What TLS holds already needs no wait on the socket.
    if (tls_ && tls_->HasBuffered() && RecvSome(false) > 0) continue;
    gvtTimeval left = deadline - gvtTimeval::GetTimeOfDay();
    pollfd p{fd_.get(), POLLIN, 0};
    int r = gvtSys.poll(&p, 1, left.ToPollMillis());
    if (r < 0 && errno != EINTR) {
      error_ = errno;
      eof_ = true;
      return false;
    }
    if (r > 0) {
      RecvSome(false);
    } else if (r == 0) {
      // Timed out; a last look in case the bytes raced the deadline.
      RecvSome(false);
      return Buffered() >= need;
    }
  }
  return true;
}

void gvtSocketBuf::FailWrite(int err) {
  writeFailed_ = true;
  if (error_ == 0) error_ = err;
}

bool gvtSocketBuf::SendAll(const char* a, size_t na, const char* b, size_t nb) {
  if (!fd_.valid()) {
    FailWrite(ENOTCONN);
    return false;
  }
  if (tls_) {
    if (tls_->Write(fd_.get(), a, na, b, nb)) return true;
    FailWrite(tls_->SocketError());
    return false;
  }
  return SendAllPlain(a, na, b, nb);
}

bool gvtSocketBuf::SendAllPlain(const char* a, size_t na, const char* b, size_t nb) {
  iovec iov[2] = {{const_cast<char*>(a), na}, {const_cast<char*>(b), nb}};
  iovec* v = iov;
  int count = 2;
  while (count > 0 && v->iov_len == 0) {
    ++v;
    --count;
  }
  if (count == 2 && v[1].iov_len == 0) count = 1;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = v;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t sent = gvtSys.sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      FailWrite(errno);
      return false;
    }
    size_t left = static_cast<size_t>(sent);
    while (count > 0 && left >= v->iov_len) {
      left -= v->iov_len;
      ++v;
      --count;
    }
    if (count > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + left;
      v->iov_len -= left;
    }
  }
  return true;
}

bool gvtSocketBuf::FlushOut() {
  if (writeFailed_) return false;
  size_t n = static_cast<size_t>(pptr() - pbase());
  if (n == 0) return fd_.valid() || (FailWrite(ENOTCONN), false);
  bool ok = SendAll(pbase(), n, nullptr, 0);
  setp(pbase(), epptr());
  return ok;
}

void gvtSocketBuf::SendWhatFits() {
  if (!fd_.valid() || writeFailed_) return;
  const char* p = pbase();
  size_t left = static_cast<size_t>(pptr() - pbase());
  if (tls_) {
    // Then the close_notify, as far as it fits too.
    tls_->CloseWithoutWaiting(fd_.get(), p, left);
    setp(pbase(), epptr());
    return;
  }
  while (left > 0) {
    iovec v{const_cast<char*>(p), left};
    msghdr msg{};
    msg.msg_iov = &v;
    msg.msg_iovlen = 1;
    ssize_t sent = gvtSys.sendmsg(fd_.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    // Full (EAGAIN) or broken: what is left is dropped either way.
    if (sent <= 0) break;
    p += sent;
    left -= static_cast<size_t>(sent);
  }
  setp(pbase(), epptr());
}

gvtSocketBuf::int_type gvtSocketBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  while (RecvSome(true) < 0 && !AtEnd()) {
  }
  return gptr() < egptr() ? traits_type::to_int_type(*gptr()) : traits_type::eof();
}

std::streamsize gvtSocketBuf::xsgetn(char* s, std::streamsize n) {
  std::streamsize have = egptr() - gptr();
  if (n <= have) {
    CopyBytes(s, gptr(), static_cast<size_t>(n));
    gbump(static_cast<int>(n));
    return n;
  }
  std::streamsize done = 0;
  while (done < n) {
    have = egptr() - gptr();
    if (have == 0) {
      if (underflow() == traits_type::eof()) break;
      continue;
    }
    std::streamsize take = have < n - done ? have : n - done;
    std::memcpy(s + done, gptr(), static_cast<size_t>(take));
    gbump(static_cast<int>(take));
    done += take;
  }
  return done;
}

std::streamsize gvtSocketBuf::showmanyc() {
  std::streamsize have = egptr() - gptr();
  return have > 0 ? have : (AtEnd() ? -1 : 0);
}

gvtSocketBuf::int_type gvtSocketBuf::overflow(int_type c) {
  if (!fd_.valid()) {
    FailWrite(ENOTCONN);
    return traits_type::eof();
  }
  EnsureOut();
  if (!FlushOut()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

std::streamsize gvtSocketBuf::xsputn(const char* s, std::streamsize n) {
  std::streamsize room = epptr() - pptr();
  if (n <= room) {
    if (n > 0) {
      CopyBytes(pptr(), s, static_cast<size_t>(n));
      pbump(static_cast<int>(n));
    }
    return n;
  }
  if (writeFailed_ || !fd_.valid()) {
    FailWrite(ENOTCONN);
    return 0;
  }
  if (!out_) {
    // The first write of a connection makes its buffer.
    EnsureOut();
    return xsputn(s, n);
  }
  size_t un = static_cast<size_t>(n);
  if (un >= kOutCapacity) {
    // Too big to be worth copying: what is buffered and the new bytes go out
    // together in one call.
    bool ok = SendAll(pbase(), static_cast<size_t>(pptr() - pbase()), s, un);
    setp(out_.get(), out_.get() + kOutCapacity);
    return ok ? n : 0;
  }
  // Fill the buffer, send it whole, keep the rest.
  std::memcpy(pptr(), s, static_cast<size_t>(room));
  pbump(static_cast<int>(room));
  if (!FlushOut()) return 0;
  std::memcpy(pptr(), s + room, static_cast<size_t>(n - room));
  pbump(static_cast<int>(n - room));
  return n;
}

int gvtSocketBuf::sync() { return FlushOut() ? 0 : -1; }

// ---- gvtSocketStream ----

namespace {

// Bytes in memory as a stream buffer to read from, for asking a serializer
// what it makes of them.
class BytesBuf : public std::streambuf {
 public:
  BytesBuf(const char* p, size_t n) {
    char* b = const_cast<char*>(p);
    setg(b, b, b + n);
  }
};

}  // namespace

void gvtSocketStream::AttachTls(gvtFd fd, std::unique_ptr<gvtTlsSession> tls) {
  buf_.AttachTls(std::move(fd), std::move(tls));
  Opened();
}

bool gvtSocketStream::StartTls(std::unique_ptr<gvtTlsSession> tls, gvtTimeval deadline, bool& timedOut) {
  return buf_.StartTls(std::move(tls), deadline, timedOut);
}

void gvtSocketStream::Use(gvtIOSerializer* s) {
  gvtStreamBase::Use(s);
  if (!s) return;
  sizes_ = Sizes{static_cast<size_t>(s->CharSize()),    static_cast<size_t>(s->SignedCharSize()),
                 static_cast<size_t>(s->ShortSize()),   static_cast<size_t>(s->IntSize()),
                 static_cast<size_t>(s->LongSize()),    static_cast<size_t>(s->RealSize()),
                 static_cast<size_t>(s->StringSize(""))};
  // How the serializer lays out a two-byte count: it decodes 01 02 as a
  // short. Asked once here, so that testing a string costs no call into it.
  countOrder_ = CountOrder::Unknown;
  if (sizes_.stringHeaderSize == 2 && sizes_.shortSize == 2) {
    const char probe[2] = {1, 2};
    BytesBuf in(probe, sizeof probe);
    short v = 0;
    if (s->ReadShort(v, &in) == IORC_OK) {
      if (v == 0x0102) countOrder_ = CountOrder::HighFirst;
      if (v == 0x0201) countOrder_ = CountOrder::LowFirst;
    }
  }
}

size_t gvtSocketStream::StringNeed(size_t skip) const {
  const size_t header = skip + sizes_.stringHeaderSize;
  if (countOrder_ == CountOrder::Unknown || buf_.Buffered() < header) return header;
  const auto* p = reinterpret_cast<const unsigned char*>(buf_.Peek()) + skip;
  const size_t high = countOrder_ == CountOrder::HighFirst ? p[0] : p[1];
  const size_t low = countOrder_ == CountOrder::HighFirst ? p[1] : p[0];
  return header + (high << 8 | low);
}

gvtIORC gvtSocketStream::TryReadAfter(size_t skip, gvtZString&) {
  if (!serializer_) return IORC_READ_FAILED;
  size_t need = StringNeed(skip);
  // The count may arrive with the first read and announce more bytes; keep
  // taking while the kernel has them, with room made for the whole string.
  while (buf_.Buffered() < need) {
    buf_.Reserve(need);
    if (!buf_.FillNow()) break;
    need = StringNeed(skip);
  }
  if (buf_.Buffered() >= need) return IORC_OK;
  pendingString_ = true;
  pendingSkip_ = skip;
  return IORC_NOT_READY;
}

gvtIORC gvtSocketStream::PeekStringBytes(size_t skip, gvtZString& spare, char*& bytes, size_t& n, size_t& whole) {
  if (!serializer_) return IORC_READ_FAILED;
  if (countOrder_ == CountOrder::Unknown) {
    // Where the string ends only the serializer knows, as it reads it.
    if (buf_.Buffered() < skip && !buf_.WaitFor(skip, gvtTimeval::Infinite())) return IORC_READ_FAILED;
    buf_.Consume(skip);
    if (serializer_->ReadString(spare, &buf_) != IORC_OK) return IORC_READ_FAILED;
    bytes = spare.data();
    n = spare.size();
    whole = 0;
    return IORC_OK;
  }
  // The count may arrive with the first read and announce more bytes.
  for (size_t need; buf_.Buffered() < (need = StringNeed(skip));) {
    if (!buf_.WaitFor(need, gvtTimeval::Infinite())) return IORC_READ_FAILED;
  }
  whole = StringNeed(skip);
  bytes = buf_.PeekWritable() + skip + sizes_.stringHeaderSize;
  n = whole - skip - sizes_.stringHeaderSize;
  return IORC_OK;
}

size_t gvtSocketStream::PendingNeed() const { return pendingString_ ? StringNeed(pendingSkip_) : pendingNeed_; }

bool gvtSocketStream::Wait(gvtTimeval timeout) {
  gvtTimeval deadline = timeout.IsInfinite() ? timeout : gvtTimeval::GetTimeOfDay() + timeout;
  bool ok = true;
  for (;;) {
    size_t need = PendingNeed();
    if (buf_.Buffered() >= need) break;
    if (!buf_.WaitFor(need, deadline)) {
      ok = buf_.Buffered() >= PendingNeed();
      break;
    }
  }
  if (ok) {
    pendingNeed_ = 1;
    pendingString_ = false;
  }
  return ok;
}
