#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <streambuf>
#include <utility>

#include "gvtfd.h"
#include "gvtiorc.h"
#include "gvtserializer.h"
#include "gvtstreambase.h"
#include "gvtstring.h"
#include "gvttime.h"

class gvtTlsSession;

// A buffered std::streambuf over one connected socket, which it owns.
//
// Output is kept in an 8 KiB buffer until FlushOut (or until it fills), and
// a flush hands it to the kernel in one send where it can. A write of at
// least the buffer's size is not copied: the buffered bytes and the new ones
// go out together in one sendmsg. Every send uses MSG_NOSIGNAL, so a peer
// that has gone gives an error, never SIGPIPE. A send that fails sets a
// sticky write failure: the bytes are gone, and every later FlushOut answers
// false.
//
// Both buffers are made when first needed and released by Close.
//
// Over TLS (AttachTls), the buffers hold plaintext: a send encrypts what
// goes out and a receive decrypts what comes in, through the session, whose
// records the same system calls carry; a record that arrived in part stays
// in the session until the rest comes.
//
// Input is read into a buffer that grows to hold the largest value asked
// for (WaitFor), so that a whole string can be tested for before it is
// taken; one byte more is kept past its capacity, never filled, so that a
// caller can end any bytes in it with a zero for a while (see
// gvtSocketStream::PeekStringBytes). Once the peer has closed or the socket has failed, AtEnd() holds and
// no more input will come; what is buffered can still be read.
class gvtSocketBuf : public std::streambuf {
 public:
  static constexpr size_t kOutCapacity = 8192;
  static constexpr size_t kInInitialCapacity = 8192;

  gvtSocketBuf();
  gvtSocketBuf(const gvtSocketBuf&) = delete;
  gvtSocketBuf& operator=(const gvtSocketBuf&) = delete;
  ~gvtSocketBuf() override;

  // Takes ownership of a connected socket, closing any previous one and
  // dropping its buffered bytes.
  void Attach(gvtFd fd);
  // The same for a socket whose TLS handshake `tls` has done: from now on
  // every byte in and out goes through it.
  void AttachTls(gvtFd fd, std::unique_ptr<gvtTlsSession> tls);
  // Does the handshake of `tls` over the socket attached, within
  // `deadline`; from then on every byte goes through it. False when it
  // failed: Tls()->failure() then says why, and `timedOut` whether the
  // deadline passed first. REQUIRES: nothing sent or received yet.
  bool StartTls(std::unique_ptr<gvtTlsSession> tls, gvtTimeval deadline, bool& timedOut);
  // The TLS session of the socket; null for a plain one.
  const gvtTlsSession* Tls() const { return tls_.get(); }
  // Closes the socket and drops every buffered byte. Answers false if
  // close() reported an error.
  bool Close();
  bool IsAttached() const { return fd_.valid(); }
  // Shuts the socket down both ways (shutdown(2)) and keeps its descriptor:
  // a thread blocked in a receive or a send on it returns, input ends and
  // sends fail from now on, and the peer sees the end of the connection.
  // Safe while another thread uses the buffer, as long as nothing closes or
  // replaces the descriptor meanwhile (the caller's to ensure).
  void ShutdownSocket();

  size_t Buffered() const { return static_cast<size_t>(egptr() - gptr()); }
  const char* Peek() const { return gptr(); }

