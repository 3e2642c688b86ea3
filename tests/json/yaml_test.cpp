#include "json/yaml.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ombrel::json {
namespace {

TEST(YamlToJson, YamlThatJsonCannotHold) {
  EXPECT_FALSE(yaml_to_json("? [a, b]\n: 1\n"));
  EXPECT_FALSE(yaml_to_json("x: .inf\n"));
  EXPECT_FALSE(yaml_to_json(""));
  // Bytes that are not UTF-8 would make text no JSON writer takes: copied
  // from the document, or made by reading it as UTF-32 (code points past
  // U+10FFFF) although it is valid UTF-8.
  EXPECT_FALSE(yaml_to_json("a-m\xFF\xFFodel\n"));
  EXPECT_FALSE(yaml_to_json("a: \"\xC3\"\n"));
  EXPECT_FALSE(yaml_to_json("\xC3: 1\n"));
  EXPECT_FALSE(yaml_to_json(std::string_view("o\0\0\0\0\0t\x01\0\\", 10)));
  EXPECT_EQ(yaml_to_json("a: &x 1\nb: *x\n"), nlohmann::json::parse(R"({"a":1,"b":1})"));
}

TEST(YamlToJson, OctalTakesOctalDigitsOnly) {
  EXPECT_EQ(yaml_to_json("a: 0o17\nb: 0o18\nc: 0o\nd: 0x1F\n"),
            nlohmann::json::parse(R"({"a":15,"b":"0o18","c":"0o","d":31})"));
}

// Texts that read as no document, several, or endless empty ones: each is
// refused, and none keeps the reader going.
TEST(YamlToJson, OneDocumentOrNothing) {
  for (const char* text : {"", "# only a comment\n", ",", ",,,\n", "a: 1\n---\nb: 2\n", "---\n---\n", "- [\n"}) {
    EXPECT_FALSE(yaml_to_json(text)) << text;
  }
  EXPECT_EQ(yaml_to_json("---\na: 1\n...\n"), nlohmann::json::parse(R"({"a":1})"));
  EXPECT_EQ(yaml_to_json("~\n"), nlohmann::json(nullptr));
}

}  // namespace
}  // namespace ombrel::json
