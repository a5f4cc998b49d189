#include "gvtsocketstream.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "likewire.h"
#include "rawpeer.h"
#include "sysfaults.h"
#include "wirebytes.h"
#include "zunrpcserializer.h"

namespace {

using zuntest::be;
using zuntest::Bytes;
using zuntest::concat;
using zuntest::pattern;
using Clock = std::chrono::steady_clock;

// Polls `cond` for up to two seconds; answers whether it came true.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

gvtIORC Try(gvtSocketStream& s, gvtZString& v) { return s.TryRead(v, 0); }
template <class T>
gvtIORC Try(gvtSocketStream& s, T& v) {
  return s.TryRead(v);
}

std::string Text(const gvtZString& s) { return s.c_str(); }
template <class T>
T Text(T v) {
  return v;
}

// The stream on one end of a loopback connection, speaking the wire encoding;
// peer_ is the raw other end.
class SocketStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zuntest::RawPair pair = zuntest::connectedPair();
    fd_ = pair.a.fd();
    stream_.Attach(pair.a.take());
    stream_.Use(&serializer_);
    peer_ = std::move(pair.b);
  }

  // Sends `wire` cut at the offsets in `cuts`, checking after each piece has
  // arrived that a T is not yet whole, then the rest, checking that it is
  // whole and that asking consumed nothing. Answers the value then read.
  template <class T>
  T ArriveInPieces(const Bytes& wire, const std::vector<size_t>& cuts) {
    T v{};
    size_t sent = 0;
    for (size_t cut : cuts) {
      peer_.send(Bytes(wire.begin() + sent, wire.begin() + cut));
      sent = cut;
      bool wholeTooEarly = false;
      EXPECT_TRUE(Eventually([&] {
        if (Try(stream_, v) != IORC_NOT_READY) wholeTooEarly = true;
        return stream_.Buffered() == sent;
      })) << "buffered "
          << stream_.Buffered() << " of " << sent;
      EXPECT_FALSE(wholeTooEarly) << "after " << sent << " of " << wire.size() << " bytes";
    }
    peer_.send(Bytes(wire.begin() + sent, wire.end()));
    EXPECT_TRUE(Eventually([&] { return Try(stream_, v) == IORC_OK; }));
    EXPECT_EQ(Try(stream_, v), IORC_OK);
    // Read blocks for missing bytes: only read what is known to be there.
    if (stream_.Buffered() != wire.size()) {
      ADD_FAILURE() << "buffered " << stream_.Buffered() << " of " << wire.size();
      return v;
    }
    EXPECT_EQ(stream_.Read(v), IORC_OK);
    EXPECT_EQ(stream_.Buffered(), 0u);
    return v;
  }

  // Bytes the kernel holds for the stream, not yet taken.
  int KernelHolds() const {
    int n = -1;
    return ::ioctl(fd_, FIONREAD, &n) == 0 ? n : -1;
  }

  zunrpcSerializer serializer_;
  int fd_ = -1;  // owned by stream_
  gvtSocketStream stream_;
  zuntest::RawPeer peer_;
};

TEST_F(SocketStreamTest, TryReadAnswersWholeOnlyWhenEveryByteIsThere) {
  {
    SCOPED_TRACE("char");
    EXPECT_EQ(ArriveInPieces<char>({'x'}, {0}), 'x');
  }
  {
    SCOPED_TRACE("signed char");
    EXPECT_EQ(ArriveInPieces<signed char>({0xfb}, {0}), -5);
  }
  {
    SCOPED_TRACE("short");
    EXPECT_EQ(ArriveInPieces<short>({0xff, 0xfe}, {0, 1}), -2);
  }
  {
    SCOPED_TRACE("int");
    EXPECT_EQ(ArriveInPieces<int>({1, 2, 3, 4}, {0, 2, 3}), 0x01020304);
  }
  {
    SCOPED_TRACE("int64_t");
    EXPECT_EQ(ArriveInPieces<int64_t>({1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 7}), int64_t{0x0102030405060708});
  }
  {
    SCOPED_TRACE("double");
    const double d = -2.5e-3;
    Bytes wire(8);
    std::memcpy(wire.data(), &d, 8);
    EXPECT_EQ(ArriveInPieces<double>(wire, {0, 4, 7}), d);
  }
  {
    SCOPED_TRACE("empty string");
    EXPECT_EQ(Text(ArriveInPieces<gvtZString>({0, 0}, {0, 1})), "");
  }
  {
    SCOPED_TRACE("short string");
    EXPECT_EQ(Text(ArriveInPieces<gvtZString>({0, 2, 'h', 'i'}, {0, 1, 2, 3})), "hi");
  }
  {
    SCOPED_TRACE("65535-byte string");
    const Bytes body = pattern(65535);
    const std::string got = Text(ArriveInPieces<gvtZString>(concat({be(65535, 2), body}), {1, 2, 30000, 65536}));
    EXPECT_EQ(got, std::string(body.begin(), body.end()));
  }
}

