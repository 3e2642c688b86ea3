// Reading errors: the exact texts, positions and paths.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "json/codec.hpp"
#include "test_records.hpp"

namespace {

namespace json = ombrel::json;
using Kind = json::ReadError::Kind;

using Reader = json::ReadError (*)(std::string_view);

template <class T>
json::ReadError error_of(std::string_view text) {
  auto r = json::from_text<T>(text);
  if (r) return json::ReadError{Kind::data, "<read without error>", 0, 0, {}};
  return r.error();
}

struct Case {
  Reader read;
  std::string text;
  std::string error;  // with position
  Kind kind = Kind::data;
  std::string path = {};
};

template <class T>
json::ReadError value_error_of(const json::Value& v) {
  auto r = json::from_value<T>(v);
  if (r) return json::ReadError{Kind::data, "<read without error>", 0, 0, {}};
  return r.error();
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    json::ReadError e = c.read(c.text);
    EXPECT_EQ(e.text(), c.error) << c.text;
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.path, c.path) << c.text;
  }
}

constexpr auto kMessage = &error_of<jt::Message>;
constexpr auto kAttachment = &error_of<jt::Attachment>;
constexpr auto kValue = &error_of<json::Value>;

TEST(ReadErrors, Keys) {
  check({
      // The first missing required key in declaration order, positioned past
      // the closing brace.
      {kMessage, R"({"id":"m1"})", "missing field `role` at line 1 column 11"},
      {kMessage, R"({"content":"c","role":"user"})", "missing field `id` at line 1 column 29"},
      // A repeated key fails before its value is looked at.
      {kMessage, R"({"id":"a","id":!})", "duplicate field `id` at line 1 column 14"},
      {kMessage, R"({"pinned":true,"pinned":false})", "duplicate field `pinned` at line 1 column 23"},
      // Giving a key and its alias is a repeat of the key.
      {&error_of<jt::Renamed>, R"({"title":"x","name":"y"})", "duplicate field `name` at line 1 column 19"},
      {&error_of<jt::StrictThree>, R"({"a":"1","zz":2})", "unknown field `zz`, expected one of `a`, `b`, `c` at line 1 column 13"},
      {&error_of<jt::StrictTwo>, R"({"zz":2})", "unknown field `zz`, expected `a` or `b` at line 1 column 5"},
      {&error_of<jt::StrictOne>, R"({"zz":2})", "unknown field `zz`, expected `a` at line 1 column 5"},
      {&error_of<jt::StrictNone>, R"({"zz":2})", "unknown field `zz`, there are no fields at line 1 column 5"},
      // A missing key inside a nested record names that record's path.
      {kMessage, R"({"id":"m","role":"user","content":"c","created_at":"2026-03-01T08:15:30Z","attachments":[{"id":"a"}]})",
       "missing field `filename` at line 1 column 99", Kind::data, "attachments[0]"},
  });
}