  // For a caller that encodes values itself, in place (the transport's
  // direct paths and bulk sends): Room(room) gives where the next output
  // bytes go, and sets `room` to how many fit there before the buffer must
  // be sent; Commit(n) once n of them are written there. It never sends;
  // it makes the buffer if need be, and without a socket there is no room.
  char* Room(size_t& room) {
    room = static_cast<size_t>(epptr() - pptr());
    if (__builtin_expect(room == 0, 0)) room = MakeRoom();
    return pptr();
  }
  void Commit(size_t n) { pbump(static_cast<int>(n)); }
  // For the same callers, on the input side: the next n input bytes,
  // taken, when that many are buffered, else null, taking nothing; it
  // never reads the socket.
  const char* TakeNow(size_t n) {
    if (Buffered() < n) return nullptr;
    const char* p = gptr();
    gbump(static_cast<int>(n));
    return p;
  }
  // No more input will come: the peer closed, the socket failed, or there
  // is no socket.
  bool AtEnd() const { return eof_ || !fd_.valid(); }
  // errno of the failure that ended input or output, 0 if none.
  int LastError() const { return error_; }
  bool WriteFailed() const { return writeFailed_; }

  // Takes n buffered bytes. REQUIRES: Buffered() >= n.
  void Consume(size_t n) { gbump(static_cast<int>(n)); }
  // The buffered bytes, writable: the one past them (at most the one past
  // the buffer's capacity, which it keeps for this) included.
  char* PeekWritable() { return gptr(); }
  // Drops every buffered input byte.
  void DropInput() {
    if (in_) setg(in_.get(), in_.get(), in_.get());
  }
  // Makes room for `need` unread bytes in the input buffer.
  void Reserve(size_t need);
  // Takes what the kernel holds now, without blocking, as far as the buffer
  // has room. Answers true when bytes came.
  bool FillNow();
  // Waits until at least `need` bytes are buffered. Answers false when the
  // deadline passes or input ends first. With a spin set, it first reads
  // without blocking, again and again, for up to the spin (never past the
  // deadline), and only then sleeps. An infinite deadline blocks in recv()
  // itself, so an unlimited wait costs one system call.
  bool WaitFor(size_t need, gvtTimeval deadline);
  // How long a wait reads without blocking before it sleeps: zero (the
  // default) never, infinite until the deadline. Kept across Attach. A
  // spinning wait keeps its core busy; it ends as soon as the bytes come,
  // input ends, or the socket is shut down (ShutdownSocket). REQUIRES: not
  // negative.
  void SetSpin(gvtTimeval spin) { spin_ = spin; }
  gvtTimeval Spin() const { return spin_; }
  // Hands every buffered output byte to the kernel. False if some could not
  // be delivered, now or by an earlier send.
  bool FlushOut();
  // Hands the buffered output bytes to the kernel as far as it takes them
  // now, without waiting, and drops the rest: for a close, which must not
  // wait for a peer that stopped reading. A peer that reads gets them all;
  // one whose buffers are full gets what they had room for. Nothing after a
  // failed send.
  void SendWhatFits();

 protected:
  int_type underflow() override;
  std::streamsize xsgetn(char* s, std::streamsize n) override;
  std::streamsize showmanyc() override;
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  // One recv into the free end of the input buffer. Answers the byte count,
  // 0 at end of input, -1 when a non-blocking read found nothing.
  long RecvSome(bool block);
  // WaitFor's spin: non-blocking reads until `need` bytes are buffered,
  // input ends, or the spin or the deadline is over, whichever comes first.
  // REQUIRES: room for `need` bytes (Reserve).
  void SpinFor(size_t need, gvtTimeval deadline);
  // The buffers are made on first use, so an idle connection holds none.
  void EnsureIn();
  void EnsureOut();
  // Room's slow side: the output buffer made, if there is a socket and no
  // buffer yet; answers the bytes free in it.
  size_t MakeRoom();
  // Sends a, then b, completely (one sendmsg when the kernel takes it all).
  bool SendAll(const char* a, size_t na, const char* b, size_t nb);
  bool SendAllPlain(const char* a, size_t na, const char* b, size_t nb);
  void FailWrite(int err);

