#pragma once

#include <cstddef>
#include <cstring>
#include <string>

// An owned zero-terminated text; empty when new.
class gvtZString {
 public:
  gvtZString() = default;
  explicit gvtZString(const char* text) { *this = text; }

  // Copies the text up to its first zero byte; null gives the empty text.
  gvtZString& operator=(const char* text) {
    if (text) {
      text_.assign(text);
    } else {
      text_.clear();
    }
    return *this;
  }
  void assign(const char* bytes, size_t n) { text_.assign(bytes, n); }
  void assign(std::string&& text) { text_ = std::move(text); }
  // Hands the text over, leaving this empty.
  std::string release() { return std::move(text_); }
  void swap(gvtZString& other) noexcept { text_.swap(other.text_); }

  const char* c_str() const { return text_.c_str(); }
  // The text, writable; data()[size()] is its terminating zero.
  char* data() { return text_.data(); }
  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

 private:
  std::string text_;
};

using gvtString = gvtZString;
