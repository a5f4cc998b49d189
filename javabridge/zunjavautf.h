#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Java's NewStringUTF takes modified UTF-8 only, and silently garbles
// anything else. A peer may send standard UTF-8 (a supplementary character
// as one 4-byte sequence) or bytes that are not UTF-8 at all.
//
// Answers true when bytes[0, n) is already valid modified UTF-8 (no zero
// byte, U+0000 as C0 80, supplementary characters as surrogate pairs of
// 3-byte sequences; lone surrogates allowed, as Java strings may hold them).
// Otherwise answers false and puts into `out` the same text repaired: every
// valid sequence kept, each 4-byte sequence turned into the surrogate pair
// it means, every other malformed byte replaced by U+FFFD.
bool zunjavaRepairModifiedUtf8(const char* bytes, size_t n, std::string& out);

// What bytes[0, n) are as text: plain ASCII (every byte 1 to 0x7F), other
// valid modified UTF-8, or invalid (zunjavaRepairModifiedUtf8 answers
// false). Plain ASCII is tested 16 bytes a step where the CPU allows.
enum class zunjavaTextKind { Ascii, ModifiedUtf8, Invalid };
zunjavaTextKind zunjavaKindOf(const char* bytes, size_t n);

// The standard UTF-8 of a Java string's UTF-16 units, as a file system
// takes a path: a surrogate pair becomes one 4-byte sequence (modified
// UTF-8 would make two 3-byte ones). Answers false when a unit has no such
// encoding, a lone surrogate, or is U+0000, which no path can hold; `bad`
// is then the index of the first of them, and `out` is unspecified.
bool zunjavaUtf8OfUnits(const uint16_t* units, size_t n, std::string& out, size_t& bad);
