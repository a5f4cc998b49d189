// The binary wire encoding, over in-memory stream buffers.
#include "zunrpcserializer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "rawpeer.h"
#include "utf16units.h"
#include "zunrpcutf16.h"

namespace {

// Checks the binary wire encoding byte for byte by running a serializer over in-memory
// std::streambuf objects. One table pairs each value's write, read and size functions with its
// exact bytes, and the tests put that table through a plain string buffer, cut-off input, a buffer
// that moves a byte or two at a time, and a sink that fills up. Further tests cover the string
// length limit, embedded zeros, raw bytes, byte swapping and the UTF-16 encoder. Integers are
// expected high byte first but reals low byte first, so the real cases rely on the host order
// asserted here.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "reals are expected in little-endian host order");

std::string hexOf(const std::string& s) { return zuntest::hex(zuntest::Bytes(s.begin(), s.end())); }

// The two flags are computed independently, so a destination that was only partly overwritten
// shows as neither written nor untouched.
struct ReadResult {
  gvtIORC rc;
  bool asWritten;  // the destination holds the written value (bit for bit)
  bool untouched;  // the destination still holds what it held before
};

// One value of one type, with the operations that encode and decode it.
struct Codec {
  // The serializer is passed in on each call, and the lambdas stored here capture their value by
  // copy, so a Codec stays usable after the function that built it returns.
  std::function<gvtIORC(zunrpcSerializer&, std::streambuf*)> write;
  std::function<ReadResult(zunrpcSerializer&, std::streambuf*)> read;
  std::function<int64_t(zunrpcSerializer&)> size;
};

template <class T>
Codec numeric(T value, gvtIORC (zunrpcSerializer::*write)(T, std::streambuf*),
              gvtIORC (zunrpcSerializer::*read)(T&, std::streambuf*), int (zunrpcSerializer::*size)()) {
  Codec c;
  c.write = [=](zunrpcSerializer& s, std::streambuf* sb) { return (s.*write)(value, sb); };
  c.read = [=](zunrpcSerializer& s, std::streambuf* sb) {
    T v;
    // A known fill makes "untouched" testable. No number in the table consists of 0xA5 bytes, so
    // for those cases the two flags cannot both be true.
    std::memset(&v, 0xA5, sizeof v);
    const T before = v;
    ReadResult r;
    r.rc = (s.*read)(v, sb);
    // Bits are compared instead of values because a NaN is unequal even to itself, and its sign
    // and payload must survive the trip.
    r.asWritten = std::memcmp(&v, &value, sizeof v) == 0;
    r.untouched = std::memcmp(&v, &before, sizeof v) == 0;
    return r;
  };
  c.size = [=](zunrpcSerializer& s) { return int64_t{(s.*size)()}; };
  return c;
}

// The text counterpart of numeric. The value is handed over through c_str(), so a text given here
// must hold no zero byte: encoding would stop there and the comparison with the whole value would
// fail.
Codec text(std::string value) {
  Codec c;
  c.write = [=](zunrpcSerializer& s, std::streambuf* sb) { return s.WriteString(value.c_str(), sb); };
  c.read = [=](zunrpcSerializer& s, std::streambuf* sb) {
    gvtZString v("untouched");
    ReadResult r;
    r.rc = s.ReadString(v, sb);
    // Building the string from pointer and size checks the reported size as well as the
    // characters.
    r.asWritten = std::string(v.c_str(), v.size()) == value;
    r.untouched = std::string(v.c_str()) == "untouched";
    return r;
  };
  c.size = [=](zunrpcSerializer& s) { return s.StringSize(value.c_str()); };
  return c;
}

// Copies the bit pattern, since converting the integer would give a double of that numeric value.
// This is how the table gets a NaN with a chosen payload: 0xFFF8000000000123 goes out low byte
// first, as 23 01 00 00 00 00 F8 FF.
double realFromBits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

struct Case {
  const char* label;
  Codec codec;
  std::string wire;
};

std::vector<Case> encodings() {
  using S = zunrpcSerializer;
  auto chr = [](char v) { return numeric<char>(v, &S::WriteChar, &S::ReadChar, &S::CharSize); };
  auto schr = [](signed char v) {
    return numeric<signed char>(v, &S::WriteSignedChar, &S::ReadSignedChar, &S::SignedCharSize);
  };
  auto sht = [](short v) { return numeric<short>(v, &S::WriteShort, &S::ReadShort, &S::ShortSize); };
  auto in = [](int v) { return numeric<int>(v, &S::WriteInt, &S::ReadInt, &S::IntSize); };
  auto lng = [](int64_t v) { return numeric<int64_t>(v, &S::WriteLong, &S::ReadLong, &S::LongSize); };
  auto real = [](double v) { return numeric<double>(v, &S::WriteReal, &S::ReadReal, &S::RealSize); };
  // Expected bytes that contain a zero need the explicit length, because the constructor from a
  // bare literal stops at the first zero: int 1 would become an empty string. The "abc" literal is
  // split from its count because a, b and c are hex digits and would be taken into the \x03
  // escape.
  return {
      {"char 0x00", chr('\x00'), std::string("\x00", 1)},
      {"char 0x80", chr('\x80'), "\x80"},
      {"char 0xFF", chr('\xFF'), "\xFF"},
      {"signed char 0", schr(0), std::string("\x00", 1)},
      {"signed char -128", schr(-128), "\x80"},
      {"signed char -1", schr(-1), "\xFF"},
      {"short -2", sht(-2), "\xFF\xFE"},
      {"short 0x0102", sht(0x0102), "\x01\x02"},
      {"int 1", in(1), std::string("\x00\x00\x00\x01", 4)},
      {"int INT_MIN", in(INT_MIN), std::string("\x80\x00\x00\x00", 4)},
      {"int 0x01020304", in(0x01020304), "\x01\x02\x03\x04"},
      {"long 0x0102030405060708", lng(0x0102030405060708), "\x01\x02\x03\x04\x05\x06\x07\x08"},
      {"long INT64_MIN", lng(INT64_MIN), std::string("\x80\0\0\0\0\0\0\0", 8)},
      {"real 1.0", real(1.0), std::string("\0\0\0\0\0\0\xF0\x3F", 8)},
      {"real NaN with sign and payload", real(realFromBits(0xFFF8000000000123)),
       std::string("\x23\x01\0\0\0\0\xF8\xFF", 8)},
      {"string empty", text(""), std::string("\x00\x00", 2)},
      {"string abc", text("abc"),
       std::string("\x00\x03"
                   "abc",
                   5)},
  };
}

TEST(ZunrpcSerializer, EncodingsAreExactAndReadBack) {
  zunrpcSerializer s;
  EXPECT_EQ(s.format(), 1);
  for (const Case& c : encodings()) {
    SCOPED_TRACE(c.label);
    std::stringbuf out;
    ASSERT_EQ(c.codec.write(s, &out), IORC_OK);
    EXPECT_EQ(hexOf(out.str()), hexOf(c.wire));
    EXPECT_EQ(c.codec.size(s), static_cast<int64_t>(c.wire.size()));

    // A following byte shows that the read took exactly its own bytes.
    std::stringbuf in(c.wire + "\x5A");
    ReadResult r = c.codec.read(s, &in);
    EXPECT_EQ(r.rc, IORC_OK);
    EXPECT_TRUE(r.asWritten);
    EXPECT_EQ(in.sbumpc(), 0x5A);
  }
}

TEST(ZunrpcSerializer, ShortInputFailsAndLeavesTheDestination) {
  zunrpcSerializer s;
  for (const Case& c : encodings()) {
    // Tries every proper prefix, including no input at all. For "abc" (00 03 61 62 63), 0 or 1
    // bytes cut the count and 2 to 4 cut the body, so a string whose count arrived whole must
    // still leave the destination alone.
    for (size_t have = 0; have < c.wire.size(); ++have) {
      SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(have) + " of " + std::to_string(c.wire.size()) +
                   " bytes");
      std::stringbuf in(c.wire.substr(0, have));
      ReadResult r = c.codec.read(s, &in);
      EXPECT_EQ(r.rc, IORC_READ_FAILED);
      EXPECT_TRUE(r.untouched);
    }
  }
}