  gvtFd fd_;
  std::unique_ptr<gvtTlsSession> tls_;  // none: plain
  // in_[0, inCap_) is the input buffer; the get area [gptr, egptr) inside it
  // holds bytes received and not yet taken.
  std::unique_ptr<char[]> in_;
  size_t inCap_ = 0;
  // out_[0, pptr - pbase) holds bytes written and not yet sent.
  std::unique_ptr<char[]> out_;
  bool eof_ = false;
  bool writeFailed_ = false;
  int error_ = 0;
  gvtTimeval spin_;  // zero: off
};

// A connection as a typed stream: the input side answers TryRead, Wait and
// the extractions; the output side takes typed writes and Flush. Every typed
// operation goes through the installed serializer; without one, reads fail
// and writes fail.
class gvtSocketStream : public gvtStreamBase {
 public:
  gvtSocketStream() = default;
  gvtSocketStream(const gvtSocketStream&) = delete;
  gvtSocketStream& operator=(const gvtSocketStream&) = delete;

  // From now on typed reads and writes go through s (not owned). Its sizes,
  // and the size of a string's header (StringSize("")), are asked here once.
  void Use(gvtIOSerializer* s);

  // Takes ownership of a connected socket; the stream is open from now on.
  void Attach(gvtFd fd) {
    buf_.Attach(std::move(fd));
    Opened();
  }
  // The same over TLS (see gvtSocketBuf::AttachTls).
  void AttachTls(gvtFd fd, std::unique_ptr<gvtTlsSession> tls);
  const gvtTlsSession* Tls() const { return buf_.Tls(); }
  bool StartTls(std::unique_ptr<gvtTlsSession> tls, gvtTimeval deadline, bool& timedOut);
  // Closes the connection; buffered output that was never flushed is dropped
  // (SendWhatFits first sends what it can).
  gvtIORC Close() {
    open_ = false;
    return buf_.Close() ? IORC_OK : IORC_WRITE_FAILED;
  }
  // See gvtSocketBuf::ShutdownSocket: from any thread, while another uses
  // the stream.
  void ShutdownSocket() { buf_.ShutdownSocket(); }
  // See gvtSocketBuf::SetSpin: every Wait spins for up to `spin` first.
  void SetSpin(gvtTimeval spin) { buf_.SetSpin(spin); }

  // ---- input side ----

  // IORC_OK when one whole value of the holder's type can be taken now,
  // IORC_NOT_READY when not yet (the next Wait then waits for it), or
  // IORC_READ_FAILED without a serializer. Takes what the kernel already
  // holds, never blocks, and consumes nothing: a wait that runs out of time
  // afterwards loses no byte of a value that partly arrived.
  gvtIORC TryRead(char& v) { return TryReadAfter(0, v); }
  gvtIORC TryRead(signed char& v) { return TryReadAfter(0, v); }
  gvtIORC TryRead(short& v) { return TryReadAfter(0, v); }
  gvtIORC TryRead(int& v) { return TryReadAfter(0, v); }
  gvtIORC TryRead(int64_t& v) { return TryReadAfter(0, v); }
  gvtIORC TryRead(double& v) { return TryReadAfter(0, v); }
  // A string is whole when its header and all the bytes the header counts
  // are buffered, the count read as the serializer reads it (see
  // gvtIOSerializer). `flags` is reserved and must be 0.
  gvtIORC TryRead(gvtZString& v, int /*flags*/) { return TryReadAfter(0, v); }

  // The same for a value that follows `skip` bytes at the front of the
  // buffer (an optional value's flag, a handle's first half): IORC_OK when
  // those bytes and the whole value after them are buffered, and the next
  // Wait waits for all of them. Consumes nothing.
  gvtIORC TryReadAfter(size_t skip, char&) { return TryNeed(skip + sizes_.charSize); }
  gvtIORC TryReadAfter(size_t skip, signed char&) { return TryNeed(skip + sizes_.signedCharSize); }
  gvtIORC TryReadAfter(size_t skip, short&) { return TryNeed(skip + sizes_.shortSize); }
  gvtIORC TryReadAfter(size_t skip, int&) { return TryNeed(skip + sizes_.intSize); }
  gvtIORC TryReadAfter(size_t skip, int64_t&) { return TryNeed(skip + sizes_.longSize); }
  gvtIORC TryReadAfter(size_t skip, double&) { return TryNeed(skip + sizes_.realSize); }
  gvtIORC TryReadAfter(size_t skip, gvtZString&);

