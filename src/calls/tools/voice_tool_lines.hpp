#pragma once

// The voice tool socket's reading of request lines: bytes read into a fixed
// buffer, handed out up to each newline, a line longer than the request
// limit refused before it is copied whole.

#include <array>
#include <cstddef>
#include <span>
#include <string>

namespace ombrel::calls {

inline constexpr std::size_t kVoiceToolReadBuffer = 8192;

class VoiceToolLineReader {
 public:
  // Moves the buffered bytes up to the first newline (included) onto the
  // end of `line`; false when the line would go beyond the request limit.
  bool take(std::string& line);
  // Nothing buffered: the next bytes go to space(), then filled(n).
  bool empty() const { return begin_ == end_; }
  std::span<char> space() { return buffer_; }
  void filled(std::size_t n) {
    begin_ = 0;
    end_ = n;
  }

 private:
  std::array<char, kVoiceToolReadBuffer> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace ombrel::calls
