// Reading request bodies: content type, then syntax (400), then fit (422).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/body.hpp"
#include "test_records.hpp"

namespace {

namespace json = ombrel::json;

TEST(Body, ContentTypes) {
  struct Case {
    const char* content_type;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {" application/json ;charset=UTF-8", true},
      {"application/vnd.api+json", true},
      {"application/problem+JSON", true},
      {"text/x+json", true},
      {"text/plain", false},
      {"application/jsonx", false},
      {"application/json-seq", false},
      {"application/x-www-form-urlencoded", false},
      {"json", false},
      {"application/", false},
      {"/json", false},
      {"application/+json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json::is_json_content_type(c.content_type), c.json) << c.content_type;
}

TEST(Body, Replies) {
  constexpr const char* kJson = "application/json";
  struct Case {
    std::optional<std::string_view> content_type;
    std::string body;
    unsigned status;  // 0: reads
    std::string reply = {};
  } cases[] = {
      {kJson, R"({"id":"a","filename":"f","extra":[1]})", 0},
      {kJson, R"(["a","f"])", 0},
      {std::nullopt, R"({"id":"a","filename":"f"})", 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", R"({"id":"a","filename":"f"})", 415, "Expected request with `Content-Type: application/json`"},
      {kJson, "", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {kJson, R"({"id":)", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 6"},
      {kJson, R"({"id":"a","filename":"f"} {})", 400, "Failed to parse the request body as JSON: trailing characters at line 1 column 27"},
      {kJson, R"({"id":1,"filename":"f"})", 422,
       "Failed to deserialize the JSON body into the target type: id: invalid type: integer `1`, expected a string at line 1 column 7"},
      {kJson, R"({"id":"a"})", 422, "Failed to deserialize the JSON body into the target type: missing field `filename` at line 1 column 10"},
      {kJson, R"({"id":"a","id":"b"})", 422, "Failed to deserialize the JSON body into the target type: duplicate field `id` at line 1 column 14"},
      {kJson, R"("a")", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: string \"a\", expected struct Attachment at line 1 column 3"},
      {kJson, R"(["a"])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 1, expected struct Attachment with 4 elements at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto r = json::read_json_body<jt::Attachment>(c.content_type, c.body);
    if (c.status == 0) {
      EXPECT_TRUE(r.has_value()) << c.body << " -> " << (r ? "" : r.error().body);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().status, c.status) << c.body;
    EXPECT_EQ(r.error().body, c.reply) << c.body;
  }
}

TEST(Body, ChoiceOfTheWrongTypeIsASyntaxError) {
  auto number = json::read_json_body<jt::One<jt::Role>>("application/json", R"({"v":3})");
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().status, 400u);
  EXPECT_EQ(number.error().body, "Failed to parse the request body as JSON: expected value at line 1 column 6");
  auto nested = json::read_json_body<jt::Message>(
      "application/json",
      R"({"id":"m","role":"user","content":"c","created_at":"2026-03-01T08:15:30Z","attachments":[{"id":"a","filename":"f"},{"id":"b","filename":false}]})");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().status, 422u);
  EXPECT_EQ(nested.error().body,
            "Failed to deserialize the JSON body into the target type: attachments[1].filename: invalid type: boolean `false`, "
            "expected a string at line 1 column 141");
}

TEST(Body, BufferingReplies) {
  auto too_large = json::body_too_large();
  EXPECT_EQ(too_large.status, 413u);
  EXPECT_EQ(too_large.body, "Failed to buffer the request body: length limit exceeded");
  auto broken = json::body_not_received("connection reset");
  EXPECT_EQ(broken.status, 400u);
  EXPECT_EQ(broken.body, "Failed to buffer the request body: connection reset");
}

}  // namespace
