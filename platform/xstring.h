#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>

// An owned text of bytes, with a nil value distinct from every text, the empty
// text included. Nil is made by constructing from the reserved pointer
// xstring::kNil (the value 1) and recognised by operator== with that pointer.
// The text view of nil is the empty text.
class xstring {
 public:
  static inline const char* const kNil = reinterpret_cast<const char*>(1);

  xstring() = default;  // the empty text, not nil
  // Copies the zero-terminated text; kNil gives nil, a null pointer the empty text.
  xstring(const char* text);  // NOLINT: implicit on purpose, like std::string
  // Copies n bytes.
  xstring(const char* bytes, size_t n) : text_(bytes, n) {}
  // The two zero-terminated texts joined.
  xstring(const char* first, const char* second);
  explicit xstring(std::string text) : text_(std::move(text)) {}

  xstring(const xstring&) = default;
  xstring(xstring&&) noexcept = default;
  xstring& operator=(const xstring&) = default;
  xstring& operator=(xstring&&) noexcept = default;

  static xstring Nil() { return xstring(kNil); }
  bool IsNil() const { return nil_; }

  // The text view: zero-terminated, valid while this string lives unchanged.
  const char* CastToCString() const { return text_.c_str(); }
  size_t Length() const { return text_.size(); }
  // Bytes of the text view, the terminating zero included.
  size_t GetMBSize() const { return text_.size() + 1; }

  // With kNil: true only for nil. With any other pointer: true for a non-nil
  // string holding that text.
  bool operator==(const char* text) const;
  bool operator!=(const char* text) const { return !(*this == text); }
  bool operator==(const xstring& other) const { return nil_ == other.nil_ && text_ == other.text_; }
  bool operator!=(const xstring& other) const { return !(*this == other); }

 private:
  std::string text_;
  bool nil_ = false;
};

// Writes the text view (nothing for nil).
std::ostream& operator<<(std::ostream& os, const xstring& s);
