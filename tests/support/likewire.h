#pragma once

// A serializer of a test's own that encodes as the wire does, by handing
// every call to a zunrpcSerializer: a test derives from it and overrides
// only the calls it means to change. The transport takes it for a
// caller's serializer, never for its own, so every value goes through it.

#include "zunrpcserializer.h"

namespace zuntest {

class LikeWire : public gvtIOSerializer {
 public:
  LikeWire() : gvtIOSerializer(1) {}
  int64_t ReadBytes(char* d, int64_t n, std::streambuf* sb) override { return wire_.ReadBytes(d, n, sb); }
  gvtIORC WriteBytes(const char* s, int64_t n, std::streambuf* sb) override { return wire_.WriteBytes(s, n, sb); }
  gvtIORC ReadChar(char& v, std::streambuf* sb) override { return wire_.ReadChar(v, sb); }
  gvtIORC WriteChar(char v, std::streambuf* sb) override { return wire_.WriteChar(v, sb); }
  int CharSize() override { return wire_.CharSize(); }
  gvtIORC ReadSignedChar(signed char& v, std::streambuf* sb) override { return wire_.ReadSignedChar(v, sb); }
  gvtIORC WriteSignedChar(signed char v, std::streambuf* sb) override { return wire_.WriteSignedChar(v, sb); }
  int SignedCharSize() override { return wire_.SignedCharSize(); }
  gvtIORC ReadShort(short& v, std::streambuf* sb) override { return wire_.ReadShort(v, sb); }
  gvtIORC WriteShort(short v, std::streambuf* sb) override { return wire_.WriteShort(v, sb); }
  int ShortSize() override { return wire_.ShortSize(); }
  gvtIORC ReadInt(int& v, std::streambuf* sb) override { return wire_.ReadInt(v, sb); }
  gvtIORC WriteInt(int v, std::streambuf* sb) override { return wire_.WriteInt(v, sb); }
  int IntSize() override { return wire_.IntSize(); }
  gvtIORC ReadLong(int64_t& v, std::streambuf* sb) override { return wire_.ReadLong(v, sb); }
  gvtIORC WriteLong(int64_t v, std::streambuf* sb) override { return wire_.WriteLong(v, sb); }
  int LongSize() override { return wire_.LongSize(); }
  gvtIORC ReadReal(double& v, std::streambuf* sb) override { return wire_.ReadReal(v, sb); }
  gvtIORC WriteReal(double v, std::streambuf* sb) override { return wire_.WriteReal(v, sb); }
  int RealSize() override { return wire_.RealSize(); }
  gvtIORC ReadString(gvtZString& v, std::streambuf* sb) override { return wire_.ReadString(v, sb); }
  gvtIORC WriteString(const char* t, std::streambuf* sb) override { return wire_.WriteString(t, sb); }
  int64_t StringSize(const char* t) override { return wire_.StringSize(t); }

 protected:
  zunrpcSerializer wire_;
};

}  // namespace zuntest