// The wire encoding but for a string's count, which goes least significant
// byte first: a stream that knew the count's layout itself, instead of
// learning it from its serializer, would wait for the wrong number of bytes.
class LowFirstCounts final : public zuntest::LikeWire {
 public:
  gvtIORC ReadShort(short& v, std::streambuf* sb) override {
    unsigned char b[2];
    if (sb->sgetn(reinterpret_cast<char*>(b), 2) != 2) return IORC_READ_FAILED;
    v = static_cast<short>(b[1] << 8 | b[0]);
    return IORC_OK;
  }
  gvtIORC WriteShort(short, std::streambuf*) override { return IORC_WRITE_FAILED; }
  gvtIORC ReadString(gvtZString& v, std::streambuf* sb) override {
    short count;
    if (ReadShort(count, sb) != IORC_OK) return IORC_READ_FAILED;
    std::string body(static_cast<uint16_t>(count), '\0');
    if (sb->sgetn(body.data(), static_cast<std::streamsize>(body.size())) !=
        static_cast<std::streamsize>(body.size())) {
      return IORC_READ_FAILED;
    }
    v.assign(std::move(body));
    return IORC_OK;
  }
  gvtIORC WriteString(const char*, std::streambuf*) override { return IORC_WRITE_FAILED; }
  int64_t StringSize(const char* text) override { return static_cast<int64_t>(std::strlen(text)) + 2; }
};

TEST_F(SocketStreamTest, TryReadLearnsAStringsCountFromTheSerializer) {
  LowFirstCounts lowFirst;
  stream_.Use(&lowFirst);
  // Two bytes counted low byte first; read high byte first, the count would
  // be 512 and the string never whole.
  EXPECT_EQ(Text(ArriveInPieces<gvtZString>({2, 0, 'h', 'i'}, {0, 1, 2, 3})), "hi");
  const Bytes body = pattern(300);
  const Bytes wire = concat({{300 & 0xff, 300 >> 8}, body});
  EXPECT_EQ(Text(ArriveInPieces<gvtZString>(wire, {1, 2, 299})), std::string(body.begin(), body.end()));
}

TEST_F(SocketStreamTest, TryReadTakesWhatTheKernelHolds) {
  // A value already complete in the kernel is whole at the first TryRead,
  // even a string larger than the input buffer starts out.
  int i = 0;
  peer_.send(Bytes{1, 2, 3, 4});
  ASSERT_TRUE(Eventually([&] { return KernelHolds() == 4; }));
  EXPECT_EQ(stream_.TryRead(i), IORC_OK);
  ASSERT_EQ(stream_.Buffered(), 4u);
  ASSERT_EQ(stream_.Read(i), IORC_OK);
  EXPECT_EQ(i, 0x01020304);

  const size_t n = 3 * gvtSocketBuf::kInInitialCapacity;
  const Bytes body = pattern(n);
  peer_.send(concat({be(n, 2), body}));
  ASSERT_TRUE(Eventually([&] { return KernelHolds() == static_cast<int>(n + 2); }));
  gvtZString s;
  EXPECT_EQ(stream_.TryRead(s, 0), IORC_OK);
  ASSERT_EQ(stream_.Buffered(), n + 2);
  ASSERT_EQ(stream_.Read(s), IORC_OK);
  EXPECT_EQ(Text(s), std::string(body.begin(), body.end()));
}

TEST_F(SocketStreamTest, WaitReturnsWhenThePendingValueCompletes) {
  for (gvtTimeval timeout : {gvtTimeval::Millis(5000), gvtTimeval::Infinite()}) {
    SCOPED_TRACE(timeout.IsInfinite() ? "infinite" : "5 s");
    int v = 0;
    peer_.send(Bytes{1, 2});
    ASSERT_TRUE(Eventually([&] { return Try(stream_, v) == IORC_NOT_READY && stream_.Buffered() == 2; }));
    std::atomic<bool> returned{false};
    std::thread sender([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      peer_.send(Bytes{3, 4});
      // Should Wait miss the bytes, ending input keeps an unlimited wait from hanging.
      for (int i = 0; i < 5000 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!returned) peer_.shutdownWrite();
    });
    EXPECT_TRUE(stream_.Wait(timeout));
    returned = true;
    sender.join();
    EXPECT_FALSE(stream_.AtEnd());
    ASSERT_EQ(stream_.Buffered(), 4u);
    ASSERT_EQ(stream_.Read(v), IORC_OK);
    EXPECT_EQ(v, 0x01020304);
  }
}

