#pragma once

#include <cstddef>
#include <cstdint>

// Text held as UTF-16 code units, as a Java string holds it, turned into
// the modified UTF-8 that Java's GetStringUTFChars gives: each unit on its
// own, 1 to 0x7F as one byte, 0 and 0x80 to 0x7FF as two (U+0000 is C0 80,
// never a zero byte), every other unit as three, a surrogate included (a
// supplementary character is then two 3-byte sequences).

// What zunrpcEncodeUnits answers when the bytes do not fit.
constexpr size_t kUnitsDoNotFit = SIZE_MAX;

// Encodes units[0, n) into out[0, room): answers the byte count, or
// kUnitsDoNotFit when they need more than room bytes (out then holds a
// part of them). Plain ASCII goes 16 units a step where the CPU allows.
size_t zunrpcEncodeUnits(const uint16_t* units, size_t n, char* out, size_t room);

// The bytes units[0, n) take encoded.
size_t zunrpcEncodedLength(const uint16_t* units, size_t n);