  // The bytes one char and one int take, as the installed serializer writes
  // them.
  size_t CharSize() const { return sizes_.charSize; }
  size_t IntSize() const { return sizes_.intSize; }
  // The buffered byte `at` places from the front, without taking it.
  // REQUIRES: Buffered() > at.
  unsigned char PeekByte(size_t at) const { return static_cast<unsigned char>(buf_.Peek()[at]); }

  // Waits up to `timeout` (infinite included) until the value that the last
  // TryRead answered IORC_NOT_READY for is whole, or, when there is none
  // pending, until at least one byte is buffered. Answers false when the
  // time runs out or input ends first; at the end of input that comes at
  // once, and AtEnd() then tells the two apart.
  bool Wait(gvtTimeval timeout);

  // Extractions: the next whole value, decoded by the serializer, blocking
  // for the rest of a partial one. IORC_READ_FAILED when input ended first
  // (nothing is stored then) or there is no serializer.
  gvtIORC Read(char& v) { return serializer_ ? serializer_->ReadChar(v, &buf_) : IORC_READ_FAILED; }
  gvtIORC Read(signed char& v) { return serializer_ ? serializer_->ReadSignedChar(v, &buf_) : IORC_READ_FAILED; }
  gvtIORC Read(short& v) { return serializer_ ? serializer_->ReadShort(v, &buf_) : IORC_READ_FAILED; }
  gvtIORC Read(int& v) { return serializer_ ? serializer_->ReadInt(v, &buf_) : IORC_READ_FAILED; }
  gvtIORC Read(int64_t& v) { return serializer_ ? serializer_->ReadLong(v, &buf_) : IORC_READ_FAILED; }
  gvtIORC Read(double& v) { return serializer_ ? serializer_->ReadReal(v, &buf_) : IORC_READ_FAILED; }
  gvtIORC Read(gvtZString& v) { return serializer_ ? serializer_->ReadString(v, &buf_) : IORC_READ_FAILED; }

  // The next whole string after `skip` bytes at the front (an optional
  // value's flag), every byte of it, zero bytes included, left in place:
  // `bytes` and `n` are its bytes without the header, and `whole` the
  // bytes to take (rdbuf().Consume) once the caller is done with them, the
  // skipped ones and the string together. They point into the input
  // buffer, valid until the next input operation, when this stream reads
  // the serializer's header itself (see gvtIOSerializer); otherwise the
  // serializer decodes the string into `spare` and they point there, the
  // skipped bytes and the string taken already (`whole` is 0). Until
  // then the caller may also write bytes[n], the byte after them (to end
  // them with a zero for a while, say): in `spare` it is the terminating
  // zero, which must stay zero; in the buffer, the next byte received or
  // the one the buffer keeps past its capacity, which must be put back.
  // Blocks for the rest of a partial string, as Read does;
  // IORC_READ_FAILED when input ended first (nothing is taken then) or
  // there is no serializer.
  gvtIORC PeekStringBytes(size_t skip, gvtZString& spare, char*& bytes, size_t& n, size_t& whole);

  // The same as Read, setting the fail bit when it fails.
  template <class T>
  gvtSocketStream& operator>>(T& v) {
    if (Read(v) != IORC_OK) state_ |= kFailBit;
    return *this;
  }

  bool AtEnd() const { return buf_.AtEnd(); }
  size_t Buffered() const { return buf_.Buffered(); }
  // Drops every buffered input byte, and forgets what the last TryRead
  // found missing.
  void DropInput() {
    buf_.DropInput();
    pendingNeed_ = 1;
    pendingString_ = false;
  }

