#pragma once

#include <cstdint>
#include <cstring>
#include <streambuf>

#include "gvtserializer.h"

// The binary encoding of every value on a connection. No type tags, no
// padding: the reader must ask for the values in the order the writer put
// them.
//
//   char, signed char   1 byte, unchanged
//   short, int, long    2, 4, 8 bytes, most significant first
//   real                the double's 8 bytes in host memory order, unconverted
//                       (least significant first on the little-endian hosts
//                       this runs on)
//   string              a header, the byte count n encoded as a short (so
//                       16 bits, big-endian) and read unsigned, then the n
//                       bytes; no terminating zero. A text longer than 65535
//                       bytes is refused before anything is put: its count
//                       cannot be carried, and a cut count would
//                       desynchronise the peer.
//
// The socket stream learns the string header from this serializer
// (StringSize("") and ReadShort), so this is the one place it is defined.
//
// A received string is assigned as zero-terminated text, so it ends at its
// first zero byte, if it has one.
//
// Stateless: one instance may serve any number of streams on any threads.
class zunrpcSerializer final : public gvtIOSerializer {
 public:
  static constexpr int64_t kMaxStringBytes = 65535;

  zunrpcSerializer() : gvtIOSerializer(1) {}
  ~zunrpcSerializer() override = default;

  int64_t ReadBytes(char* dst, int64_t count, std::streambuf* sb) override;
  gvtIORC WriteBytes(const char* src, int64_t count, std::streambuf* sb) override;
  gvtIORC ReadChar(char& v, std::streambuf* sb) override;
  gvtIORC WriteChar(char v, std::streambuf* sb) override;
  int CharSize() override { return 1; }
  gvtIORC ReadSignedChar(signed char& v, std::streambuf* sb) override;
  gvtIORC WriteSignedChar(signed char v, std::streambuf* sb) override;
  int SignedCharSize() override { return 1; }
  gvtIORC ReadShort(short& v, std::streambuf* sb) override;
  gvtIORC WriteShort(short v, std::streambuf* sb) override;
  int ShortSize() override { return 2; }
  gvtIORC ReadInt(int& v, std::streambuf* sb) override;
  gvtIORC WriteInt(int v, std::streambuf* sb) override;
  int IntSize() override { return 4; }
  gvtIORC ReadLong(int64_t& v, std::streambuf* sb) override;
  gvtIORC WriteLong(int64_t v, std::streambuf* sb) override;
  int LongSize() override { return 8; }
  gvtIORC ReadReal(double& v, std::streambuf* sb) override;
  gvtIORC WriteReal(double v, std::streambuf* sb) override;
  int RealSize() override { return 8; }
  gvtIORC ReadString(gvtZString& v, std::streambuf* sb) override;
  gvtIORC WriteString(const char* text, std::streambuf* sb) override;
  // The text's length up to its first zero byte, plus the header's 2 bytes.
  int64_t StringSize(const char* text) override;

  // Between host and network order, in either direction.
  static uint64_t SwapInt64(uint64_t v);

  // The encoding of each fixed-size value at p, and its decoding: the one
  // definition that the operations above and the transport's direct paths
  // (zuntcpxport.h) share.
  static void PutShort(char* p, short v) { PutBig<uint16_t>(p, static_cast<uint16_t>(v)); }
  static void PutInt(char* p, int v) { PutBig<uint32_t>(p, static_cast<uint32_t>(v)); }
  static void PutLong(char* p, int64_t v) { PutBig<uint64_t>(p, static_cast<uint64_t>(v)); }
  static void PutReal(char* p, double v) { std::memcpy(p, &v, sizeof v); }
  static short GetShort(const char* p) { return static_cast<short>(GetBig<uint16_t>(p)); }
  static int GetInt(const char* p) { return static_cast<int>(GetBig<uint32_t>(p)); }
  static int64_t GetLong(const char* p) { return static_cast<int64_t>(GetBig<uint64_t>(p)); }
  static double GetReal(const char* p) {
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

 private:
  template <class U>
  static U ToBig(U v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if constexpr (sizeof(U) == 2) return __builtin_bswap16(v);
    if constexpr (sizeof(U) == 4) return __builtin_bswap32(v);
    if constexpr (sizeof(U) == 8) return __builtin_bswap64(v);
#endif
    return v;
  }
  template <class U>
  static void PutBig(char* p, U v) {
    v = ToBig(v);
    std::memcpy(p, &v, sizeof v);
  }
  template <class U>
  static U GetBig(const char* p) {
    U v;
    std::memcpy(&v, p, sizeof v);
    return ToBig(v);
  }
};