// The length travels in two bytes, so 65535 (FF FF) is the longest text that can be written. One
// byte more must be refused before anything is put, or the count would already be in the stream
// with no matching body.
TEST(ZunrpcSerializer, StringLengthLimit) {
  zunrpcSerializer s;
  struct {
    size_t length;
    bool fits;
  } cases[] = {{0, true}, {3, true}, {65535, true}, {65536, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    std::string body(c.length, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    std::stringbuf out;
    if (!c.fits) {
      EXPECT_EQ(s.WriteString(body.c_str(), &out), IORC_WRITE_FAILED);
      EXPECT_EQ(out.str().size(), 0u) << "a refused text put bytes";
      continue;
    }
    ASSERT_EQ(s.WriteString(body.c_str(), &out), IORC_OK);
    const std::string count{static_cast<char>(c.length >> 8), static_cast<char>(c.length & 0xFF)};
    // Compared inside EXPECT_TRUE so that a failure prints the first eight bytes and not two texts
    // of up to 64 KiB.
    EXPECT_TRUE(out.str() == count + body) << hexOf(out.str().substr(0, 8));
    std::stringbuf in(out.str());
    gvtZString v;
    ASSERT_EQ(s.ReadString(v, &in), IORC_OK);
    EXPECT_TRUE(std::string(v.c_str(), v.size()) == body);
  }
}

// The count says 5, so all of "ab", the zero and "cd" must be consumed though only "ab" is kept.
// If reading stopped at the zero, the next value would start in the middle of this one; the
// trailing 0x5A shows that it does not.
TEST(ZunrpcSerializer, ReceivedStringEndsAtItsFirstZeroButTakesItsWholeBody) {
  zunrpcSerializer s;
  std::stringbuf in(
      std::string("\x00\x05"
                  "ab\0cd"
                  "\x5A",
                  8));
  gvtZString v;
  ASSERT_EQ(s.ReadString(v, &in), IORC_OK);
  EXPECT_STREQ(v.c_str(), "ab");
  EXPECT_EQ(v.size(), 2u);
  EXPECT_EQ(in.sbumpc(), 0x5A);
}

// Hands input out one or two bytes per refill and takes output through a
// two-byte put area, so every value longer than a byte crosses refills.
class DribbleBuf : public std::streambuf {
 public:
  explicit DribbleBuf(std::string in = {}) : in_(std::move(in)) {
    // The get area starts empty, so even the first byte goes through underflow. Its pointers lead
    // into in_, which must therefore not change afterwards.
    setg(in_.data(), in_.data(), in_.data());
    setp(out_, out_ + sizeof out_);
  }
  std::string sent() {
    sync();
    return sent_;
  }
  int underflows = 0;
  int overflows = 0;

 protected:
  int_type underflow() override {
    ++underflows;
    char* at = gptr();
    const size_t left = static_cast<size_t>(in_.data() + in_.size() - at);
    if (left == 0) return traits_type::eof();
    // The counter has already been raised, so refills alternate between two bytes and one,
    // starting with two; the last is cut to what is left.
    setg(in_.data(), at, at + std::min<size_t>(1 + underflows % 2, left));
    return traits_type::to_int_type(*at);
  }
  // Reached when both bytes of the put area are taken: they are moved to sent_, then c takes the
  // first place, leaving one free. The result must differ from eof even when c is eof, since eof
  // would report a failed write.
  int_type overflow(int_type c) override {
    ++overflows;
    sync();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  // Also called by sent(), because up to two bytes may still be waiting in the put area when the
  // writing is over.
  int sync() override {
    sent_.append(pbase(), pptr());
    setp(out_, out_ + sizeof out_);
    return 0;
  }

 private:
  std::string in_;
  char out_[2];
  std::string sent_;
};

TEST(ZunrpcSerializer, BufferThatMovesAFewBytesAtATimeIsExact) {
  // The serializer makes one sgetn/sputn per piece; std::streambuf's own
  // xsgetn/xsputn loop over underflow/overflow until done or at the end.
  zunrpcSerializer s;
  const std::vector<Case> cases = encodings();
  std::string all;
  for (const Case& c : cases) all += c.wire;

  DribbleBuf out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.codec.write(s, &out), IORC_OK);
  }
  EXPECT_EQ(hexOf(out.sent()), hexOf(all));
  // The table comes to 61 bytes. The first two fit the put area and every second one after that
  // overflows, 30 times in all, well over the bound of 20.
  EXPECT_GE(out.overflows, static_cast<int>(all.size() / 3)) << "the put area was bypassed";

  // One buffer serves all the cases in turn, so a read that takes a byte too many or too few
  // spoils the ones after it.
  DribbleBuf in(all);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ReadResult r = c.codec.read(s, &in);
    EXPECT_EQ(r.rc, IORC_OK);
    EXPECT_TRUE(r.asWritten);
  }
  // Refills of two and one bytes need 41 calls for the 61 bytes, against a bound of 30.
  EXPECT_GE(in.underflows, static_cast<int>(all.size() / 2)) << "the refills were bypassed";
  EXPECT_EQ(in.sgetc(), std::char_traits<char>::eof());
}