TEST(ReadErrors, ValueTypes) {
  check({
      {&error_of<jt::One<std::string>>, R"({"v":null})", "invalid type: null, expected a string at line 1 column 9", Kind::data, "v"},
      {&error_of<jt::One<std::string>>, R"({"v":1})", "invalid type: integer `1`, expected a string at line 1 column 6", Kind::data, "v"},
      {&error_of<jt::One<std::string>>, R"({"v":[1]})", "invalid type: sequence, expected a string at line 1 column 5", Kind::data, "v"},
      {&error_of<jt::One<bool>>, R"({"v":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 11", Kind::data, "v"},
      {&error_of<jt::One<bool>>, R"({"v":{}})", "invalid type: map, expected a boolean at line 1 column 5", Kind::data, "v"},
      {&error_of<jt::One<std::uint8_t>>, R"({"v":256})", "invalid value: integer `256`, expected u8 at line 1 column 8", Kind::data, "v"},
      {&error_of<jt::One<std::uint16_t>>, R"({"v":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 10", Kind::data, "v"},
      {&error_of<jt::One<std::uint32_t>>, R"({"v":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 15", Kind::data, "v"},
      {&error_of<jt::One<std::uint64_t>>, R"({"v":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 7", Kind::data, "v"},
      {&error_of<jt::One<std::uint64_t>>, R"({"v":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 8", Kind::data, "v"},
      {&error_of<jt::One<std::uint64_t>>, R"({"v":1e2})", "invalid type: floating point `100.0`, expected u64 at line 1 column 8", Kind::data, "v"},
      {&error_of<jt::One<std::uint64_t>>, R"({"v":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 7", Kind::data, "v"},
      {&error_of<jt::One<std::uint64_t>>, R"({"v":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 25", Kind::data, "v"},
      {&error_of<jt::One<std::int32_t>>, R"({"v":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 15", Kind::data, "v"},
      {&error_of<jt::One<std::int32_t>>, R"({"v":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 16", Kind::data, "v"},
      {&error_of<jt::One<std::int64_t>>, R"({"v":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24", Kind::data, "v"},
      {&error_of<jt::One<std::int64_t>>, R"({"v":0.0000001})", "invalid type: floating point `0.0000001`, expected i64 at line 1 column 14", Kind::data, "v"},
      {&error_of<jt::Settings>, R"({"max_entries":-1})", "invalid value: integer `-1`, expected usize at line 1 column 17", Kind::data, "max_entries"},
      {&error_of<jt::Settings>, R"({"max_entries":1.5})", "invalid type: floating point `1.5`, expected usize at line 1 column 18", Kind::data, "max_entries"},
      {&error_of<jt::One<float>>, R"({"v":"x"})", "invalid type: string \"x\", expected f32 at line 1 column 8", Kind::data, "v"},
      {&error_of<jt::One<double>>, R"({"v":true})", "invalid type: boolean `true`, expected f64 at line 1 column 9", Kind::data, "v"},
      {&error_of<jt::One<std::vector<std::string>>>, R"({"v":{}})", "invalid type: map, expected a sequence at line 1 column 5", Kind::data, "v"},
      {&error_of<jt::One<std::map<std::string, int>>>, R"({"v":[]})", "invalid type: sequence, expected a map at line 1 column 5", Kind::data, "v"},
      {&error_of<jt::One<jt::DateTime>>, R"({"v":5})", "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at line 1 column 6", Kind::data, "v"},
      {&error_of<jt::One<jt::DateTime>>, R"({"v":"2026-02-30T00:00:00Z"})", "input is out of range at line 1 column 27", Kind::data, "v"},
      {&error_of<jt::One<jt::DateTime>>, R"({"v":"2026-02-03"})", "premature end of input at line 1 column 17", Kind::data, "v"},
      {kAttachment, R"("x")", "invalid type: string \"x\", expected struct Attachment at line 1 column 3"},
      {kAttachment, R"(true)", "invalid type: boolean `true`, expected struct Attachment at line 1 column 4"},
      // A given string is quoted with the writer's escaping.
      {&error_of<jt::One<std::uint8_t>>, R"({"v":"a\"b\n\u0001é"})", "invalid type: string \"a\\\"b\\n\\u0001é\", expected u8 at line 1 column 21", Kind::data, "v"},
      // Position on a later line: the column counts that line's bytes.
      {kAttachment, "{\n  \"id\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 9", Kind::data, "id"},
  });
}

TEST(ReadErrors, Choices) {
  check({
      {kMessage, R"({"role":"User"})", "unknown variant `User`, expected one of `user`, `assistant`, `system`, `tool` at line 1 column 14", Kind::data, "role"},
      // Aliases that are listed appear in declaration order; hidden ones do not.
      {&error_of<jt::One<jt::Stage>>, R"({"v":"Done"})", "unknown variant `Done`, expected one of `triage`, `schedule`, `scheduled`, `done` at line 1 column 11", Kind::data, "v"},
      {kMessage, R"({"role":{"Usr":null}})", "unknown variant `Usr`, expected one of `user`, `assistant`, `system`, `tool` at line 1 column 14", Kind::data, "role"},
      {kMessage, R"({"role":{"user":1}})", "invalid type: integer `1`, expected unit at line 1 column 17", Kind::data, "role"},
      // Anything but a string or an object is a syntax error in text.
      {kMessage, R"({"role":null})", "expected value at line 1 column 9", Kind::syntax, "role"},
      {kMessage, R"({"role":3})", "expected value at line 1 column 9", Kind::syntax, "role"},
      {kMessage, R"({"role":true})", "expected value at line 1 column 9", Kind::syntax, "role"},
      {kMessage, R"({"role":["user"]})", "expected value at line 1 column 9", Kind::syntax, "role"},
      {kMessage, R"({"role":{}})", "expected value at line 1 column 10", Kind::syntax, "role"},
      {kMessage, R"({"role":{"user":null,"tool":null}})", "expected value at line 1 column 20", Kind::syntax, "role"},
  });
}

