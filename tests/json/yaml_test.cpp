#include "json/yaml.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ombrel::json {
namespace {

TEST(YamlToJson, YamlThatJsonCannotHold) {
  EXPECT_FALSE(yaml_to_json("? [a, b]\n: 1\n"));
  EXPECT_FALSE(yaml_to_json("x: .inf\n"));
  EXPECT_FALSE(yaml_to_json(""));
  EXPECT_EQ(yaml_to_json("a: &x 1\nb: *x\n"), nlohmann::json::parse(R"({"a":1,"b":1})"));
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
