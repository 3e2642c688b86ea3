// Records read and written through their field tables.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/codec.hpp"
#include "json/record.hpp"
#include "test_records.hpp"

namespace {

namespace json = ombrel::json;

template <class T>
T read_ok(std::string_view text) {
  auto r = json::from_text<T>(text);
  EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error().text());
  return r ? std::move(*r) : T{};
}

// Reading and writing back again: what each field's rules give.
TEST(Record, RoundTripsThroughItsRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // Only the always-written keys; the absent list written as null.
      {R"({"id":"m","role":"user","content":"c","created_at":"2026-03-01T08:15:30Z"})",
       R"({"id":"m","role":"user","content":"c","created_at":"2026-03-01T08:15:30Z","attachments":null,"pinned":false,"retries":2})"},
      // Keys in any order, white space anywhere, unknown keys skipped with
      // whatever they hold; a never-written key is read and dropped.
      {"{ \"reasoning\" : \"r\", \"x\": {\"deep\": [1, {\"y\": null}, \"\\u00e9\"]},\n \"retries\": 0, \"provider\": \"p\",\n"
       "  \"created_at\": \"2026-03-01 10:15:30+02:00\", \"content\": \"c\", \"role\": {\"tool\": null}, \"id\": \"m\",\n"
       "  \"attachments\": [], \"stage\": \"schedule\" }",
       R"({"id":"m","role":"tool","content":"c","created_at":"2026-03-01T08:15:30Z","attachments":[],"provider":"p","pinned":false,"retries":0,"stage":"scheduled"})"},
      // null for an optional key is absent; left out or written null as the
      // key says.
      {R"({"id":"m","role":"user","content":"c","created_at":"2026-03-01T08:15:30Z","attachments":null,"provider":null,"stage":null})",
       R"({"id":"m","role":"user","content":"c","created_at":"2026-03-01T08:15:30Z","attachments":null,"pinned":false,"retries":2})"},
      // The array form reads like the object form; trailing keys with
      // defaults may be left off.
      {R"(["m","assistant","c","2026-03-01T08:15:30.250Z",[["a","f"]]])",
       R"({"id":"m","role":"assistant","content":"c","created_at":"2026-03-01T08:15:30.250Z","attachments":[{"id":"a","filename":"f","data_url":""}],"pinned":false,"retries":2})"},
      {R"(["m","user","c","2026-03-01T08:15:30Z",null,"p",true,7,"r",{"sched":null}])",
       R"({"id":"m","role":"user","content":"c","created_at":"2026-03-01T08:15:30Z","attachments":null,"provider":"p","pinned":true,"retries":7,"stage":"scheduled"})"},
  };
  for (const auto& c : cases) {
    auto m = read_ok<jt::Message>(c.in);
    EXPECT_EQ(json::to_text(m), c.out) << c.in;
    // What is written reads back to the same text.
    EXPECT_EQ(json::to_text(read_ok<jt::Message>(json::to_text(m))), c.out);
  }
}

TEST(Record, DefaultsApplyOnlyToMissingKeys) {
  auto s = read_ok<jt::Settings>("{}");
  EXPECT_EQ(s.theme, "plain");  // from its default function
  EXPECT_FALSE(s.url.has_value());
  EXPECT_TRUE(s.auto_connect);
  EXPECT_EQ(s.max_entries, 1000u);
  EXPECT_EQ(json::to_text(s), R"({"theme":"plain","url":null,"auto_connect":true,"max_entries":1000})");
  // An empty array is the same record: every key has a default.
  EXPECT_EQ(json::to_text(read_ok<jt::Settings>("[]")), json::to_text(s));
  EXPECT_EQ(json::to_text(read_ok<jt::Settings>(R"(["dark","u",false,0,["t"]])")),
            R"({"theme":"dark","url":"u","auto_connect":false,"max_entries":0,"tags":["t"]})");
  // A default never stands in for null.
  EXPECT_FALSE(json::from_text<jt::Settings>(R"({"auto_connect":null})").has_value());
  // An optional member constructed with a value still reads a missing key as
  // absent.
  jt::Attachment a = read_ok<jt::Attachment>(R"({"id":"a","filename":"f"})");
  EXPECT_FALSE(a.stored_path.has_value());
  EXPECT_EQ(a.data_url, "");
}

TEST(Record, AliasesAndPredicates) {
  auto r = read_ok<jt::Renamed>(R"({"label":"x","size":0})");
  EXPECT_EQ(r.name, "x");
  EXPECT_EQ(json::to_text(r), R"({"name":"x"})");
  r.size = 5;
  EXPECT_EQ(json::to_text(r), R"({"name":"x","size":5})");
}

