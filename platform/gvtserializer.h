#pragma once

#include <cstdint>
#include <streambuf>

#include "gvtiorc.h"
#include "gvtstring.h"

// Encodes single values into a stream buffer and decodes them from it. A
// stream holds one serializer and calls it for each typed read and write; the
// serializer only moves bytes through sgetn/sputn of the buffer it is given.
//
// Every read stores its value and answers IORC_OK, or answers
// IORC_READ_FAILED, leaving the destination untouched, when fewer bytes than
// the encoding needs could be taken (bytes already taken are not given
// back). Every write answers IORC_OK when all bytes of the encoding were put,
// else IORC_WRITE_FAILED. The size operations give the bytes one encoded
// value occupies, for the stream's use.
//
// A string's encoding is a header of StringSize("") bytes, then its bytes.
// A socket stream tells whether a string is whole before taking it: a
// two-byte header it reads as ReadShort does, unsigned, as the count of the
// bytes that follow (it asks ReadShort how, once, when the serializer is
// installed); of a header of another size it knows only that it is there.
class gvtIOSerializer {
 protected:
  // Destroyed through the concrete type only.
  virtual ~gvtIOSerializer() = default;

 public:
  virtual int64_t ReadBytes(char* dst, int64_t count, std::streambuf* sb) = 0;
  virtual gvtIORC WriteBytes(const char* src, int64_t count, std::streambuf* sb) = 0;
  virtual gvtIORC ReadChar(char& v, std::streambuf* sb) = 0;
  virtual gvtIORC WriteChar(char v, std::streambuf* sb) = 0;
  virtual int CharSize() = 0;
  virtual gvtIORC ReadSignedChar(signed char& v, std::streambuf* sb) = 0;
  virtual gvtIORC WriteSignedChar(signed char v, std::streambuf* sb) = 0;
  virtual int SignedCharSize() = 0;
  virtual gvtIORC ReadShort(short& v, std::streambuf* sb) = 0;
  virtual gvtIORC WriteShort(short v, std::streambuf* sb) = 0;
  virtual int ShortSize() = 0;
  virtual gvtIORC ReadInt(int& v, std::streambuf* sb) = 0;
  virtual gvtIORC WriteInt(int v, std::streambuf* sb) = 0;
  virtual int IntSize() = 0;
  virtual gvtIORC ReadLong(int64_t& v, std::streambuf* sb) = 0;
  virtual gvtIORC WriteLong(int64_t v, std::streambuf* sb) = 0;
  virtual int LongSize() = 0;
  virtual gvtIORC ReadReal(double& v, std::streambuf* sb) = 0;
  virtual gvtIORC WriteReal(double v, std::streambuf* sb) = 0;
  virtual int RealSize() = 0;
  virtual gvtIORC ReadString(gvtZString& v, std::streambuf* sb) = 0;
  // REQUIRES: text is zero-terminated.
  virtual gvtIORC WriteString(const char* text, std::streambuf* sb) = 0;
  virtual int64_t StringSize(const char* text) = 0;

  // 1 for the binary wire encoding, 0 for decimal text.
  int format() const { return format_; }

 protected:
  explicit gvtIOSerializer(int format) : format_(format) {}
  gvtIOSerializer(const gvtIOSerializer&) = default;
  gvtIOSerializer& operator=(const gvtIOSerializer&) = default;

 private:
  int format_;
};
