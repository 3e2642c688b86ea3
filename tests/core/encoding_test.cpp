#include "core/text/encoding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace ombrel::core;

TEST(Base64, Rfc4648Vectors) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded).value(), plain);
    std::string unpadded = encoded.substr(0, encoded.find('='));
    EXPECT_EQ(base64url_encode(plain), unpadded);
    EXPECT_EQ(base64url_decode(unpadded).value(), plain);
  }
}

TEST(Base64, AlphabetsDiffer) {
  const std::string bytes = "\xFB\xFF\xBF";
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  EXPECT_FALSE(base64_decode("-_-_").has_value());
  EXPECT_FALSE(base64url_decode("+/+/").has_value());
}

TEST(Base64, RoundTripsEveryLengthInStrictMode) {
  std::mt19937 rng(12345);
  for (std::size_t len = 0; len < 70; ++len) {
    std::string bytes(len, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    EXPECT_EQ(base64_decode(base64_encode(bytes)).value(), bytes) << len;
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)).value(), bytes) << len;
  }
}

struct DecodeCase {
  const char* input;
  bool strict_ok;
  bool lenient_ok;
  const char* lenient_value;
};

TEST(Base64, StandardStrictAndLenient) {
  const std::vector<DecodeCase> cases = {
      {"Zg==", true, true, "f"},
      {"Zg", false, true, "f"},           // missing padding
      {"Zh==", false, true, "f"},         // non-zero trailing bits (4 spare bits)
      {"Zm9=", false, true, "fo"},        // non-zero trailing bits (2 spare bits)
      {"Zg=", false, false, nullptr},     // padding that does not complete a group
      {"Zg===", false, false, nullptr},
      {"Zm9v=", false, false, nullptr},
      {"Zm8==", false, false, nullptr},   // two pads after three characters
      {"Z===", false, false, nullptr},
      {"====", false, false, nullptr},
      {"Z", false, false, nullptr},       // a single leftover character carries no byte
      {"Zg==Zg==", false, false, nullptr},
      {"Zm 9v", false, false, nullptr},
      {"Zm9v\n", false, false, nullptr},
      {"Zm9v!", false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto strict = base64_decode(c.input, Base64Mode::kStrict);
    EXPECT_EQ(strict.has_value(), c.strict_ok);
    if (!strict) EXPECT_TRUE(strict.error().message.starts_with("invalid base64: ")) << strict.error().message;
    auto lenient = base64_decode(c.input, Base64Mode::kLenient);
    ASSERT_EQ(lenient.has_value(), c.lenient_ok);
    if (lenient) EXPECT_EQ(*lenient, c.lenient_value);
  }
}

TEST(Base64, ErrorsNameTheOffendingOffsetInWholeGroupsToo) {
  EXPECT_EQ(base64_decode("Zm9vYm!y").error().message, "invalid base64: unexpected character at offset 6");
  EXPECT_EQ(base64_decode("!m9vYmFy").error().message, "invalid base64: unexpected character at offset 0");
  EXPECT_EQ(base64_decode("Zm9vYmFyZm9vYmFyZg=A").error().message, "invalid base64: misplaced padding");
  EXPECT_EQ(base64_decode("Zm9vYmFyZm9vYmFyZg==").value(), "foobarfoobarf");
}

// Inputs long enough for the block-at-a-time path, against a plain
// character-by-character codec: every length around the block edges, and
// every byte value at places in the first, a middle and the last block of a
// text, where only alphabet characters may decode.
TEST(Base64, LongTextsMatchAPlainCodec) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto plain_encode = [](std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
      std::uint32_t v = 0;
      const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
      for (std::size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
      for (std::size_t k = 0; k < 4; ++k) out.push_back(k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 0x3F] : '=');
    }
    return out;
  };
  std::mt19937 rng(777);
  for (std::size_t len = 0; len < 300; ++len) {
    std::string bytes(len, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    const std::string text = plain_encode(bytes);
    ASSERT_EQ(base64_encode(bytes), text) << len;
    ASSERT_EQ(base64_decode(text).value(), bytes) << len;
  }

  std::string bytes(96, '\0');
  for (auto& b : bytes) b = static_cast<char>(rng());
  const std::string valid = plain_encode(bytes);  // 128 characters, no padding
  const std::string_view alphabet = kAlphabet;
  for (const std::size_t at : {0, 5, 31, 32, 47, 63, 100, 127}) {
    for (int c = 0; c < 256; ++c) {
      // A last '=' is padding, whose checks are not the alphabet's.
      if (c == '=' && at == valid.size() - 1) continue;
      std::string text = valid;
      text[at] = static_cast<char>(c);
      auto decoded = base64_decode(text);
      if (alphabet.find(static_cast<char>(c)) != std::string_view::npos) {
        ASSERT_TRUE(decoded.has_value()) << at << " " << c;
        std::string expected = bytes;
        const auto value = static_cast<std::uint32_t>(alphabet.find(static_cast<char>(c)));
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
          const std::size_t i = at / 4 * 4 + k;
          group = (group << 6) | (i == at ? value : static_cast<std::uint32_t>(alphabet.find(valid[i])));
        }
        for (std::size_t k = 0; k < 3; ++k) expected[at / 4 * 3 + k] = static_cast<char>(group >> (16 - 8 * k));
        ASSERT_EQ(*decoded, expected) << at << " " << c;
      } else {
        ASSERT_FALSE(decoded.has_value()) << at << " " << c;
        const std::string message = c == '=' ? "invalid base64: misplaced padding"
                                             : "invalid base64: unexpected character at offset " + std::to_string(at);
        EXPECT_EQ(decoded.error().message, message) << at << " " << c;
      }
    }
  }
}

TEST(Base64, UrlStrictAndLenient) {
  const std::vector<DecodeCase> cases = {
      {"Zg", true, true, "f"},
      {"Zm8", true, true, "fo"},
      {"Zg==", false, true, "f"},         // padding is not part of the URL-safe form
      {"Zh", false, true, "f"},
      {"Zm9", false, true, "fo"},
      {"Z", false, false, nullptr},
      {"Zg=", false, false, nullptr},
      {"Zg+", false, false, nullptr},
      {"Zg/", false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto strict = base64url_decode(c.input, Base64Mode::kStrict);
    EXPECT_EQ(strict.has_value(), c.strict_ok);
    auto lenient = base64url_decode(c.input, Base64Mode::kLenient);
    ASSERT_EQ(lenient.has_value(), c.lenient_ok);
    if (lenient) EXPECT_EQ(*lenient, c.lenient_value);
  }
}

TEST(Hex, EncodeLowerDecodeEitherCase) {
  EXPECT_EQ(hex_encode(std::string("\x00\xFF\x10\xab", 4)), "00ff10ab");
  EXPECT_EQ(hex_encode(""), "");
  EXPECT_EQ(hex_decode("00FF10aB").value(), std::string("\x00\xFF\x10\xAB", 4));
  for (const char* bad : {"0", "0g", "zz", "abc", " 00"}) {
    SCOPED_TRACE(bad);
    auto r = hex_decode(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("invalid hex: "));
  }
}

}  // namespace
