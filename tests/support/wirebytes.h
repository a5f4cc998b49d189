#pragma once

// The wire encoding of single values, written out byte by byte for tests to
// compare with (independent of the serializer under test).

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "rawpeer.h"

namespace zuntest {

// n bytes of v, most significant first.
inline Bytes be(uint64_t v, int n) {
  Bytes b;
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
  return b;
}

// The real's 8 bytes in host memory order.
inline Bytes host(double d) {
  Bytes b(sizeof d);
  std::memcpy(b.data(), &d, sizeof d);
  return b;
}

// A string: its 16-bit big-endian byte count, then its bytes.
inline Bytes str(const std::string& s) {
  Bytes b = be(s.size(), 2);
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

// The flag of a present optional value, then its plain encoding.
inline Bytes present(const Bytes& plain) {
  Bytes b{0x00};
  b.insert(b.end(), plain.begin(), plain.end());
  return b;
}

inline Bytes concat(std::initializer_list<Bytes> pieces) {
  Bytes all;
  for (const Bytes& p : pieces) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// n bytes of the letters a to z, over and over.
inline Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>('a' + i % 26);
  return b;
}

}  // namespace zuntest
