#pragma once

#include "gvtserializer.h"

// Shared state of a typed stream: the serializer every typed read and write
// goes through, the open flag, and the state bits.
class gvtStreamBase {
 public:
  static constexpr int kFailBit = 2;

  // From now on typed reads and writes go through s (not owned).
  void Use(gvtIOSerializer* s) { serializer_ = s; }
  gvtIOSerializer* Serializer() const { return serializer_; }
  bool IsOpen() const { return open_; }
  int State() const { return state_; }
  bool Failed() const { return (state_ & kFailBit) != 0; }
  void ClearState() { state_ = 0; }

 protected:
  gvtStreamBase() = default;
  ~gvtStreamBase() = default;

  gvtIOSerializer* serializer_ = nullptr;
  bool open_ = false;
  int state_ = 0;
};