TEST(Record, MapsKeepTheLaterMemberWhileRecordsRefuseARepeat) {
  auto c = read_ok<jt::Collections>(
      R"({"sorted":{"b":{"id":"1","filename":"x","stored_path":"p"},"a":{"id":"2","filename":"y"},"b":{"id":"3","filename":"z"}},)"
      R"("counts":{"x":1,"x":2}})");
  ASSERT_EQ(c.sorted.size(), 2u);
  EXPECT_EQ(c.sorted.at("b").id, "3");
  // The replaced member left nothing behind.
  EXPECT_FALSE(c.sorted.at("b").stored_path.has_value());
  EXPECT_EQ(c.counts.at("x"), 2u);
  // Sorted maps write in key order.
  EXPECT_EQ(json::to_text(c),
            R"({"sorted":{"a":{"id":"2","filename":"y","data_url":""},"b":{"id":"3","filename":"z","data_url":""}},"counts":{"x":2},"grid":[],"extra":null})");
  auto dup = json::from_text<jt::Attachment>(R"({"id":"1","filename":"x","id":"2"})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message, "duplicate field `id`");
}

TEST(Record, ChoiceForms) {
  struct Case {
    const char* in;
    jt::Stage want;
  } cases[] = {
      {R"({"v":"triage"})", jt::Stage::triage},
      {R"({"v":"schedule"})", jt::Stage::scheduled},
      {R"({"v":"sched"})", jt::Stage::scheduled},
      {R"({"v":{"done":null}})", jt::Stage::done},
      {R"({"v":{ "schedule" : null }})", jt::Stage::scheduled},
  };
  for (const auto& c : cases) {
    auto r = read_ok<jt::One<jt::Stage>>(c.in);
    EXPECT_EQ(r.v, c.want) << c.in;
    auto from_value = json::from_value<jt::One<jt::Stage>>(json::parse(c.in).value());
    ASSERT_TRUE(from_value.has_value()) << c.in;
    EXPECT_EQ(from_value->v, c.want);
  }
  EXPECT_EQ(json::to_text(jt::One<jt::Stage>{jt::Stage::scheduled}), R"({"v":"scheduled"})");
  EXPECT_EQ(json::choice_text(jt::Role::assistant), "assistant");
}

TEST(Record, AlternativesTakeTheFirstShapeThatReads) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"id":"j","schedule":{"expr":"*/5 * * * *"}})", R"({"id":"j","schedule":{"expr":"*/5 * * * *"}})"},
      {R"({"id":"j","schedule":{"minutes":30,"note":"x"}})", R"({"id":"j","schedule":{"minutes":30}})"},
      {R"({"id":"j","schedule":{"minutes":15,"expr":"a"}})", R"({"id":"j","schedule":{"expr":"a"}})"},
      {R"({"id":"j","schedule":{"minutes":15,"expr":7}})", R"({"id":"j","schedule":{"minutes":15}})"},
      {R"({"id":"j","schedule":["e"]})", R"({"id":"j","schedule":{"expr":"e"}})"},
      {R"({"id":"j","schedule":{"expr":"a"},"aud":"x"})", R"({"id":"j","schedule":{"expr":"a"},"aud":"x"})"},
      {R"({"id":"j","schedule":{"expr":"a"},"aud":["x"]})", R"({"id":"j","schedule":{"expr":"a"},"aud":["x"]})"},
      {R"({"id":"j","schedule":{"expr":"a"},"aud":[]})", R"({"id":"j","schedule":{"expr":"a"},"aud":[]})"},
  };
  for (const auto& c : cases) {
    auto job = read_ok<jt::Job>(c.in);
    EXPECT_EQ(json::to_text(job), c.out) << c.in;
    // The in-memory reader tries the same shapes in the same order.
    auto again = json::from_value<jt::Job>(json::parse(c.in).value());
    ASSERT_TRUE(again.has_value()) << c.in;
    EXPECT_EQ(json::to_text(*again), c.out);
  }
  auto single = read_ok<jt::Audience>(R"("x")");
  auto list = read_ok<jt::Audience>(R"(["x"])");
  EXPECT_EQ(single.index(), 0u);
  EXPECT_EQ(list.index(), 1u);
}

TEST(Record, PrettyLayout) {
  jt::Collections c;
  c.sorted["k"] = jt::Attachment{"a", "f", "", "p"};
  c.grid = {{1, -2}, {}};
  c.extra = json::Value::object();
  c.extra["z"] = json::Value::array();
  c.extra["a"] = {{"n", nullptr}};
  EXPECT_EQ(json::to_pretty_text(c),
            "{\n"
            "  \"sorted\": {\n"
            "    \"k\": {\n"
            "      \"id\": \"a\",\n"
            "      \"filename\": \"f\",\n"
            "      \"data_url\": \"\",\n"
            "      \"stored_path\": \"p\"\n"
            "    }\n"
            "  },\n"
            "  \"counts\": {},\n"
            "  \"grid\": [\n"
            "    [\n"
            "      1,\n"
            "      -2\n"
            "    ],\n"
            "    []\n"
            "  ],\n"
            "  \"extra\": {\n"
            "    \"a\": {\n"
            "      \"n\": null\n"
            "    },\n"
            "    \"z\": []\n"
            "  }\n"
            "}");
  EXPECT_EQ(json::to_text(read_ok<jt::Collections>(json::to_pretty_text(c))), json::to_text(c));
}

TEST(Record, InMemoryValueHasTheSameKeysInByteOrder) {
  auto m = read_ok<jt::Message>(
      R"({"id":"m","role":"user","content":"c","created_at":"2026-03-01T08:15:30Z","attachments":[{"id":"a","filename":"f"}],"reasoning":"r"})");
  json::Value v = json::to_value(m);
  EXPECT_EQ(json::dump(v),
            R"({"attachments":[{"data_url":"","filename":"f","id":"a"}],"content":"c","created_at":"2026-03-01T08:15:30Z","id":"m","pinned":false,"retries":2,"role":"user"})");
  auto back = json::from_value<jt::Message>(v);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(json::to_text(*back), json::to_text(m));
}

}  // namespace