// Its xsgetn stops after two bytes though more are there. std::streambuf
// gives fewer bytes than asked only at the end of input, so the serializer
// takes a short sgetn as the end and asks no more.
class StingyBuf : public std::streambuf {
 public:
  explicit StingyBuf(std::string in) : in_(std::move(in)) {}
  int calls = 0;

 protected:
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    ++calls;
    n = std::min<std::streamsize>({n, 2, static_cast<std::streamsize>(in_.size() - at_)});
    std::memcpy(s, in_.data() + at_, static_cast<size_t>(n));
    at_ += static_cast<size_t>(n);
    return n;
  }

 private:
  std::string in_;
  size_t at_ = 0;
};

TEST(ZunrpcSerializer, ShortSgetnIsTheEndOfInput) {
  zunrpcSerializer s;
  StingyBuf in(std::string("\x00\x00\x00\x07\x00\x00\x00\x07", 8));
  int v = 99;
  EXPECT_EQ(s.ReadInt(v, &in), IORC_READ_FAILED);
  EXPECT_EQ(v, 99);
  // A single call shows that the read was not retried, although six bytes were still to be had.
  EXPECT_EQ(in.calls, 1);

  char dst[4] = {};
  // Goes on from offset 2, where the failed ReadInt left the buffer: bytes taken by a failed read
  // are not put back.
  EXPECT_EQ(s.ReadBytes(dst, 4, &in), 2) << "ReadBytes answers what the buffer gave";
  EXPECT_EQ(in.calls, 2);
}

