#include "core/encoding.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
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
