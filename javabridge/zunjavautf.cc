#include "zunjavautf.h"

#include <cstdint>

namespace {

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

}  // namespace

bool zunjavaRepairModifiedUtf8(const char* bytes, size_t n, std::string& out) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes);
  auto* end = p + n;
  // The common case: plain ASCII, or already modified UTF-8.
  const unsigned char* q = p;
  while (q < end) {
    size_t len = ValidSequence(q, end);
    if (len == 0) break;
    q += len;
  }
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