// Takes bytes until `room` have come, then no more.
class FullSink : public std::streambuf {
 public:
  explicit FullSink(size_t room) : room_(room) {}
  std::string got;
  int calls = 0;

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    ++calls;
    // The subtraction cannot wrap, since got never grows beyond room_. A write that does not fit
    // is taken in part: with room for 3, a write of 4 stores 3 and answers 3.
    const size_t take = std::min(static_cast<size_t>(n), room_ - got.size());
    got.append(s, take);
    return static_cast<std::streamsize>(take);
  }

 private:
  size_t room_;
};

TEST(ZunrpcSerializer, WriteIntoAFullSinkFails) {
  zunrpcSerializer s;
  for (const Case& c : encodings()) {
    SCOPED_TRACE(c.label);
    // One byte short of the need, which is no room at all for a one-byte value. For "abc" the
    // two-byte count fits and the body fails, so an error in the later piece must be reported too.
    FullSink tight(c.wire.size() - 1);
    EXPECT_EQ(c.codec.write(s, &tight), IORC_WRITE_FAILED);
    EXPECT_GE(tight.calls, 1);

    FullSink exact(c.wire.size());
    EXPECT_EQ(c.codec.write(s, &exact), IORC_OK);
    EXPECT_EQ(hexOf(exact.got), hexOf(c.wire));
  }
}

