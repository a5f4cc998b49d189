/*
 * Reads and writes values as text through whatever std::streambuf the caller passes. Apart from
 * raw bytes, a writer formats its value and hands it to Put, where a short write is a failure;
 * nothing is put between values, so callers separate numbers themselves. Number readers and
 * ReadString skip leading blanks, then peek at each character before taking it. A reader that
 * answers IORC_READ_FAILED leaves the caller's variable unchanged, but characters already taken
 * are not put back.
 */
#include "gvtmemstream.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

// Numbers as decimal text. Only ReadReal has a user in this system; the rest
// keep the interface whole with the obvious text forms.
class AsciiSerializer final : public gvtIOSerializer {
 public:
  AsciiSerializer() : gvtIOSerializer(0) {}
  ~AsciiSerializer() override = default;

  int64_t ReadBytes(char* dst, int64_t count, std::streambuf* sb) override { return sb->sgetn(dst, count); }
  gvtIORC WriteBytes(const char* src, int64_t count, std::streambuf* sb) override {
    return sb->sputn(src, count) == count ? IORC_OK : IORC_WRITE_FAILED;
  }
  gvtIORC ReadChar(char& v, std::streambuf* sb) override {
    // sbumpc answers a byte as 0..255, so 0xFF is not mistaken for the end of input. Blanks count
    // as characters here and are not skipped.
    int c = sb->sbumpc();
    if (c == std::char_traits<char>::eof()) return IORC_READ_FAILED;
    v = static_cast<char>(c);
    return IORC_OK;
  }
  gvtIORC WriteChar(char v, std::streambuf* sb) override { return Put(std::string(1, v), sb); }
  int CharSize() override { return 1; }
  gvtIORC ReadSignedChar(signed char& v, std::streambuf* sb) override { return ReadInteger(v, sb); }
  gvtIORC WriteSignedChar(signed char v, std::streambuf* sb) override { return Put(std::to_string(v), sb); }
  // Room for the longest text, "-128". The other integer sizes follow suit: "-32768" takes 6,
  // "-2147483648" takes 11 and "-9223372036854775808" takes 20.
  int SignedCharSize() override { return 4; }
  gvtIORC ReadShort(short& v, std::streambuf* sb) override { return ReadInteger(v, sb); }
  gvtIORC WriteShort(short v, std::streambuf* sb) override { return Put(std::to_string(v), sb); }
  int ShortSize() override { return 6; }
  gvtIORC ReadInt(int& v, std::streambuf* sb) override { return ReadInteger(v, sb); }
  gvtIORC WriteInt(int v, std::streambuf* sb) override { return Put(std::to_string(v), sb); }
  int IntSize() override { return 11; }
  gvtIORC ReadLong(int64_t& v, std::streambuf* sb) override { return ReadInteger(v, sb); }
  gvtIORC WriteLong(int64_t v, std::streambuf* sb) override { return Put(std::to_string(v), sb); }
  int LongSize() override { return 20; }
  gvtIORC ReadReal(double& v, std::streambuf* sb) override;
  gvtIORC WriteReal(double v, std::streambuf* sb) override {
    char text[32];
    // 17 significant digits are enough to read the same double back. The longest text, such as
    // -1.7976931348623157e+308, has 24 characters, so it fits with its terminator.
    std::snprintf(text, sizeof text, "%.17g", v);
    return Put(text, sb);
  }
  int RealSize() override { return 24; }
  gvtIORC ReadString(gvtZString& v, std::streambuf* sb) override {
    std::string word;
    SkipBlanks(sb);
    for (int c = sb->sgetc(); c != std::char_traits<char>::eof() && !std::isspace(c); c = sb->snextc()) {
      word.push_back(static_cast<char>(c));
    }
    if (word.empty()) return IORC_READ_FAILED;
    v = word.c_str();
    return IORC_OK;
  }
  gvtIORC WriteString(const char* text, std::streambuf* sb) override { return Put(text, sb); }
  int64_t StringSize(const char* text) override { return static_cast<int64_t>(std::strlen(text)); }

 private:
  static gvtIORC Put(const std::string& text, std::streambuf* sb) {
    auto n = static_cast<std::streamsize>(text.size());
    return sb->sputn(text.data(), n) == n ? IORC_OK : IORC_WRITE_FAILED;
  }
  static void SkipBlanks(std::streambuf* sb) {
    for (int c = sb->sgetc(); c != std::char_traits<char>::eof() && std::isspace(c); c = sb->snextc()) {
    }
  }
  // Takes the longest prefix made of the characters in `allowed`.
  static std::string TakeSpan(std::streambuf* sb, const char* allowed) {
    std::string s;
    // strchr also finds the terminator of `allowed`, so a zero byte in the input needs its own
    // test to end the span.
    for (int c = sb->sgetc(); c != std::char_traits<char>::eof() && std::strchr(allowed, c) && c != 0;
         c = sb->snextc()) {
      s.push_back(static_cast<char>(c));
    }
    return s;
  }
  template <class T>
  static gvtIORC ReadInteger(T& v, std::streambuf* sb) {
    SkipBlanks(sb);
    std::string text = TakeSpan(sb, "+-0123456789");
    if (text.empty()) return IORC_READ_FAILED;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old value would fail
    // a good number.
    errno = 0;
    long long n = std::strtoll(text.c_str(), &end, 10);
    // The span may hold signs anywhere: "5-3" is taken whole, strtoll stops at the "-", and *end
    // rejects it. The limits catch what fits long long but not T, such as 200 for a signed char.
    if (*end != '\0' || errno != 0 || n < static_cast<long long>(std::numeric_limits<T>::min()) ||
        n > static_cast<long long>(std::numeric_limits<T>::max())) {
      return IORC_READ_FAILED;
    }
    v = static_cast<T>(n);
    return IORC_OK;
  }
};

gvtIORC AsciiSerializer::ReadReal(double& v, std::streambuf* sb) {
  SkipBlanks(sb);
  // Accept [sign] digits [. digits] [e [sign] digits], with at least one digit
  // in the mantissa, peeking one character at a time.
  std::string text;
  auto peek = [&] { return sb->sgetc(); };
  auto take = [&] {
    text.push_back(static_cast<char>(sb->sgetc()));
    sb->sbumpc();
  };
  auto isDigit = [](int c) { return c >= '0' && c <= '9'; };
  if (peek() == '+' || peek() == '-') take();
  int digits = 0;
  while (isDigit(peek())) {
    take();
    ++digits;
  }
  if (peek() == '.') {
    take();
    while (isDigit(peek())) {
      take();
      ++digits;
    }
  }
  // Digits on either side of the point count, so ".5" and "5." pass while "." and "-" fail.
  if (digits == 0) return IORC_READ_FAILED;
  if (peek() == 'e' || peek() == 'E') {
    // Only an exponent with digits belongs to the number; a bare "e" ends it.
    std::string exponent(1, static_cast<char>(peek()));
    // Only one character can be peeked, so the "e" must be taken to see what follows. From "2e+x"
    // the result is 2, with "x" left unread.
    sb->sbumpc();
    if (peek() == '+' || peek() == '-') {
      exponent.push_back(static_cast<char>(peek()));
      sb->sbumpc();
    }
    if (isDigit(peek())) {
      text += exponent;
      while (isDigit(peek())) take();
    }
  }
  v = std::strtod(text.c_str(), nullptr);
  return IORC_OK;
}

}  // namespace

gvtIOSerializer* gvtGetAsciiSerializer() {
  // Built on the first call and shared by all callers, who must not delete it.
  static AsciiSerializer serializer;
  return &serializer;
}
