#include "zunjavautf.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace {

// How many leading bytes of p[0, n) are 1 to 0x7F, counted a block at a
// time as far as whole blocks go; the caller tests the rest one by one.
inline size_t AsciiBlocks(const unsigned char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // A byte with its top bit set, or a zero byte.
    if (_mm_movemask_epi8(_mm_or_si128(b, _mm_cmpeq_epi8(b, zero))) != 0) break;
  }
#elif defined(__ARM_NEON) && defined(__aarch64__)
  const uint8x16_t one = vdupq_n_u8(1);
  for (; i + 16 <= n; i += 16) {
    // byte - 1 wraps 0 to 0xFF: the largest is at most 0x7E when all are 1 to 0x7F.
    if (vmaxvq_u8(vsubq_u8(vld1q_u8(p + i), one)) > 0x7E) break;
  }
#else
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    // A top bit set, or a zero byte (which borrows when 1 is taken from it;
    // a borrow reaching the next byte comes only after that zero).
    if (((w - 0x0101010101010101u) | w) & 0x8080808080808080u) break;
  }
#endif
  return i;
}

inline bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid modified UTF-8 sequence at p (p < end), or 0 if the
// bytes there do not start one.
size_t ValidSequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  if (c >= 0x01 && c <= 0x7F) return 1;
  size_t left = static_cast<size_t>(end - p);
  if (c == 0xC0) return left >= 2 && p[1] == 0x80 ? 2 : 0;  // U+0000 only
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && IsContinuation(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !IsContinuation(p[1]) || !IsContinuation(p[2])) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    return 3;                                // surrogates (ED A0..BF) are allowed
  }
  return 0;
}

// Code point of a standard 4-byte UTF-8 sequence at p, or 0 if there is none.
uint32_t FourByteSequence(const unsigned char* p, const unsigned char* end) {
  if (end - p < 4 || p[0] < 0xF0 || p[0] > 0xF4) return 0;
  if (!IsContinuation(p[1]) || !IsContinuation(p[2]) || !IsContinuation(p[3])) return 0;
  uint32_t cp = (uint32_t{p[0]} & 0x07) << 18 | (uint32_t{p[1]} & 0x3F) << 12 | (uint32_t{p[2]} & 0x3F) << 6 |
                (uint32_t{p[3]} & 0x3F);
  return cp >= 0x10000 && cp <= 0x10FFFF ? cp : 0;
}

void PutThreeBytes(uint32_t unit, std::string& out) {
  out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
  out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
}

// The end of the valid modified UTF-8 at the front of [p, end).
const unsigned char* ValidPrefixEnd(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    p += AsciiBlocks(p, static_cast<size_t>(end - p));
    while (p < end && *p - 1u < 0x7Fu) ++p;
    // Then the sequences of two and three bytes, up to the next ASCII.
    while (p < end && !(*p - 1u < 0x7Fu)) {
      size_t len = ValidSequence(p, end);
      if (len == 0) return p;
      p += len;
    }
  }
  return p;
}

}  // namespace

zunjavaTextKind zunjavaKindOf(const char* bytes, size_t n) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes);
  auto* end = p + n;
  p += AsciiBlocks(p, n);
  while (p < end && *p - 1u < 0x7Fu) ++p;
  if (p == end) return zunjavaTextKind::Ascii;
  return ValidPrefixEnd(p, end) == end ? zunjavaTextKind::ModifiedUtf8 : zunjavaTextKind::Invalid;
}

bool zunjavaRepairModifiedUtf8(const char* bytes, size_t n, std::string& out) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes);
  auto* end = p + n;
  // The common case: plain ASCII, or already modified UTF-8.
  const unsigned char* q = ValidPrefixEnd(p, end);
  if (q == end) return true;

  out.assign(bytes, static_cast<size_t>(q - p));
  while (q < end) {
    if (size_t len = ValidSequence(q, end)) {
      out.append(reinterpret_cast<const char*>(q), len);
      q += len;
    } else if (uint32_t cp = FourByteSequence(q, end)) {
      uint32_t v = cp - 0x10000;
      PutThreeBytes(0xD800 | (v >> 10), out);
      PutThreeBytes(0xDC00 | (v & 0x3FF), out);
      q += 4;
    } else if (*q == 0) {
      out.append("\xC0\x80");  // a raw zero byte stands for U+0000
      q += 1;
    } else {
      out.append("\xEF\xBF\xBD");  // U+FFFD for one malformed byte
      q += 1;
    }
  }
  return false;
}

bool zunjavaUtf8OfUnits(const uint16_t* units, size_t n, std::string& out, size_t& bad) {
  out.clear();
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = units[i];
    const bool high = c >= 0xD800 && c <= 0xDBFF;
    const bool low = c >= 0xDC00 && c <= 0xDFFF;
    if (high && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00u);
    } else if (c == 0 || high || low) {
      bad = i;
      return false;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return true;
}