TEST(ReadErrors, ArrayForm) {
  check({
      // The length error names the first needed key that the array does not
      // reach; an optional key written as null has no default.
      {kAttachment, R"(["a"])", "invalid length 1, expected struct Attachment with 4 elements at line 1 column 5"},
      {kAttachment, R"([])", "invalid length 0, expected struct Attachment with 4 elements at line 1 column 2"},
      {kMessage, R"(["m","user","c","2026-03-01T08:15:30Z"])", "invalid length 4, expected struct Message with 10 elements at line 1 column 39"},
      {&error_of<jt::One<int>>, R"([])", "invalid length 0, expected struct One with 1 elements at line 1 column 2"},
      // Elements beyond the record's keys.
      {&error_of<jt::One<int>>, R"([1,2])", "trailing characters at line 1 column 4", Kind::syntax},
      {&error_of<jt::One<int>>, R"([1,])", "trailing comma at line 1 column 4", Kind::syntax},
      {kAttachment, R"(["a",5])", "invalid type: integer `5`, expected a string at line 1 column 6", Kind::data, "[1]"},
  });
}

TEST(ReadErrors, AlternativesAndPaths) {
  check({
      {&error_of<jt::Job>, R"({"id":"j","schedule":{"minutes":-5}})", "data did not match any variant of untagged enum Schedule at line 1 column 36", Kind::data, "schedule"},
      // A repeated key inside a shape is that shape's failure, not a
      // duplicate-field error.
      {&error_of<jt::Job>, R"({"id":"j","schedule":{"expr":"a","expr":"b"}, "x":1})",
       "data did not match any variant of untagged enum Schedule at line 1 column 44", Kind::data, "schedule"},
      {&error_of<jt::Job>, R"({"id":"j","schedule":{"expr":"a"},"aud":[1]})",
       "data did not match any variant of untagged enum Audience at line 1 column 44", Kind::data, "aud"},
      // At the top, with nothing around it to point past, there is no position.
      {&error_of<jt::Audience>, "5", "data did not match any variant of untagged enum Audience"},
      {&error_of<jt::Collections>, R"({"sorted":{"k":{"id":7}}})", "invalid type: integer `7`, expected a string at line 1 column 22", Kind::data, "sorted.k.id"},
      {&error_of<jt::Collections>, R"({"grid":[[1],[2,"x"]]})", "invalid type: string \"x\", expected i64 at line 1 column 19", Kind::data, "grid[1][1]"},
      {&error_of<jt::Collections>, R"({"counts":{"a":-1}})", "invalid value: integer `-1`, expected u32 at line 1 column 17", Kind::data, "counts.a"},
  });
}

