// A free-form value held as a record member reads, writes and behaves as the
// value itself.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <utility>
#include <vector>

#include "json/codec.hpp"
#include "json/held_value.hpp"

namespace {

namespace json = ombrel::json;

TEST(HeldValue, ReadsAndWritesAsTheValueItHolds) {
  const char* texts[] = {
      "null", "true", "0", "-12", "18446744073709551615", "1.5", "1e400", "\"t\\u00e9xt\"", "[]", "{}",
      R"({"b":[1,{"d":null,"c":2}],"a":"x"})",
  };
  for (const char* text : texts) {
    auto plain = json::from_text<json::Value>(text);
    auto held = json::from_text<json::HeldValue>(text);
    ASSERT_EQ(plain.has_value(), held.has_value()) << text;
    if (!plain) {
      EXPECT_EQ(plain.error().text(), held.error().text()) << text;
      continue;
    }
    EXPECT_EQ(json::to_text(*held), json::to_text(*plain)) << text;
    EXPECT_EQ(json::to_pretty_text(*held), json::to_pretty_text(*plain)) << text;
    EXPECT_EQ(json::to_value(*held), *plain) << text;
    auto from_value = json::from_value<json::HeldValue>(*plain);
    ASSERT_TRUE(from_value) << text;
    EXPECT_EQ(*from_value, *plain) << text;
  }
  // The reader's refusals are the value's own.
  for (const char* bad : {"", "[1,]", "{\"a\" 1}", "nul"}) {
    auto plain = json::from_text<json::Value>(bad);
    auto held = json::from_text<json::HeldValue>(bad);
    ASSERT_FALSE(plain) << bad;
    ASSERT_FALSE(held) << bad;
    EXPECT_EQ(held.error().text(), plain.error().text()) << bad;
  }
}

TEST(HeldValue, AbsentOnlyAsAnOptional) {
  auto absent = json::from_text<std::optional<json::HeldValue>>("null");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(json::to_text(*absent), "null");
  auto held_null = json::from_text<json::HeldValue>("null");
  ASSERT_TRUE(held_null);
  EXPECT_TRUE(held_null->get().is_null());
}

TEST(HeldValue, CopiesAreDeepAndMovesLeaveNull) {
  json::HeldValue a = json::Value{{"k", json::Value::array({1, 2})}};
  json::HeldValue b = a;
  b->at("k").push_back(3);
  EXPECT_EQ(a->at("k").size(), 2u);
  EXPECT_EQ(b->at("k").size(), 3u);
  EXPECT_FALSE(a == b);

  json::HeldValue c = std::move(b);
  EXPECT_EQ(c->at("k").size(), 3u);
  EXPECT_TRUE(b->is_null());

  a = c;
  EXPECT_TRUE(a == c);
  a = json::Value("text");
  EXPECT_EQ(a.get(), "text");
  const json::Value& seen = a;
  EXPECT_EQ(&seen, &a.get());

  // A list of held values grows without losing what it holds.
  std::vector<json::HeldValue> list;
  for (int i = 0; i < 100; ++i) list.emplace_back(json::Value{{"i", i}});
  for (int i = 0; i < 100; ++i) EXPECT_EQ(list[i]->at("i"), i);
}

}  // namespace
