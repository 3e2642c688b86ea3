#pragma once

// Byte-to-text encodings: Base64 (standard alphabet with padding, URL-safe
// alphabet without) and lower-case hex.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ombrel::core {

enum class Base64Mode {
  // Exactly the canonical form: the alphabet's padding rule, and the unused
  // low bits of the last character zero. Anything that decodes is then the
  // one encoding of its bytes, which matters wherever encoded text is
  // compared or signed.
  kStrict,
  // Also accepts non-zero unused bits, and padding made optional (standard)
  // or allowed when correct (URL-safe).
  kLenient,
};

// Standard alphabet (+/), padded with '='.
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text, Base64Mode mode = Base64Mode::kStrict);

// URL-safe alphabet (-_), no padding.
std::string base64url_encode(std::string_view bytes);
Result<std::string> base64url_decode(std::string_view text, Base64Mode mode = Base64Mode::kStrict);

// Lower-case hex; decoding accepts either case.
std::string hex_encode(std::string_view bytes);
// The value of one hex digit of either case; -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
Result<std::string> hex_decode(std::string_view text);

}  // namespace ombrel::core
