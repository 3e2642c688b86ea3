#include "core/text/web_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

#include "core/text/encoding.hpp"
#include "support/test_paths.hpp"

namespace ombrel::core {
namespace {

std::string unhex(const std::string& hex) {
  auto bytes = hex_decode(hex);
  if (!bytes) throw std::runtime_error("bad hex in golden file");
  return *bytes;
}

// The golden file was written by Node's TextDecoder from
// tests/core/gen_web_text_cases.js: every byte of the single-byte encodings,
// ill-formed UTF-8 and UTF-16, and a few multi-byte encodings.
TEST(WebText, DecodesLabelsAsBrowsersDo) {
  std::ifstream in(test::source_dir() + "/tests/core/web_text_cases.json");
  ASSERT_TRUE(in.good()) << "golden file missing";
  const auto cases = nlohmann::json::parse(in);
  ASSERT_GE(cases.size(), 40u);
  for (const auto& c : cases) {
    const std::string label = c["label"];
    const std::string bytes = unhex(c["bytes"]);
    SCOPED_TRACE("label '" + label + "' bytes " + std::string(c["bytes"]).substr(0, 40));
    EXPECT_EQ(hex_encode(decode_web_text(bytes, "text/plain; charset=" + label)), c["utf8"].get<std::string>());
  }
}

TEST(WebText, ByteOrderMarkThenCharsetThenUtf8) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string bytes;
    std::string content_type;
    std::string text;
  };
  const std::vector<Case> cases = {
      // A mark wins over the label and is removed.
      {std::string("\xFF\xFE\xE9\x00", 4), "application/json; charset=utf-8", e_acute},
      {std::string("\xFE\xFF\x00\xE9", 4), "application/json; charset=latin1", e_acute},
      {"\xEF\xBB\xBF\xC3\xA9", "application/json; charset=latin1", e_acute},
      // Only one mark goes.
      {"\xEF\xBB\xBF\xEF\xBB\xBFx", "", "\xEF\xBB\xBFx"},
      // The label, however written.
      {"\xE9", "application/json; charset=ISO-8859-1", e_acute},
      {"\xE9", "application/json;charset=\"latin1\"", e_acute},
      {"\xE9", "application/json; foo=bar; charset= ascii ;x=y", e_acute},
      {"\xE9", "application/json; foo=\"a;charset=utf-8\"; charset=latin1", e_acute},
      {"\xE9", "application/json; charset=latin1; charset=utf-8", e_acute},
      // Unknown or missing: UTF-8, bad bytes replaced.
      {"\xE9", "application/json; charset=klingon", "\xEF\xBF\xBD"},
      {"\xE9", "application/json", "\xEF\xBF\xBD"},
      {"\xE9", "", "\xEF\xBF\xBD"},
      {"", "application/json; charset=utf-16le", ""},
      // The replacement encoding turns any body into one U+FFFD.
      {"abc", "text/plain; charset=iso-2022-kr", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_web_text(c.bytes, c.content_type), c.text) << c.content_type << " " << hex_encode(c.bytes);
  }
  // windows-1252: 0x80-0x9F are mostly punctuation, five of them C1
  // controls; every other byte is its own code point.
  EXPECT_EQ(decode_web_text("\x80\x81\x8D\x8F\x90\x99\x9D\x9F\xA0\xFF", "text/plain; charset=windows-1252"),
            "\xE2\x82\xAC\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xE2\x84\xA2\xC2\x9D\xC5\xB8\xC2\xA0\xC3\xBF");
  // The labels of ISO-8859-1 and ASCII name windows-1252.
  for (const char* label : {"latin1", "iso-8859-1", "ascii", "us-ascii", "l1", "ISO_8859-1:1987"}) {
    EXPECT_EQ(decode_web_text("\x80\x9F\xE9", std::string("text/plain; charset=") + label),
              "\xE2\x82\xAC\xC5\xB8\xC3\xA9")
        << label;
  }
  EXPECT_EQ(web_encoding_for_label(" UTF8\t"), "UTF-8");
  EXPECT_EQ(web_encoding_for_label("unicode"), "UTF-16LE");
  EXPECT_EQ(web_encoding_for_label("utf-32"), std::nullopt);
}

}  // namespace
}  // namespace ombrel::core
