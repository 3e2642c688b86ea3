#include "core/text/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ombrel::core;

std::string R(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xEF\xBF\xBD";
  return s;
}

struct LossyCase {
  const char* name;
  std::string input;
  std::string expected;
};

// Each ill-formed maximal subpart becomes exactly one U+FFFD; counting and
// validity must agree with what decoding produced.
TEST(Utf8, LossyDecodingAndValidity) {
  const std::vector<LossyCase> cases = {
      {"empty", "", ""},
      {"ascii", "plain ascii text, long enough for the fast path", "plain ascii text, long enough for the fast path"},
      {"two three four byte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"edges valid", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"overlong 2-byte NUL", "\xC0\x80", R(2)},
      {"overlong C1", "a\xC1\xBFz", "a" + R(2) + "z"},
      {"overlong 3-byte", "\xE0\x80\x80", R(3)},
      {"overlong 3-byte upper", "\xE0\x9F\xBF", R(3)},
      {"overlong 4-byte", "\xF0\x80\x80\x80", R(4)},
      {"high surrogate", "\xED\xA0\x80", R(3)},
      {"low surrogate", "\xED\xBF\xBF", R(3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R(4)},
      {"F5 lead", "\xF5\x80\x80\x80", R(4)},
      {"FF byte", "x\xFFy", "x" + R(1) + "y"},
      {"lone continuations", "\x80\xBF", R(2)},
      {"truncated 2 at end", "ab\xC3", "ab" + R(1)},
      {"truncated 3 at end", "\xE2\x82", R(1)},
      {"truncated 3 before ascii", "\xE2\x82" "A", R(1) + "A"},
      {"truncated 4", "\xF0\x9F\x98", R(1)},
      {"truncated 4 before valid", "\xF0\x9F\x98\xC3\xA9", R(1) + "\xC3\xA9"},
      {"rust doc example", "Hello \xF0\x90\x80World", "Hello " + R(1) + "World"},
      {"unicode standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R(3) + "b" + R(1) + "c" + R(2) + "d"},
      {"invalid after ascii run", "0123456789abcdef\x80", "0123456789abcdef" + R(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = utf8_lossy(c.input);
    EXPECT_EQ(out, c.expected);
    EXPECT_TRUE(is_valid_utf8(out));
    EXPECT_EQ(is_valid_utf8(c.input), out == c.input);
    EXPECT_EQ(count_scalars(c.input), count_scalars(out));
  }
}

TEST(Utf8, ValidPrefixStopsAtFirstFault) {
  EXPECT_EQ(utf8_valid_prefix_length("abc\xC3\xA9\xED\xA0\x80zz"), 5u);
  EXPECT_EQ(utf8_valid_prefix_length("0123456789\xE2\x82"), 10u);
  EXPECT_EQ(utf8_valid_prefix_length("ok"), 2u);
}

TEST(Utf8, AppendEncodesAndReplacesNonScalars) {
  std::string out;
  for (char32_t c : {U'\x41', char32_t{0x7FF}, char32_t{0xFFFF}, char32_t{0x10FFFF}}) utf8_append(out, c);
  EXPECT_EQ(out, "A\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF");
  std::string bad;
  utf8_append(bad, 0xD800);
  utf8_append(bad, 0x110000);
  EXPECT_EQ(bad, R(2));
}

TEST(Text, WhiteSpaceProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                     0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x21, 0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF, 0x3001}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

struct TrimCase {
  std::string input;
  std::string both;
  std::string start;
  std::string end;
};

TEST(Text, TrimUnicodeWhiteSpace) {
  const std::string nbsp = "\xC2\xA0";
  const std::string ideo = "\xE3\x80\x80";     // U+3000
  const std::string ls = "\xE2\x80\xA8";       // U+2028
  const std::string nel = "\xC2\x85";          // U+0085
  const std::string bom = "\xEF\xBB\xBF";      // U+FEFF, not White_Space
  const std::string zwsp = "\xE2\x80\x8B";     // U+200B, not White_Space
  const std::vector<TrimCase> cases = {
      {"", "", "", ""},
      {"   ", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\t\n\v\f\r x \r\n", "x", "x \r\n", "\t\n\v\f\r x"},
      {nbsp + "x" + ideo, "x", "x" + ideo, nbsp + "x"},
      {ls + nel + "x" + nel + ls, "x", "x" + nel + ls, ls + nel + "x"},
      {ideo, "", "", ""},
      {bom + "x" + bom, bom + "x" + bom, bom + "x" + bom, bom + "x" + bom},
      {zwsp + " x " + zwsp, zwsp + " x " + zwsp, zwsp + " x " + zwsp, zwsp + " x " + zwsp},
      // A bare A0 byte is ill-formed, not U+00A0, and stops the trim.
      {" \xA0 ", "\xA0", "\xA0 ", " \xA0"},
      {"x\xC2", "x\xC2", "x\xC2", "x\xC2"},
      {"x" + nbsp.substr(1), "x" + nbsp.substr(1), "x" + nbsp.substr(1), "x" + nbsp.substr(1)},
      // U+2028 followed by a stray continuation byte: only the leading side trims.
      {" \xE2\x80\xA8\xA8", "\xA8", "\xA8", " \xE2\x80\xA8\xA8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(trim(c.input), c.both);
    EXPECT_EQ(trim_start(c.input), c.start);
    EXPECT_EQ(trim_end(c.input), c.end);
  }
}

// Longest prefix of at most n bytes that is valid UTF-8: the oracle for
// truncate_bytes on valid input.
std::string longest_valid_prefix(const std::string& s, std::size_t n) {
  for (std::size_t len = std::min(n, s.size());; --len) {
    if (is_valid_utf8(std::string_view(s).substr(0, len))) return s.substr(0, len);
    if (len == 0) return "";
  }
}

TEST(Text, TruncationNeverSplitsACodePoint) {
  const std::vector<std::string> samples = {
      "", "abc", "h\xC3\xA9llo w\xC3\xB6rld", "\xF0\x9F\x98\x80\xF0\x9F\x98\x81", "a\xE2\x82\xAC" "b\xF0\x90\x80\x80" "c",
      "0123456789abcdef\xE3\x80\x80" "0123456789",
  };
  for (const auto& s : samples) {
    const std::size_t total = count_scalars(s);
    for (std::size_t n = 0; n <= s.size() + 1; ++n) {
      SCOPED_TRACE(s + " n=" + std::to_string(n));
      const std::string_view by_bytes = truncate_bytes(s, n);
      EXPECT_EQ(by_bytes, longest_valid_prefix(s, n));

      const std::string_view by_scalars = truncate_scalars(s, n);
      EXPECT_TRUE(is_valid_utf8(by_scalars));
      EXPECT_EQ(count_scalars(by_scalars), std::min(n, total));
      EXPECT_EQ(s.substr(0, by_scalars.size()), by_scalars);
      // Maximal: one more scalar would exceed n.
      if (by_scalars.size() < s.size()) EXPECT_EQ(count_scalars(by_scalars), n);
    }
  }
}

TEST(Text, TruncationTreatsIllFormedSubpartsAsUnits) {
  // "\xE2\x82" is one unit; "\xE2\x82\xAC" a full euro sign.
  const std::string s = "\xE2\x82\xE2\x82\xAC" "\x80";
  EXPECT_EQ(count_scalars(s), 3u);
  EXPECT_EQ(truncate_scalars(s, 1), "\xE2\x82");
  EXPECT_EQ(truncate_scalars(s, 2), "\xE2\x82\xE2\x82\xAC");
  EXPECT_EQ(truncate_bytes(s, 1), "");
  EXPECT_EQ(truncate_bytes(s, 2), "\xE2\x82");
  EXPECT_EQ(truncate_bytes(s, 4), "\xE2\x82");
  EXPECT_EQ(truncate_bytes(s, 5), "\xE2\x82\xE2\x82\xAC");
  // Stray continuation bytes are units of their own.
  EXPECT_EQ(truncate_bytes("\x80\x80\x80\x80\x80", 3), "\x80\x80\x80");
  EXPECT_TRUE(is_char_boundary("\xC3\xA9\x80", 2));
  EXPECT_FALSE(is_char_boundary("\xC3\xA9\x80", 1));
}

TEST(Text, AsciiCaseFolding) {
  EXPECT_EQ(ascii_lower("MiXeD 123 \xC3\x80\xC3\x89"), "mixed 123 \xC3\x80\xC3\x89");
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(ascii_iequals("abc", "abd"));
  EXPECT_FALSE(ascii_iequals("abc", "abcd"));
  // Only ASCII letters fold: '@' (0x40) and '`' (0x60) stay distinct.
  EXPECT_FALSE(ascii_iequals("@", "`"));
  EXPECT_FALSE(ascii_iequals("\xC3\x80", "\xC3\xA0"));
}

TEST(Text, ControlCharacters) {
  struct Case {
    char32_t c;
    bool ascii;
    bool cc;
  };
  for (const Case& c : std::vector<Case>{{0x00, true, true},
                                         {0x0A, true, true},
                                         {0x1F, true, true},
                                         {0x20, false, false},
                                         {0x7E, false, false},
                                         {0x7F, true, true},
                                         {0x80, false, true},
                                         {0x85, false, true},
                                         {0x9F, false, true},
                                         {0xA0, false, false},
                                         {0x2028, false, false},
                                         {0x200E, false, false}}) {
    EXPECT_EQ(is_ascii_control(c.c), c.ascii) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_control(c.c), c.cc) << std::hex << static_cast<unsigned>(c.c);
  }
  EXPECT_TRUE(contains_control("ok\x7F"));
  EXPECT_TRUE(contains_control("a\xC2\x85z"));
  EXPECT_TRUE(contains_control("tab\there"));
  EXPECT_FALSE(contains_control("caf\xC3\xA9 \xC2\xA0 \xE2\x80\xA8"));
  EXPECT_FALSE(contains_control("\x85"));  // ill-formed byte, not U+0085
}

}  // namespace
