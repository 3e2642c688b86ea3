#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/codec.hpp"
#include "json/writer.hpp"

using namespace ombrel;

TEST(OrderedValues, DocumentOrderKeptAndRepeatedNamesTakeTheLastValue) {
  auto v = json::parse_ordered(R"({"zeta": 1, "alpha": {"b": [true, null], "a": 2.5}, "zeta": "last", "mid": -3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::dump(*v), R"({"zeta":"last","alpha":{"b":[true,null],"a":2.5},"mid":-3})");
  EXPECT_EQ(json::dump(*v, json::Layout::pretty),
            "{\n  \"zeta\": \"last\",\n  \"alpha\": {\n    \"b\": [\n      true,\n      null\n    ],\n"
            "    \"a\": 2.5\n  },\n  \"mid\": -3\n}");
  // The sorted reader stays the default.
  auto sorted = json::parse(R"({"zeta": 1, "alpha": 2, "zeta": 3})");
  ASSERT_TRUE(sorted);
  EXPECT_EQ(json::dump(*sorted), R"({"alpha":2,"zeta":3})");
}

TEST(OrderedValues, SameErrorsAndLimitsAsTheSortedReader) {
  for (const char* bad : {"{\"a\": }", "[1,]", "{\"a\": 1} x", ""}) {
    auto ordered = json::parse_ordered(bad);
    auto sorted = json::parse(bad);
    ASSERT_FALSE(ordered) << bad;
    ASSERT_FALSE(sorted) << bad;
    EXPECT_EQ(ordered.error().text(), sorted.error().text()) << bad;
  }
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_FALSE(json::parse_ordered(deep));
  auto big = json::parse_ordered("18446744073709551615");
  ASSERT_TRUE(big);
  EXPECT_EQ(json::dump(*big), "18446744073709551615");
}
