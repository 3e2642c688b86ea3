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

}  // namespace
}  // namespace ombrel::json