TEST_F(SocketStreamTest, WaitTimesOutWhenNothingComes) {
  // Nothing pending: Wait is for one byte.
  auto start = Clock::now();
  EXPECT_FALSE(stream_.Wait(gvtTimeval::Millis(50)));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_FALSE(stream_.AtEnd());

  // Half an int pending.
  int v = 0;
  peer_.send(Bytes{1, 2});
  ASSERT_TRUE(Eventually([&] { return Try(stream_, v) == IORC_NOT_READY && stream_.Buffered() == 2; }));
  start = Clock::now();
  EXPECT_FALSE(stream_.Wait(gvtTimeval::Millis(50)));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_FALSE(stream_.AtEnd());
  EXPECT_EQ(stream_.Buffered(), 2u);

  // A zero wait is a look, not a block.
  EXPECT_FALSE(stream_.Wait(gvtTimeval()));
  peer_.send(Bytes{3, 4});
  EXPECT_TRUE(stream_.Wait(gvtTimeval::Millis(5000)));
  ASSERT_EQ(stream_.Buffered(), 4u);
  ASSERT_EQ(stream_.Read(v), IORC_OK);
  EXPECT_EQ(v, 0x01020304);
}

// With a spin, a wait reads without blocking, again and again, then sleeps
// in poll for the rest of its time; the value that comes during either is
// taken whole. Without one it reads once or twice.
TEST_F(SocketStreamTest, ASpinReadsWithoutBlockingThenTheWaitSleeps) {
  const struct {
    const char* label;
    gvtTimeval spin;
    bool spins;
  } cases[] = {
      {"off", gvtTimeval(), false},
      {"100 ms, then sleeping", gvtTimeval::Millis(100), true},
      {"the whole wait", gvtTimeval::Infinite(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stream_.SetSpin(c.spin);
    int v = 0;
    ASSERT_EQ(stream_.TryRead(v), IORC_NOT_READY);
    int recvs = 0;
    {
      zuntest::SysFaults counting;
      EXPECT_FALSE(stream_.Wait(gvtTimeval::Millis(200)));
      recvs = counting.calls(zuntest::Sys::Recv);
    }
    if (c.spins) {
      EXPECT_GT(recvs, 10);
    } else {
      EXPECT_LE(recvs, 2);
    }
    EXPECT_FALSE(stream_.AtEnd());
    // Half of the value now, the rest during the wait.
    peer_.send(Bytes{0, 0});
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      peer_.send(Bytes{0, 7});
    });
    EXPECT_EQ(stream_.TryRead(v), IORC_NOT_READY);
    EXPECT_TRUE(stream_.Wait(gvtTimeval::Millis(5000)));
    late.join();
    ASSERT_EQ(stream_.Read(v), IORC_OK);
    EXPECT_EQ(v, 7);
  }
}

// A spin without end, in a wait without end, ends when the socket is shut
// down from another thread.
TEST_F(SocketStreamTest, AShutdownEndsASpinningWait) {
  stream_.SetSpin(gvtTimeval::Infinite());
  int v = 0;
  ASSERT_EQ(stream_.TryRead(v), IORC_NOT_READY);
  std::thread waking([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stream_.ShutdownSocket();
  });
  EXPECT_FALSE(stream_.Wait(gvtTimeval::Infinite()));
  waking.join();
  EXPECT_TRUE(stream_.AtEnd());
}

TEST_F(SocketStreamTest, WaitFailsAtOnceWhenInputEndsBeforeTheValue) {
  struct Case {
    const char* label;
    bool reset;
    int error;
  } cases[] = {{"peer closed", false, 0}, {"peer reset", true, ECONNRESET}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();  // a fresh connection per case
    int v = 7;
    peer_.send(Bytes{1, 2});
    ASSERT_TRUE(Eventually([&] { return Try(stream_, v) == IORC_NOT_READY && stream_.Buffered() == 2; }));
    peer_.close(c.reset);
    const auto start = Clock::now();
    EXPECT_FALSE(stream_.Wait(gvtTimeval::Millis(20000)));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << "waited for the timeout, not for the end";
    EXPECT_TRUE(stream_.AtEnd());
    EXPECT_EQ(stream_.LastError(), c.error);
    EXPECT_EQ(stream_.Buffered(), 2u);
    EXPECT_FALSE(stream_.Wait(gvtTimeval::Infinite()));
    EXPECT_EQ(stream_.Read(v), IORC_READ_FAILED);
    EXPECT_EQ(v, 7);
  }
}

