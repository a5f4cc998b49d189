#include "zunrpcserializer.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace {

inline bool Take(char* dst, std::streamsize n, std::streambuf* sb) { return sb->sgetn(dst, n) == n; }
inline gvtIORC Put(const void* src, std::streamsize n, std::streambuf* sb) {
  return sb->sputn(static_cast<const char*>(src), n) == n ? IORC_OK : IORC_WRITE_FAILED;
}

}  // namespace

uint64_t zunrpcSerializer::SwapInt64(uint64_t v) {
  if (htonl(2) == 2) return v;
  return __builtin_bswap64(v);
}

int64_t zunrpcSerializer::ReadBytes(char* dst, int64_t count, std::streambuf* sb) { return sb->sgetn(dst, count); }

gvtIORC zunrpcSerializer::WriteBytes(const char* src, int64_t count, std::streambuf* sb) {
  return Put(src, count, sb);
}

gvtIORC zunrpcSerializer::ReadChar(char& v, std::streambuf* sb) {
  char b;
  if (!Take(&b, 1, sb)) return IORC_READ_FAILED;
  v = b;
  return IORC_OK;
}

gvtIORC zunrpcSerializer::WriteChar(char v, std::streambuf* sb) { return Put(&v, 1, sb); }

gvtIORC zunrpcSerializer::ReadSignedChar(signed char& v, std::streambuf* sb) {
  char b;
  if (!Take(&b, 1, sb)) return IORC_READ_FAILED;
  v = static_cast<signed char>(b);
  return IORC_OK;
}

gvtIORC zunrpcSerializer::WriteSignedChar(signed char v, std::streambuf* sb) { return Put(&v, 1, sb); }

gvtIORC zunrpcSerializer::ReadShort(short& v, std::streambuf* sb) {
  char b[2];
  if (!Take(b, 2, sb)) return IORC_READ_FAILED;
  v = GetShort(b);
  return IORC_OK;
}

gvtIORC zunrpcSerializer::WriteShort(short v, std::streambuf* sb) {
  char b[2];
  PutShort(b, v);
  return Put(b, 2, sb);
}

gvtIORC zunrpcSerializer::ReadInt(int& v, std::streambuf* sb) {
  char b[4];
  if (!Take(b, 4, sb)) return IORC_READ_FAILED;
  v = GetInt(b);
  return IORC_OK;
}

gvtIORC zunrpcSerializer::WriteInt(int v, std::streambuf* sb) {
  char b[4];
  PutInt(b, v);
  return Put(b, 4, sb);
}

gvtIORC zunrpcSerializer::ReadLong(int64_t& v, std::streambuf* sb) {
  char b[8];
  if (!Take(b, 8, sb)) return IORC_READ_FAILED;
  v = GetLong(b);
  return IORC_OK;
}

gvtIORC zunrpcSerializer::WriteLong(int64_t v, std::streambuf* sb) {
  char b[8];
  PutLong(b, v);
  return Put(b, 8, sb);
}

gvtIORC zunrpcSerializer::ReadReal(double& v, std::streambuf* sb) {
  char b[8];
  if (!Take(b, 8, sb)) return IORC_READ_FAILED;
  v = GetReal(b);
  return IORC_OK;
}

gvtIORC zunrpcSerializer::WriteReal(double v, std::streambuf* sb) {
  char b[8];
  PutReal(b, v);
  return Put(b, 8, sb);
}

// A string's header is its byte count, encoded as a short read unsigned.
gvtIORC zunrpcSerializer::ReadString(gvtZString& v, std::streambuf* sb) {
  short count;
  if (ReadShort(count, sb) != IORC_OK) return IORC_READ_FAILED;
  size_t n = static_cast<uint16_t>(count);
  std::string body(n, '\0');
  if (n > 0 && !Take(body.data(), static_cast<std::streamsize>(n), sb)) return IORC_READ_FAILED;
  // Assigned as zero-terminated text: a zero byte ends it.
  body.resize(std::strlen(body.c_str()));
  v.assign(std::move(body));
  return IORC_OK;
}

gvtIORC zunrpcSerializer::WriteString(const char* text, std::streambuf* sb) {
  size_t n = std::strlen(text);
  if (n > static_cast<size_t>(kMaxStringBytes)) return IORC_WRITE_FAILED;
  if (WriteShort(static_cast<short>(static_cast<uint16_t>(n)), sb) != IORC_OK) return IORC_WRITE_FAILED;
  return Put(text, static_cast<std::streamsize>(n), sb);
}

int64_t zunrpcSerializer::StringSize(const char* text) {
  return static_cast<int64_t>(std::strlen(text)) + ShortSize();
}
