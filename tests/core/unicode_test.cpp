#include "core/text/unicode.hpp"

#include <gtest/gtest.h>

using namespace ombrel::core;

TEST(Unicode, AlphabeticAndNumeric) {
  struct Case {
    char32_t c;
    bool alphabetic;
    bool numeric;
  } cases[] = {
      {U'a', true, false},      {U'Z', true, false},      {U'\u00df', true, false},  // ß
      {U'\u4e2d', true, false},  // CJK
      {U'\u0345', true, false},  // combining ypogegrammeni: Alphabetic though a mark
      {U'7', false, true},      {U'\u0663', false, true},  // Arabic-Indic three
      {U'\u2167', true, true},   // Roman numeral eight: Nl and Alphabetic
      {U'\u00bd', false, true},  // ½ (No)
      {U'_', false, false},     {U'-', false, false},     {U' ', false, false},
      {U'\U0001F600', false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_alphabetic(c.c), c.alphabetic) << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_numeric(c.c), c.numeric) << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_alphanumeric(c.c), c.alphabetic || c.numeric);
  }
}

TEST(Unicode, FullCaseMapping) {
  EXPECT_EQ(to_upper_full("stra\xc3\x9f" "e"), "STRASSE");
  EXPECT_EQ(upper_full_of(U'\u00df'), "SS");
  EXPECT_EQ(upper_full_of(U'\ufb01'), "FI");                       // ﬁ ligature
  EXPECT_EQ(upper_full_of(U'i'), "I") << "root locale: no dotted capital I";
  EXPECT_EQ(upper_full_of(U'\u0149'), "\xca\xbcN");                // ŉ → ʼN
  EXPECT_EQ(to_lower_full("\xc4\xb0"), "i\xcc\x87");                // İ → i + combining dot
  EXPECT_EQ(to_upper_full(""), "");
  EXPECT_EQ(to_upper_full("a\xff" "b"), "A\xef\xbf\xbd" "B") << "ill-formed bytes read as U+FFFD";
  std::string long_text(10000, '\xc3');
  for (std::size_t i = 1; i < long_text.size(); i += 2) long_text[i] = '\x9f';
  EXPECT_EQ(to_upper_full(long_text), std::string(10000, 'S')) << "output longer than the first guess";
}
