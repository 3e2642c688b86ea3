#include "core/text/text.hpp"

#include <cstring>

namespace ombrel::core {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// True when the 8 bytes at `p` are all ASCII. memcpy keeps it free of
// alignment and aliasing trouble; compilers turn it into one load.
inline bool eight_ascii(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return (word & kHighBits) == 0;
}

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Utf8Step utf8_decode_at(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1, true};

  // The range of the second byte is narrowed for E0/ED/F0/F4 so overlongs,
  // surrogates and values above U+10FFFF are caught at the earliest byte,
  // which is what makes the ill-formed subparts "maximal".
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  std::size_t need;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacementChar, 1, false};
  }

  const std::size_t avail = text.size() - pos;
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= avail) return {kReplacementChar, static_cast<std::uint8_t>(i), false};
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if (b < lo || b > hi) return {kReplacementChar, static_cast<std::uint8_t>(i), false};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, static_cast<std::uint8_t>(need + 1), true};
}

void utf8_append(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t utf8_valid_prefix_length(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n && eight_ascii(text.data() + i)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = utf8_decode_at(text, i);
    if (!step.valid) return i;
    i += step.length;
  }
  return n;
}

bool is_valid_utf8(std::string_view text) { return utf8_valid_prefix_length(text) == text.size(); }

std::string utf8_lossy(std::string_view bytes) {
  std::size_t i = utf8_valid_prefix_length(bytes);
  if (i == bytes.size()) return std::string(bytes);

  std::string out;
  out.reserve(bytes.size() + 8);
  out.append(bytes.data(), i);
  const std::size_t n = bytes.size();
  while (i < n) {
    // Copy the next valid run in one append.
    const std::size_t run = utf8_valid_prefix_length(bytes.substr(i));
    out.append(bytes.data() + i, run);
    i += run;
    if (i >= n) break;
    const Utf8Step step = utf8_decode_at(bytes, i);
    out.append("\xEF\xBF\xBD");
    i += step.length;
  }
  return out;
}

std::size_t find_white_space(std::string_view text, std::size_t from) {
  std::size_t pos = from;
  while (pos < text.size()) {
    const auto step = utf8_decode_at(text, pos);
    if (is_white_space(step.scalar)) return pos;
    pos += step.length;
  }
  return text.size();
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  bool gap = false;
  while (pos < text.size()) {
    const auto step = utf8_decode_at(text, pos);
    if (is_white_space(step.scalar)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      out.append(text.substr(pos, step.length));
    }
    pos += step.length;
  }
  return out;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_char_boundary(std::string_view text, std::size_t pos) {
  if (pos == 0 || pos >= text.size()) return pos <= text.size();
  if (!is_continuation(static_cast<unsigned char>(text[pos]))) return true;
  // A continuation byte is inside a code point only when the nearest
  // non-continuation byte within three bytes starts a step that covers it.
  for (std::size_t k = 1; k <= 3 && k <= pos; ++k) {
    if (!is_continuation(static_cast<unsigned char>(text[pos - k]))) {
      return utf8_decode_at(text, pos - k).length <= k;
    }
  }
  return true;
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (!is_white_space(b)) break;
      ++i;
      continue;
    }
    const Utf8Step step = utf8_decode_at(text, i);
    if (!step.valid || !is_white_space(step.scalar)) break;
    i += step.length;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const auto b = static_cast<unsigned char>(text[end - 1]);
    if (b < 0x80) {
      if (!is_white_space(b)) break;
      --end;
      continue;
    }
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && !is_char_boundary(text, start)) --start;
    const Utf8Step step = utf8_decode_at(text, start);
    if (!step.valid || start + step.length != end || !is_white_space(step.scalar)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::size_t count_scalars(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < n) {
    if (i + 8 <= n && eight_ascii(text.data() + i)) {
      i += 8;
      count += 8;
      continue;
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
    } else {
      i += utf8_decode_at(text, i).length;
    }
    ++count;
  }
  return count;
}

std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars) {
  if (max_scalars >= text.size()) return text;  // never more scalars than bytes
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < n && count < max_scalars) {
    if (max_scalars - count >= 8 && i + 8 <= n && eight_ascii(text.data() + i)) {
      i += 8;
      count += 8;
      continue;
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
    } else {
      i += utf8_decode_at(text, i).length;
    }
    ++count;
  }
  return text.substr(0, i);
}

std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) {
  if (max_bytes >= text.size()) return text;
  std::size_t pos = max_bytes;
  while (pos > 0 && !is_char_boundary(text, pos)) --pos;
  return text.substr(0, pos);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  ascii_lower_in_place(out);
  return out;
}

void ascii_lower_in_place(std::string& text) {
  for (char& c : text) c = ascii_lower(c);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool contains_control(std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080..U+009F are C2 80..C2 9F; C2 is always a lead byte, so the pair
    // cannot be the tail of another sequence.
    if (b == 0xC2 && i + 1 < n) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string join_with_spaces(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  return out;
}

}  // namespace ombrel::core
