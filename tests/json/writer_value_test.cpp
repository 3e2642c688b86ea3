// The writer's string and number forms, and free-form values.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "json/codec.hpp"
#include "json/writer.hpp"

namespace {

namespace json = ombrel::json;
using Json = json::Value;

std::string escaped(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

TEST(Writer, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
      {std::string("a\x00" "b", 3), R"("a\u0000b")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"line\nfeed\x01", R"("line\nfeed\u0001")"},
      {"/\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"/\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      // Bytes that are not UTF-8 become U+FFFD, one per ill-formed subpart.
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"a\xc3", "\"a\xef\xbf\xbd\""},
      {"\xe2\x82", "\"\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"long run of plain ascii text then \"quote\" and \x1f", R"("long run of plain ascii text then \"quote\" and \u001f")"},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.in;
}

TEST(Writer, FindsEachSpecialByteWhereverItFalls) {
  // The scan for bytes to escape or check goes by blocks of sixteen, then
  // eight, then one: a special byte must be found at any offset, by the
  // writer and by the reader, and the bytes at the edges of the class (a
  // space, DEL) must pass untouched.
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"},   {"\x01", "\\u0001"},   {"\x1f", "\\u001f"},         {"\n", "\\n"},
      {" ", " "},      {"\x7f", "\x7f"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\xef\xbf\xbd"},
  };
  for (const auto& [raw, written] : specials) {
    for (std::size_t at = 0; at <= 40; ++at) {
      const std::string before(at, 'a');
      const std::string after(40 - at, 'b');
      const std::string text = escaped(before + raw + after);
      EXPECT_EQ(text, "\"" + before + written + after + "\"") << at;
      if (raw != "\xff") EXPECT_EQ(json::parse(text).value(), Json(before + raw + after)) << at;
    }
  }
}

TEST(Writer, Numbers) {
  struct Case {
    Json value;
    const char* text;
  } cases[] = {
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Json(0), "0"},
      {Json(1.0), "1.0"},
      {Json(-0.0), "-0.0"},
      {Json(0.1), "0.1"},
      {Json(100.0), "100.0"},
      {Json(1e15), "1000000000000000.0"},
      {Json(1e16), "1e16"},
      {Json(1.5e300), "1.5e300"},
      {Json(123456.789), "123456.789"},
      {Json(0.0001), "0.0001"},
      {Json(0.00001), "0.00001"},
      {Json(0.000001), "1e-6"},
      {Json(1.5e-7), "1.5e-7"},
      {Json(5e-324), "5e-324"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
      {Json(std::nan("")), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dump(c.value), c.text) << c.text;
  std::string out;
  json::append_float(out, 0.1f);
  out += ' ';
  json::append_float(out, 16777216.0f);
  EXPECT_EQ(out, "0.1 16777216.0");
}

// Whatever double is written reads back as the same double.
TEST(Writer, FloatsRoundTrip) {
  std::mt19937_64 rng(20260301);
  for (int i = 0; i < 20000; ++i) {
    double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    std::string text = json::dump(Json(d));
    auto back = json::parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_TRUE(back->is_number_float()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back->get<double>()), std::bit_cast<std::uint64_t>(d)) << text;
  }
}

TEST(Value, NumbersAreReadExactly) {
  struct Case {
    const char* text;
    Json::value_t type;
    const char* written;
  } cases[] = {
      {"18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
      {"-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
      {"0", Json::value_t::number_unsigned, "0"},
      {"-0", Json::value_t::number_float, "-0.0"},
      {"1.0", Json::value_t::number_float, "1.0"},
      {"1e2", Json::value_t::number_float, "100.0"},
      {"1E-2", Json::value_t::number_float, "0.01"},
      {"18446744073709551616", Json::value_t::number_float, "1.8446744073709552e19"},
      {"-9223372036854775809", Json::value_t::number_float, "-9.223372036854776e18"},
      {"1e-400", Json::value_t::number_float, "0.0"},
      {"0.1000000000000000055511151231257827", Json::value_t::number_float, "0.1"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(v->type(), c.type) << c.text;
    EXPECT_EQ(json::dump(*v), c.written) << c.text;
  }
}

TEST(Value, ObjectsAreSortedAndTheLaterDuplicateWins) {
  auto v = json::parse(R"({"b":1,"a":{"d":[],"c":{}},"b":{"x":true},"é":"\u00e9","A":null})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(json::dump(*v), R"({"A":null,"a":{"c":{},"d":[]},"b":{"x":true},"é":"é"})");
  EXPECT_EQ(json::dump(*v, json::Layout::pretty),
            "{\n  \"A\": null,\n  \"a\": {\n    \"c\": {},\n    \"d\": []\n  },\n  \"b\": {\n    \"x\": true\n  },\n  \"é\": \"é\"\n}");
}

TEST(Value, StringsDecodeEscapes) {
  auto v = json::parse(R"(["\"\\\/\b\f\n\r\t", "\u0041\u00e9\u20ac\ud83d\ude00", "\u0000"])");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)[0], "\"\\/\b\f\n\r\t");
  EXPECT_EQ((*v)[1], "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ((*v)[2], std::string(1, '\0'));
}

// The same text through our reader and the value container's own parser
// gives equal values, and our writer's compact text is what the container's
// dump gives for values without floats.
TEST(Value, AgreesWithTheContainersOwnParser) {
  const char* text = R"({"z":[1,-2,{"k":"v\n\u0001"}],"a":{"b":[true,false,null],"c":""},"n":18446744073709551615})";
  auto ours = json::parse(text);
  ASSERT_TRUE(ours.has_value());
  Json theirs = Json::parse(text);
  EXPECT_EQ(*ours, theirs);
  EXPECT_EQ(json::dump(*ours), theirs.dump());
}

}  // namespace