  // ---- output side ----

  // Puts the encoding of one value into the buffer. IORC_WRITE_FAILED
  // without a serializer, for a string the serializer refuses, or when the
  // buffer had to be sent and that failed.
  gvtIORC Write(char v) { return serializer_ ? serializer_->WriteChar(v, &buf_) : IORC_WRITE_FAILED; }
  gvtIORC Write(signed char v) { return serializer_ ? serializer_->WriteSignedChar(v, &buf_) : IORC_WRITE_FAILED; }
  gvtIORC Write(short v) { return serializer_ ? serializer_->WriteShort(v, &buf_) : IORC_WRITE_FAILED; }
  gvtIORC Write(int v) { return serializer_ ? serializer_->WriteInt(v, &buf_) : IORC_WRITE_FAILED; }
  gvtIORC Write(int64_t v) { return serializer_ ? serializer_->WriteLong(v, &buf_) : IORC_WRITE_FAILED; }
  gvtIORC Write(double v) { return serializer_ ? serializer_->WriteReal(v, &buf_) : IORC_WRITE_FAILED; }
  // REQUIRES: text is zero-terminated.
  gvtIORC Write(const char* text) { return serializer_ ? serializer_->WriteString(text, &buf_) : IORC_WRITE_FAILED; }

  template <class T>
  gvtSocketStream& operator<<(const T& v) {
    if (Write(v) != IORC_OK) state_ |= kFailBit;
    return *this;
  }

  // Hands everything written so far to the peer's kernel. False when some
  // bytes could not be delivered, now or by an earlier send that overflowed
  // the buffer: the connection is then broken.
  bool Flush() { return buf_.FlushOut(); }
  // See gvtSocketBuf::SendWhatFits: never waits.
  void SendWhatFits() { buf_.SendWhatFits(); }
  bool WriteFailed() const { return buf_.WriteFailed(); }

  // errno of the failure that ended the connection, 0 if none.
  int LastError() const { return buf_.LastError(); }
  // The buffer itself, for serializers and tests.
  gvtSocketBuf& rdbuf() { return buf_; }

 private:
  // A new connection: open, nothing pending.
  void Opened() {
    open_ = true;
    state_ = 0;
    pendingNeed_ = 1;
    pendingString_ = false;
  }
  gvtIORC TryNeed(size_t need) {
    if (!serializer_) return IORC_READ_FAILED;
    if (buf_.Buffered() >= need) return IORC_OK;
    if (buf_.FillNow() && buf_.Buffered() >= need) return IORC_OK;
    pendingNeed_ = need;
    pendingString_ = false;
    return IORC_NOT_READY;
  }
  // Bytes the pending value needs, as far as the buffer shows it.
  size_t PendingNeed() const;
  // Bytes the string `skip` bytes from the front of the buffer needs,
  // counted from the front: the skipped bytes and its header, and once the
  // header is buffered, the bytes it counts as well.
  size_t StringNeed(size_t skip) const;

  // The serializer's fixed sizes, asked once when it is installed.
  struct Sizes {
    size_t charSize = 1, signedCharSize = 1, shortSize = 2, intSize = 4, longSize = 8, realSize = 8;
    size_t stringHeaderSize = 0;
  };

  // Which byte of a two-byte string header the serializer takes as the
  // count's high one; Unknown for a header it does not read as a short.
  enum class CountOrder : unsigned char { Unknown, HighFirst, LowFirst };

  gvtSocketBuf buf_;
  Sizes sizes_;
  CountOrder countOrder_ = CountOrder::Unknown;
  // What the next Wait waits for: pendingNeed_ bytes, or, when
  // pendingString_, pendingSkip_ bytes and then a whole string.
  size_t pendingNeed_ = 1;
  size_t pendingSkip_ = 0;
  bool pendingString_ = false;
};
