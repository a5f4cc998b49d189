#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <streambuf>
#include <type_traits>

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

  // The instance the opens that are ready to send install
  // (zunrpcTcpXport::connect, listen, ...), shared by every transport. It
  // is never destroyed: a transport still in use while the process exits
  // (on another thread, or from a static object's destructor) finds it
  // whole.
  static zunrpcSerializer& standard();

  int64_t ReadBytes(char* dst, int64_t count, std::streambuf* sb) override;
  gvtIORC WriteBytes(const char* src, int64_t count, std::streambuf* sb) override;
  gvtIORC ReadChar(char& v, std::streambuf* sb) override;
  gvtIORC WriteChar(char v, std::streambuf* sb) override;
  int CharSize() override { return kSize<char>; }
  gvtIORC ReadSignedChar(signed char& v, std::streambuf* sb) override;
  gvtIORC WriteSignedChar(signed char v, std::streambuf* sb) override;
  int SignedCharSize() override { return kSize<signed char>; }
  gvtIORC ReadShort(short& v, std::streambuf* sb) override;
  gvtIORC WriteShort(short v, std::streambuf* sb) override;
  int ShortSize() override { return kSize<short>; }
  gvtIORC ReadInt(int& v, std::streambuf* sb) override;
  gvtIORC WriteInt(int v, std::streambuf* sb) override;
  int IntSize() override { return kSize<int>; }
  gvtIORC ReadLong(int64_t& v, std::streambuf* sb) override;
  gvtIORC WriteLong(int64_t v, std::streambuf* sb) override;
  int LongSize() override { return kSize<int64_t>; }
  gvtIORC ReadReal(double& v, std::streambuf* sb) override;
  gvtIORC WriteReal(double v, std::streambuf* sb) override;
  int RealSize() override { return kSize<double>; }
  gvtIORC ReadString(gvtZString& v, std::streambuf* sb) override;
  gvtIORC WriteString(const char* text, std::streambuf* sb) override;
  // The text's length up to its first zero byte, plus the header's 2 bytes.
  int64_t StringSize(const char* text) override;

  // Between host and network order, in either direction.
  static uint64_t SwapInt64(uint64_t v);

  // The encoding of each fixed-size value, the one definition that the
  // operations above, the transport's direct paths and its bulk calls
  // share. W is char, signed char, short, int, int64_t or double.
  //
  // The bytes one W takes.
  template <class W>
  static constexpr size_t kSize = sizeof(W);
  // Whether a W's bytes on the wire are the reverse of its bytes in host
  // memory (an integer of more than one byte on a little-endian host);
  // otherwise they are the same bytes.
  template <class W>
  static constexpr bool kSwapped = std::is_integral_v<W> && sizeof(W) > 1 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  // v encoded at p, and the value encoded at p; p may be unaligned.
  template <class W>
  static void Put(char* p, W v) {
    using Bits = Unsigned<W>;
    Bits bits;
    std::memcpy(&bits, &v, sizeof bits);
    bits = OrderOf<W>(bits);
    std::memcpy(p, &bits, sizeof bits);
  }
  template <class W>
  static W Get(const char* p) {
    using Bits = Unsigned<W>;
    Bits bits;
    std::memcpy(&bits, p, sizeof bits);
    bits = OrderOf<W>(bits);
    W v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }

  // A string's header: its byte count, encoded as a short and read
  // unsigned.
  static constexpr size_t kStringHeaderBytes = kSize<short>;
  static void PutStringCount(char* p, size_t n) { Put<short>(p, static_cast<short>(static_cast<uint16_t>(n))); }
  static size_t GetStringCount(const char* p) { return static_cast<uint16_t>(Get<short>(p)); }

 private:
  // The unsigned integer of W's width, which carries its bits.
  template <class W>
  using Unsigned = std::conditional_t<
      sizeof(W) == 1, uint8_t,
      std::conditional_t<sizeof(W) == 2, uint16_t, std::conditional_t<sizeof(W) == 4, uint32_t, uint64_t>>>;
  // The bits of a W between host and wire order, either way.
  template <class W, class Bits>
  static Bits OrderOf(Bits bits) {
    if constexpr (kSwapped<W> && sizeof(Bits) == 2) return __builtin_bswap16(bits);
    if constexpr (kSwapped<W> && sizeof(Bits) == 4) return __builtin_bswap32(bits);
    if constexpr (kSwapped<W> && sizeof(Bits) == 8) return __builtin_bswap64(bits);
    return bits;
  }
};
