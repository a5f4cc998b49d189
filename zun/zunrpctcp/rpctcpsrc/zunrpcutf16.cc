#include "zunrpcutf16.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace {

// A unit that is one byte encoded: 1 to 0x7F.
inline bool IsAscii(unsigned u) { return u - 1 < 0x7F; }

// Copies the leading units of u[0, n) that are one byte each into out, a
// block at a time, as far as whole blocks go; answers how many. The caller
// takes the rest one by one.
inline size_t AsciiBlocks(const uint16_t* u, size_t n, char* out) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i one = _mm_set1_epi16(1);
  const __m128i top = _mm_set1_epi16(0x7E);
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i + 8));
    // unit - 1, unsigned, above 0x7E saturates to nonzero: 0 and 0x80 up.
    __m128i over = _mm_or_si128(_mm_subs_epu16(_mm_sub_epi16(a, one), top), _mm_subs_epu16(_mm_sub_epi16(b, one), top));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(over, zero)) != 0xFFFF) break;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(a, b));
  }
#elif defined(__ARM_NEON) && defined(__aarch64__)
  const uint16x8_t one = vdupq_n_u16(1);
  for (; i + 16 <= n; i += 16) {
    uint16x8_t a = vld1q_u16(u + i);
    uint16x8_t b = vld1q_u16(u + i + 8);
    // unit - 1 wraps 0 to 0xFFFF: the largest is at most 0x7E when all are 1 to 0x7F.
    if (vmaxvq_u16(vmaxq_u16(vsubq_u16(a, one), vsubq_u16(b, one))) > 0x7E) break;
    vst1q_u8(reinterpret_cast<uint8_t*>(out + i), vcombine_u8(vmovn_u16(a), vmovn_u16(b)));
  }
#elif __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  for (; i + 4 <= n; i += 4) {
    uint64_t w;
    std::memcpy(&w, u + i, sizeof w);
    // A unit above 0x7F has a bit of 0xFF80; a unit of 0 becomes 0xFFFF
    // when 1 is taken from it (a borrow then reaches the next unit, but
    // this one already fails).
    if (((w - 0x0001000100010001u) | w) & 0xFF80FF80FF80FF80u) break;
    w = (w | w >> 8) & 0x0000FFFF0000FFFFu;
    w = (w | w >> 16) & 0xFFFFFFFFu;
    uint32_t four = static_cast<uint32_t>(w);
    std::memcpy(out + i, &four, sizeof four);
  }
#endif
  return i;
}

inline size_t EncodedLength(unsigned u) { return IsAscii(u) ? 1 : u < 0x800 ? 2 : 3; }

}  // namespace

size_t zunrpcEncodeUnits(const uint16_t* units, size_t n, char* out, size_t room) {
  size_t i = 0;
  size_t k = 0;
  while (i < n) {
    // A run of one-byte units, as far as room allows.
    size_t span = n - i < room - k ? n - i : room - k;
    size_t done = AsciiBlocks(units + i, span, out + k);
    i += done;
    k += done;
    while (i < n && IsAscii(units[i])) {
      if (k == room) return kUnitsDoNotFit;
      out[k++] = static_cast<char>(units[i++]);
    }
    // Then the units that take two or three bytes, up to the next run.
    while (i < n && !IsAscii(units[i])) {
      unsigned u = units[i++];
      if (u < 0x800) {
        if (room - k < 2) return kUnitsDoNotFit;
        out[k++] = static_cast<char>(0xC0 | u >> 6);
        out[k++] = static_cast<char>(0x80 | (u & 0x3F));
      } else {
        if (room - k < 3) return kUnitsDoNotFit;
        out[k++] = static_cast<char>(0xE0 | u >> 12);
        out[k++] = static_cast<char>(0x80 | (u >> 6 & 0x3F));
        out[k++] = static_cast<char>(0x80 | (u & 0x3F));
      }
    }
  }
  return k;
}

size_t zunrpcEncodedLength(const uint16_t* units, size_t n) {
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) k += EncodedLength(units[i]);
  return k;
}
