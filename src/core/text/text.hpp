#pragma once

// UTF-8 and Unicode text helpers shared by every area: validation, lossy
// decoding, White_Space trimming, scalar-value counting and truncation, ASCII
// case folding and control-character tests.
//
// Text is carried as UTF-8 bytes in std::string / std::string_view. Functions
// that walk code points accept invalid input too and treat it the way the
// lossy decoder does: every maximal ill-formed subpart is one unit (one
// U+FFFD after decoding), so counting, truncating and decoding always agree.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::core {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// One step of decoding: the scalar value at a position and how many bytes it
// took. An invalid step covers one maximal ill-formed subpart (at least one
// byte) and has `scalar == kReplacementChar`.
struct Utf8Step {
  char32_t scalar = 0;
  std::uint8_t length = 0;
  bool valid = false;
};

// Decodes the code point starting at `pos` (which must be < text.size()).
Utf8Step utf8_decode_at(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of a scalar value; surrogates and values above
// U+10FFFF are written as U+FFFD.
void utf8_append(std::string& out, char32_t scalar);

bool is_valid_utf8(std::string_view text);

// Length of the longest prefix that is valid UTF-8.
std::size_t utf8_valid_prefix_length(std::string_view text);

// Replaces every maximal ill-formed subpart with U+FFFD (the practice of the
// Unicode standard, identical to WHATWG's decoder). Valid input is returned
// unchanged.
std::string utf8_lossy(std::string_view bytes);

// Unicode White_Space property (PropList.txt). U+FEFF is not White_Space.
bool is_white_space(char32_t c);

// The byte offset of the first White_Space code point at or after `from`
// (which must start a code point), or text.size() when there is none.
std::size_t find_white_space(std::string_view text, std::size_t from = 0);

// Every run of White_Space becomes one space; leading and trailing runs are
// dropped.
std::string collapse_white_space(std::string_view text);

// Trimming removes White_Space code points; ill-formed bytes are never
// White_Space, so they stop the trim.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Number of Unicode scalar values (ill-formed subparts count one each).
std::size_t count_scalars(std::string_view text);

// The longest prefix holding at most `max_scalars` scalar values.
std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars);

// The longest prefix of at most `max_bytes` bytes that does not end inside a
// code point.
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes);

// True when `pos` is 0, text.size(), or the start of a code point (or of an
// ill-formed subpart) when walking from the beginning. Only the few bytes
// before `pos` are looked at.
bool is_char_boundary(std::string_view text, std::size_t pos);

inline constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}
std::string ascii_lower(std::string_view text);
void ascii_lower_in_place(std::string& text);
bool ascii_iequals(std::string_view a, std::string_view b);

// U+0000..U+001F and U+007F.
inline constexpr bool is_ascii_control(char32_t c) { return c < 0x20 || c == 0x7F; }
// General category Cc: U+0000..U+001F and U+007F..U+009F.
inline constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// True when the text holds any Cc code point (ill-formed bytes are not Cc).
bool contains_control(std::string_view text);

// The items joined with single spaces, as a command line is shown in messages.
std::string join_with_spaces(const std::vector<std::string>& items);

}  // namespace ombrel::core