TEST_F(SocketStreamTest, NothingGoesOutBeforeFlush) {
  stream_ << 0x01020304 << "hi" << 'z';
  EXPECT_FALSE(stream_.Failed());
  EXPECT_EQ(zuntest::hex(peer_.recvAll(100)), "");
  EXPECT_TRUE(stream_.Flush());
  EXPECT_EQ(zuntest::hex(peer_.recv(9)), "01 02 03 04 00 02 68 69 7a");
  EXPECT_EQ(zuntest::hex(peer_.recvAll(50)), "");
}

TEST_F(SocketStreamTest, LargeWritesArriveIntactAndInOrder) {
  // The 4 + 2 bytes ahead of each body sit in the 8 KiB buffer: 8186 fills it
  // exactly, 8187 overflows it by one, 8192 and up bypass it.
  for (size_t n : {size_t{8186}, size_t{8187}, size_t{8192}, size_t{20000}, size_t{65535}}) {
    SCOPED_TRACE(n);
    const Bytes body = pattern(n);
    const std::string text(body.begin(), body.end());
    const Bytes want = concat({{0, 0, 0, 42}, be(n, 2), body, {'!'}});
    Bytes got;
    std::thread reader([&] { got = peer_.recv(want.size(), 10000); });
    EXPECT_EQ(stream_.Write(42), IORC_OK);
    EXPECT_EQ(stream_.Write(text.c_str()), IORC_OK);
    EXPECT_EQ(stream_.Write('!'), IORC_OK);
    EXPECT_TRUE(stream_.Flush());
    reader.join();
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
}

TEST_F(SocketStreamTest, FlushToAResetPeerFailsForGood) {
  peer_.close(true);
  char c;
  ASSERT_TRUE(Eventually([&] {
    Try(stream_, c);
    return stream_.AtEnd();
  }));
  // The send below would raise SIGPIPE without MSG_NOSIGNAL and end the test run.
  stream_ << 1;
  EXPECT_FALSE(stream_.Flush());
  EXPECT_TRUE(stream_.WriteFailed());
  EXPECT_NE(stream_.LastError(), 0);
  EXPECT_FALSE(stream_.Flush());
  stream_ << 2;
  EXPECT_FALSE(stream_.Flush());
  EXPECT_TRUE(stream_.WriteFailed());
}

TEST_F(SocketStreamTest, WithoutSerializerTypedOperationsFail) {
  stream_.Use(nullptr);
  peer_.send(Bytes{0, 2, 'h', 'i', 1, 2, 3, 4});
  char c;
  int i = 5;
  gvtZString s;
  const std::vector<std::pair<const char*, std::function<gvtIORC()>>> reads = {
      {"TryRead char", [&] { return stream_.TryRead(c); }},      {"TryRead int", [&] { return stream_.TryRead(i); }},
      {"TryRead string", [&] { return stream_.TryRead(s, 0); }}, {"Read int", [&] { return stream_.Read(i); }},
      {"Read string", [&] { return stream_.Read(s); }},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.first);
    EXPECT_EQ(r.second(), IORC_READ_FAILED);
  }
  EXPECT_EQ(i, 5);
  EXPECT_EQ(stream_.Write(1), IORC_WRITE_FAILED);
  EXPECT_EQ(stream_.Write("hi"), IORC_WRITE_FAILED);
  stream_ >> i;
  EXPECT_TRUE(stream_.Failed());
  stream_.ClearState();
  stream_ << 1;
  EXPECT_TRUE(stream_.Failed());
  stream_.Flush();
  EXPECT_EQ(zuntest::hex(peer_.recvAll(100)), "");
}

TEST_F(SocketStreamTest, CloseDropsTheConnectionAndUnflushedOutput) {
  stream_ << 0x01020304;
  EXPECT_EQ(stream_.Close(), IORC_OK);
  EXPECT_FALSE(stream_.IsOpen());
  EXPECT_TRUE(stream_.AtEnd());
  EXPECT_EQ(stream_.Buffered(), 0u);
  EXPECT_FALSE(stream_.Flush());

  // The peer sees the end, with none of the unflushed bytes before it.
  pollfd p{peer_.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char b;
  EXPECT_EQ(::recv(peer_.fd(), &b, 1, 0), 0);
}

}  // namespace