TEST(ReadErrors, Syntax) {
  check({
      {kValue, "", "EOF while parsing a value at line 1 column 0", Kind::syntax},
      {kValue, "  \n ", "EOF while parsing a value at line 2 column 1", Kind::syntax},
      {kValue, "{", "EOF while parsing an object at line 1 column 1", Kind::syntax},
      {kValue, R"({"a")", "EOF while parsing an object at line 1 column 4", Kind::syntax},
      {kValue, R"({"a":)", "EOF while parsing a value at line 1 column 5", Kind::syntax},
      {kValue, R"({"a":1)", "EOF while parsing an object at line 1 column 6", Kind::syntax},
      {kValue, "[1,", "EOF while parsing a value at line 1 column 3", Kind::syntax},
      {kValue, "[1", "EOF while parsing a list at line 1 column 2", Kind::syntax},
      {kValue, R"("abc)", "EOF while parsing a string at line 1 column 4", Kind::syntax},
      {kValue, R"({"a":1,})", "trailing comma at line 1 column 8", Kind::syntax},
      {kValue, "[1,]", "trailing comma at line 1 column 4", Kind::syntax},
      {kValue, "{1:2}", "key must be a string at line 1 column 2", Kind::syntax},
      {kValue, R"({"a" 1})", "expected `:` at line 1 column 6", Kind::syntax},
      {kValue, "[1 2]", "expected `,` or `]` at line 1 column 4", Kind::syntax},
      {kValue, R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8", Kind::syntax},
      {kValue, "tru", "EOF while parsing a value at line 1 column 3", Kind::syntax},
      {kValue, "trux", "expected ident at line 1 column 4", Kind::syntax},
      {kValue, "01", "invalid number at line 1 column 2", Kind::syntax},
      {kValue, "1.", "EOF while parsing a value at line 1 column 2", Kind::syntax},
      {kValue, "1.x", "invalid number at line 1 column 3", Kind::syntax},
      {kValue, "1e+", "EOF while parsing a value at line 1 column 3", Kind::syntax},
      {kValue, "-", "EOF while parsing a value at line 1 column 1", Kind::syntax},
      {kValue, "-x", "invalid number at line 1 column 2", Kind::syntax},
      {kValue, "1e400", "number out of range at line 1 column 5", Kind::syntax},
      {kValue, R"("\x")", "invalid escape at line 1 column 3", Kind::syntax},
      {kValue, R"("\u12G4")", "invalid escape at line 1 column 7", Kind::syntax},
      {kValue, R"("\u12")", "EOF while parsing a string at line 1 column 6", Kind::syntax},
      {kValue, R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 7", Kind::syntax},
      {kValue, R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13", Kind::syntax},
      {kValue, R"("\udc00")", "lone trailing surrogate in hex escape at line 1 column 7", Kind::syntax},
      {kValue, "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3", Kind::syntax},
      {kValue, "\"a\xff\"", "invalid unicode code point at line 1 column 3", Kind::syntax},
      {kValue, "\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2", Kind::syntax},
      {kValue, "\xef\xbb\xbf{}", "expected value at line 1 column 1", Kind::syntax},
      {kValue, "@", "expected value at line 1 column 1", Kind::syntax},
      {kValue, "1 2", "trailing characters at line 1 column 3", Kind::syntax},
      {kAttachment, R"({"id":"a","filename":"f"} x)", "trailing characters at line 1 column 27", Kind::syntax},
      // Unknown keys are skipped, but what they hold must still be JSON.
      {kAttachment, R"({"x":[1,}], "id":"a","filename":"f"})", "expected value at line 1 column 9", Kind::syntax},
  });
}

TEST(ReadErrors, DepthLimit) {
  EXPECT_TRUE(json::parse(nested(127)).has_value());
  check({
      {kValue, nested(128), "recursion limit exceeded at line 1 column 128", Kind::syntax},
      // The limit also guards values that a record skips.
      {kAttachment, R"({"x":)" + nested(127) + "}", "recursion limit exceeded at line 1 column 132", Kind::syntax},
  });
}

// From an in-memory value: the same messages, never a position.
TEST(ReadErrors, FromValue) {
  struct ValueCase {
    json::ReadError (*read)(const json::Value&);
    json::Value value;
    std::string error;
    std::string path = {};
  };
  using J = json::Value;
  auto u64 = &value_error_of<jt::One<std::uint64_t>>;
  auto role = &value_error_of<jt::One<jt::Role>>;
  auto message = &value_error_of<jt::Message>;
  auto attachment = &value_error_of<jt::Attachment>;
  auto audience = &value_error_of<jt::Audience>;
  ValueCase cases[] = {
      {u64, J{{"v", -1}}, "invalid value: integer `-1`, expected u64", "v"},
      {u64, J{{"v", 1.0}}, "invalid type: floating point `1.0`, expected u64", "v"},
      {u64, J{{"v", "7"}}, "invalid type: string \"7\", expected u64", "v"},
      {role, J{{"v", nullptr}}, "invalid type: null, expected string or map", "v"},
      {role, J{{"v", 5}}, "invalid type: integer `5`, expected string or map", "v"},
      {role, J{{"v", J::array()}}, "invalid type: sequence, expected string or map", "v"},
      {role, J{{"v", J::object()}}, "invalid value: map, expected map with a single key", "v"},
      {role, J{{"v", {{"user", nullptr}, {"tool", nullptr}}}}, "invalid value: map, expected map with a single key", "v"},
      {role, J{{"v", {{"user", 1}}}}, "invalid type: integer `1`, expected unit", "v"},
      {role, J{{"v", "User"}}, "unknown variant `User`, expected one of `user`, `assistant`, `system`, `tool`", "v"},
      {message, J{{"id", "m"}}, "missing field `role`"},
      {message, J{{"id", "m"}, {"role", "user"}, {"content", "c"}, {"created_at", "2026-03-01T08:15:30Z"},
                  {"attachments", J::array({J{{"id", 1}}})}},
       "invalid type: integer `1`, expected a string", "attachments[0].id"},
      {attachment, J::array({"a"}), "invalid length 1, expected struct Attachment with 4 elements"},
      {attachment, J::array({"a", "b", "c", nullptr, 5}), "invalid length 5, expected fewer elements in array"},
      {attachment, J(3.5), "invalid type: floating point `3.5`, expected struct Attachment"},
      {audience, J(5), "data did not match any variant of untagged enum Audience"},
  };
  for (const auto& c : cases) {
    json::ReadError e = c.read(c.value);
    EXPECT_EQ(e.text(), c.error) << c.value.dump();
    EXPECT_EQ(e.line, 0u);
    EXPECT_EQ(e.path, c.path) << c.value.dump();
  }
}

}  // namespace