// Raw bytes carry no count: the output is the input itself, zero byte included, and a write of
// length 0 succeeds and adds nothing.
TEST(ZunrpcSerializer, RawBytes) {
  zunrpcSerializer s;
  const std::string bytes("\x01\x00\xFF\x7F", 4);

  std::stringbuf out;
  EXPECT_EQ(s.WriteBytes(bytes.data(), 4, &out), IORC_OK);
  EXPECT_EQ(s.WriteBytes(bytes.data(), 0, &out), IORC_OK);
  EXPECT_EQ(hexOf(out.str()), hexOf(bytes));
  FullSink full(3);
  EXPECT_EQ(s.WriteBytes(bytes.data(), 4, &full), IORC_WRITE_FAILED);

  struct {
    const char* label;
    int64_t ask;
    int64_t got;
  } cases[] = {{"fewer than there are", 3, 3}, {"all there are", 4, 4}, {"more than there are", 10, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::stringbuf in(bytes);
    char dst[16] = {};
    // Asking for more than there is gives a short count and no error code, so the caller has to
    // compare the answer with what it asked for.
    EXPECT_EQ(s.ReadBytes(dst, c.ask, &in), c.got);
    EXPECT_EQ(hexOf(std::string(dst, static_cast<size_t>(c.got))), hexOf(bytes.substr(0, c.got)));
  }
}

TEST(ZunrpcSerializer, SwapInt64ReversesBytesAndIsItsOwnInverse) {
  struct {
    uint64_t in;
    uint64_t out;
  } cases[] = {
      {0x0102030405060708u, 0x0807060504030201u},
      {0xFF00000000000000u, 0x00000000000000FFu},
      {0, 0},
      {0x1122334455667788u, 0x8877665544332211u},
  };
  for (const auto& c : cases) {
    // The label shows the bytes as they lie in memory, low byte first, so 0x0102030405060708 is
    // traced as its bytes reversed.
    SCOPED_TRACE(hexOf(std::string(reinterpret_cast<const char*>(&c.in), 8)));
    EXPECT_EQ(zunrpcSerializer::SwapInt64(c.in), c.out);
    EXPECT_EQ(zunrpcSerializer::SwapInt64(zunrpcSerializer::SwapInt64(c.in)), c.in);
  }
}

// ---- UTF-16 units as modified UTF-8 ----

// ASCII with one other unit put in at every place, in texts of every length
// up to a few blocks, into exactly the room the bytes need and into one byte
// less: a block step that took a unit it should not, or wrote past the
// room, shows here.
TEST(EncodeUnits, EveryUnitAtEveryPlaceInExactlyItsRoom) {
  // Units on both sides of each change in encoded size: in modified UTF-8, 0x01 to 0x7f take one
  // byte, 0 and 0x80 to 0x7ff take two, and 0x800 up take three. 0xd83d is half of a surrogate
  // pair, here without its partner, and is encoded by itself in three bytes.
  const unsigned others[] = {0, 0x7f, 0x80, 0xff, 0x100, 0x7ff, 0x800, 0xd83d, 0xffff};
  // len counts only the ASCII units; with the inserted one a text has 1 to 41 units, and at == len
  // puts that one last.
  for (size_t len = 0; len <= 40; ++len) {
    for (size_t at = 0; at <= len; ++at) {
      for (unsigned other : others) {
        std::vector<uint16_t> units(len, 'a');
        units.insert(units.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint16_t>(other));
        const std::string want = zuntest::modifiedUtf8(units);
        SCOPED_TRACE("length " + std::to_string(units.size()) + ", unit " + std::to_string(other) + " at " +
                     std::to_string(at));
        EXPECT_EQ(zunrpcEncodedLength(units.data(), units.size()), want.size());
        // Sixteen guard bytes follow the room the encoder is told of, so a block store running
        // over the end changes a '#' without leaving the string.
        std::string out(want.size() + 16, '#');
        EXPECT_EQ(zunrpcEncodeUnits(units.data(), units.size(), out.data(), want.size()), want.size());
        EXPECT_EQ(hexOf(out.substr(0, want.size())), hexOf(want));
        EXPECT_EQ(out.substr(want.size()), std::string(16, '#')) << "written past the room";
        if (!want.empty()) {
          std::string shorter(want.size() + 16, '#');
          EXPECT_EQ(zunrpcEncodeUnits(units.data(), units.size(), shorter.data(), want.size() - 1), kUnitsDoNotFit);
          // Seventeen bytes must be intact: the one withheld and the sixteen guards. What lies
          // before them is not checked, so a refused call may have written part of the text there.
          EXPECT_EQ(shorter.substr(want.size() - 1), std::string(17, '#')) << "written past the room";
        }
      }
    }
  }
}

}  // namespace
