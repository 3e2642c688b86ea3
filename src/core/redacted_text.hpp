#pragma once

// Text that may leave the process in a stream: SSE event data and WebSocket
// text frames. The reply boundary only sees buffered JSON replies, so a
// stream's data is redacted where it is produced; this type makes that a
// rule the compiler checks. Run-time text becomes a RedactedText only
// through the redaction module (redaction/stream_text.hpp); a text written
// in the source as a literal, which holds no service data, is taken as it
// is through FixedText.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace ombrel::redaction {
struct RedactedTextMaker;
}

namespace ombrel::core {

// A string literal of the source. The constructor runs at compile time, so
// nothing but a literal (or another constant array) converts.
class FixedText {
 public:
  template <std::size_t N>
  consteval FixedText(const char (&literal)[N]) : text_(literal, N - 1) {}  // NOLINT: implicit by design
  constexpr std::string_view view() const { return text_; }

 private:
  std::string_view text_;
};

class RedactedText {
 public:
  RedactedText(FixedText fixed) : text_(fixed.view()) {}  // NOLINT: implicit by design
  const std::string& text() const { return text_; }
  std::string take() && { return std::move(text_); }

 private:
  friend struct redaction::RedactedTextMaker;
  explicit RedactedText(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace ombrel::core
