/*
 * Moves single values between a stream buffer and memory in the connection's binary encoding. The
 * fixed-size reads and writes go through two templates that pair a small stack array with the
 * header's Get and Put, so byte order is decided there alone. Strings add a two-byte count ahead
 * of their text. No state is kept between calls; a failed call may already have moved part of a
 * value, and nothing here rewinds the buffer.
 */
#include "zunrpcserializer.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>
#include <string>

namespace {

inline bool TakeBytes(char* dst, std::streamsize n, std::streambuf* sb) { return sb->sgetn(dst, n) == n; }
// IORC_OK means the buffer accepted all n bytes; nothing here flushes it.
inline gvtIORC PutBytes(const void* src, std::streamsize n, std::streambuf* sb) {
  return sb->sputn(static_cast<const char*>(src), n) == n ? IORC_OK : IORC_WRITE_FAILED;
}

// One fixed-size value of type W taken, or put, through the buffer.
template <class W>
gvtIORC ReadFixed(W& v, std::streambuf* sb) {
  char b[zunrpcSerializer::kSize<W>];
  // A short read returns before v is assigned, so the caller's value stays as it was, though the
  // bytes that did arrive are consumed.
  if (!TakeBytes(b, sizeof b, sb)) return IORC_READ_FAILED;
  v = zunrpcSerializer::Get<W>(b);
  return IORC_OK;
}

template <class W>
gvtIORC WriteFixed(W v, std::streambuf* sb) {
  char b[zunrpcSerializer::kSize<W>];
  zunrpcSerializer::Put<W>(b, v);
  return PutBytes(b, sizeof b, sb);
}

}  // namespace

zunrpcSerializer& zunrpcSerializer::standard() {
  // Made in place on first use, in storage that outlives every destructor
  // run at exit; no destructor is ever run on it.
  alignas(zunrpcSerializer) static unsigned char storage[sizeof(zunrpcSerializer)];
  // The language runs this initialiser once even if several threads make the first call together.
  static zunrpcSerializer* const one = new (storage) zunrpcSerializer;
  return *one;
}

uint64_t zunrpcSerializer::SwapInt64(uint64_t v) {
  // htonl leaves 2 unchanged only on a big-endian host, where no swap is due. On a little-endian
  // one, 1 becomes 0x0100000000000000.
  if (htonl(2) == 2) return v;
  return __builtin_bswap64(v);
}

// Unlike the other reads, this answers the number of bytes taken, which may be less than count;
// the caller must compare.
int64_t zunrpcSerializer::ReadBytes(char* dst, int64_t count, std::streambuf* sb) { return sb->sgetn(dst, count); }

gvtIORC zunrpcSerializer::WriteBytes(const char* src, int64_t count, std::streambuf* sb) {
  return PutBytes(src, count, sb);
}

gvtIORC zunrpcSerializer::ReadChar(char& v, std::streambuf* sb) { return ReadFixed(v, sb); }
gvtIORC zunrpcSerializer::WriteChar(char v, std::streambuf* sb) { return WriteFixed(v, sb); }
gvtIORC zunrpcSerializer::ReadSignedChar(signed char& v, std::streambuf* sb) { return ReadFixed(v, sb); }
gvtIORC zunrpcSerializer::WriteSignedChar(signed char v, std::streambuf* sb) { return WriteFixed(v, sb); }
gvtIORC zunrpcSerializer::ReadShort(short& v, std::streambuf* sb) { return ReadFixed(v, sb); }
gvtIORC zunrpcSerializer::WriteShort(short v, std::streambuf* sb) { return WriteFixed(v, sb); }
gvtIORC zunrpcSerializer::ReadInt(int& v, std::streambuf* sb) { return ReadFixed(v, sb); }
gvtIORC zunrpcSerializer::WriteInt(int v, std::streambuf* sb) { return WriteFixed(v, sb); }
gvtIORC zunrpcSerializer::ReadLong(int64_t& v, std::streambuf* sb) { return ReadFixed(v, sb); }
gvtIORC zunrpcSerializer::WriteLong(int64_t v, std::streambuf* sb) { return WriteFixed(v, sb); }
gvtIORC zunrpcSerializer::ReadReal(double& v, std::streambuf* sb) { return ReadFixed(v, sb); }
gvtIORC zunrpcSerializer::WriteReal(double v, std::streambuf* sb) { return WriteFixed(v, sb); }

gvtIORC zunrpcSerializer::ReadString(gvtZString& v, std::streambuf* sb) {
  char header[kStringHeaderBytes];
  if (!TakeBytes(header, sizeof header, sb)) return IORC_READ_FAILED;
  // Unsigned, so header bytes FF FF give 65535 and not -1; that also bounds the allocation below.
  size_t n = GetStringCount(header);
  std::string body(n, '\0');
  // All n bytes are taken even if a zero lies among them, which keeps the next value aligned: a
  // count of 4 with "ab", zero, "c" consumes 4 and yields "ab".
  if (n > 0 && !TakeBytes(body.data(), static_cast<std::streamsize>(n), sb)) return IORC_READ_FAILED;
  // Assigned as zero-terminated text: a zero byte ends it.
  body.resize(std::strlen(body.c_str()));
  v.assign(std::move(body));
  return IORC_OK;
}

gvtIORC zunrpcSerializer::WriteString(const char* text, std::streambuf* sb) {
  size_t n = std::strlen(text);
  // Tested before the header goes out, so a refusal leaves the stream untouched. "abc" passes and
  // is put as 00 03 61 62 63.
  if (n > static_cast<size_t>(kMaxStringBytes)) return IORC_WRITE_FAILED;
  char header[kStringHeaderBytes];
  PutStringCount(header, n);
  if (PutBytes(header, sizeof header, sb) != IORC_OK) return IORC_WRITE_FAILED;
  return PutBytes(text, static_cast<std::streamsize>(n), sb);
}

int64_t zunrpcSerializer::StringSize(const char* text) {
  // "abc" gives 5. The length limit is not applied here, so a size is answered even for a text
  // WriteString refuses.
  return static_cast<int64_t>(std::strlen(text) + kStringHeaderBytes);
}
