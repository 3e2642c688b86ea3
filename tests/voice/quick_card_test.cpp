#include "voice/quick/quick_card.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/text/text.hpp"
#include "http/url/whatwg_url.hpp"
#include "json/codec.hpp"
#include "json/writer.hpp"

namespace ombrel::voice {
namespace {

using Json = nlohmann::json;

struct CardCase {
  const char* name;
  std::string input;     // the worker's "card" as JSON text
  std::string expected;  // the card as written, or "none"
};

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

std::string items_json(int invalid, int valid) {
  std::string out = "[";
  for (int i = 0; i < invalid; ++i) out += R"({"detail":"no title"},)";
  for (int i = 0; i < valid; ++i) out += R"({"title":"t)" + std::to_string(i) + R"("},)";
  out.back() = ']';
  return out;
}

std::string kept_items(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += R"({"title":"t)" + std::to_string(i) + R"("},)";
  out.back() = ']';
  return out;
}

std::string sources_json(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += R"({"url":"https://s)" + std::to_string(i) + R"(.example"},)";
  out.back() = ']';
  return out;
}

std::string kept_sources(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    const std::string host = "s" + std::to_string(i) + ".example";
    out += R"({"title":")" + host + R"(","url":"https://)" + host + R"(/"},)";
  }
  out.back() = ']';
  return out;
}

bool holds_rounded_bound(const Json& value) {
  if (value.is_number_float()) return value.get<double>() >= 10000.0 || value.get<double>() <= -10000.0;
  if (!value.is_structured()) return false;
  for (const auto& member : value) {
    if (holds_rounded_bound(member)) return true;
  }
  return false;
}

std::vector<CardCase> card_cases() {
  const std::string weather_head = R"({"kind":"weather","title":"W","weather":)";
  return {
      // Shape and kind.
      {"not an object", R"(["list"])", "none"},
      {"null", "null", "none"},
      {"kind in capitals", R"({"kind":"List","title":"T","items":[{"title":"a"}]})", "none"},
      {"unknown kind", R"({"kind":"map","title":"T","summary":"s"})", "none"},
      {"no title", R"({"kind":"summary","title":"  \t ","summary":"s"})", "none"},
      {"plain summary", R"({"kind":"summary","title":"T","subtitle":"sub","summary":"S","extra":1})",
       R"({"kind":"summary","subtitle":"sub","summary":"S","title":"T"})"},
      {"summary kind without summary text", R"({"kind":"summary","title":"T"})", "none"},
      {"empty list without summary", R"({"kind":"list","title":"T","items":[]})", "none"},
      {"empty list with summary", R"({"kind":"list","title":"T","items":[],"summary":" S "})",
       R"({"kind":"summary","summary":"S","title":"T"})"},

      // Texts.
      {"200-byte title cut then trimmed",
       R"({"kind":"summary","summary":"s","title":")" + repeated("x", 88) + " \u00e9" + repeated("y", 109) + R"("})",
       R"({"kind":"summary","summary":"s","title":")" + repeated("x", 88) + R"("})"},
      {"title cut on a character boundary",
       R"({"kind":"summary","summary":"s","title":"a)" + repeated("\u00e9", 99) + R"(b"})",
       R"({"kind":"summary","summary":"s","title":"a)" + repeated("\u00e9", 44) + R"("})"},
      {"tab and CR become spaces, LF stays", R"({"kind":"summary","summary":"s\u0085t","title":"A\tB\rC\nD"})",
       R"({"kind":"summary","summary":"s t","title":"A B C\nD"})"},

      // Lists and facts.
      {"12 items keep 8", R"({"kind":"list","title":"T","items":)" + items_json(0, 12) + "}",
       R"({"items":)" + kept_items(8) + R"(,"kind":"list","title":"T"})"},
      {"3 invalid then 9 valid keep 8", R"({"kind":"list","title":"T","items":)" + items_json(3, 9) + "}",
       R"({"items":)" + kept_items(8) + R"(,"kind":"list","title":"T"})"},
      {"item detail and non-object items",
       R"({"kind":"list","title":"T","items":["x",{"title":"a","detail":7},{"title":"b","detail":" d "}]})",
       R"({"items":[{"title":"a"},{"detail":"d","title":"b"}],"kind":"list","title":"T"})"},
      {"facts need label and value",
       R"({"kind":"facts","title":"T","facts":[{"label":"L"},{"label":"L","value":"V","x":1}]})",
       R"({"facts":[{"label":"L","value":"V"}],"kind":"facts","title":"T"})"},

      // Sports.
      {"scores, colours and status",
       R"({"kind":"sports","title":"T","sports":{"status":"Live","league":"L","teams":[)"
       R"({"name":"A","score":3,"color":" #A1B2C3 ","home":true,"short":"ABCDEFG"},)"
       R"({"name":"B","score":12000,"color":"#12345","home":"yes"},{"name":"C"}]}})",
       R"({"kind":"sports","sports":{"league":"L","teams":[)"
       R"({"color":"#a1b2c3","home":true,"name":"A","score":"3","short":"ABCDE"},{"name":"B"}]},"title":"T"})"},
      {"text score, negative score, colour without #",
       R"({"kind":"sports","title":"T","sports":{"status":"final","teams":[)"
       R"({"name":"A","score":"2-1","color":"a1b2c3"},{"name":"B","score":-1,"record":"10-2"}]}})",
       R"({"kind":"sports","sports":{"status":"final","teams":[)"
       R"({"name":"A","score":"2-1"},{"name":"B","record":"10-2"}]},"title":"T"})"},
      {"sports without teams falls back", R"({"kind":"sports","title":"T","summary":"S","sports":"x"})",
       R"({"kind":"summary","summary":"S","title":"T"})"},

      // Weather numbers, icons and units.
      {"temperature texts and bounds",
       weather_head + R"({"unit":"C","now":{"temp":"21.46","icon":"partly"},"high":9999.96,"low":-0.04,)"
                      R"("days":[{"label":"Mon","high":10000,"low":"abc","icon":"Sun"},)"
                      R"({"label":"Tue","high":21,"low":" -3.25 ","icon":"tornado","condition":"Dry"}]}})",
       R"({"kind":"weather","title":"W","weather":{"days":[{"label":"Mon"},)"
       R"({"condition":"Dry","high":21.0,"label":"Tue","low":-3.3}],"high":10000.0,"low":-0.0,)"
       R"("now":{"icon":"partly","temp":21.5},"unit":"C"}})"},
      {"lower-case unit dropped, now by condition only",
       weather_head + R"({"unit":"c","location":"Ely","now":{"condition":"Fog"}}})",
       R"({"kind":"weather","title":"W","weather":{"location":"Ely","now":{"condition":"Fog"}}})"},
      {"weather unusable falls back to summary",
       weather_head + R"({"unit":"F","now":{"icon":"Rain"},"days":[{"high":3},"x"]},"summary":"S"})",
       R"({"kind":"summary","summary":"S","title":"W"})"},
      {"weather unusable without summary", weather_head + R"({"now":{"icon":"Rain"}}})", "none"},

      // Sources.
      {"source schemes, capitals and titles",
       R"({"kind":"summary","title":"T","summary":"S","sources":[)"
       R"({"url":"ftp://example.com/x"},{"url":"javascript:void%200"},{"url":"/relative/path"},)"
       R"({"url":" HTTPS://EXAMPLE.COM "},{"url":"http://a.example:80/p?q#f","title":"A"},)"
       R"({"url":"https://user:pw@example.com/"},{"url":"https://user@example.com/"},)"
       R"({"url":"https://b\u00fccher.example/"},{"url":"https://[::1]:8443/x"}]})",
       R"({"kind":"summary","sources":[{"title":"example.com","url":"https://example.com/"},)"
       R"({"title":"A","url":"http://a.example/p?q#f"},{"title":"[::1]","url":"https://[::1]:8443/x"}],)"
       R"("summary":"S","title":"T"})"},
      {"6 sources keep 4", R"({"kind":"summary","title":"T","summary":"S","sources":)" + sources_json(6) + "}",
       R"({"kind":"summary","sources":)" + kept_sources(4) + R"(,"summary":"S","title":"T"})"},
      {"over-long source URL skipped",
       R"({"kind":"summary","title":"T","summary":"S","sources":[{"url":"https://e.example/)" + repeated("a", 600) +
           R"("}]})",
       R"({"kind":"summary","summary":"S","title":"T"})"},
  };
}

TEST(QuickCard, GoldenTable) {
  for (const auto& c : card_cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(json::parse(c.input).has_value()) << c.input;
    const auto card = build_quick_card(c.input);
    EXPECT_EQ(card ? json::dump(*card) : std::string("none"), c.expected);
    // A built card is its own card, except where rounding reached the
    // bound (9999.96 is shown as 10000.0, which is out of bounds as input).
    if (card && !holds_rounded_bound(*card)) {
      auto again = build_quick_card(json::dump(*card));
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, *card);
    }
  }
}

// What the text holds beyond the card's own members: the card is built only
// from a text that reads as a JSON value, and reads it the way a value is
// read (the last of a repeated name, escapes decoded, members of the wrong
// type as missing).
TEST(QuickCard, TextReadAsAValue) {
  const std::string summary = R"({"kind":"summary","summary":"S","title":"T"})";
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  const std::vector<CardCase> cases = {
      {"empty text", "", "none"},
      {"a number", "7", "none"},
      {"cut short", R"({"kind":"summary","title":"T","summary":"S")", "none"},
      {"text after the value", R"({"kind":"summary","title":"T","summary":"S"} x)", "none"},
      {"white space around", " \n" + summary + "\t\r\n", summary},
      {"bad syntax in a member the card skips", R"({"kind":"summary","title":"T","summary":"S","x":[1,]})", "none"},
      {"bad UTF-8 in a member the card skips",
       "{\"kind\":\"summary\",\"title\":\"T\",\"summary\":\"S\",\"x\":\"\xff\"}", "none"},
      {"bad UTF-8 in the title", "{\"kind\":\"summary\",\"title\":\"T\xc3\",\"summary\":\"S\"}", "none"},
      {"lone surrogate in a skipped member", R"({"kind":"summary","title":"T","summary":"S","x":"\ud800"})", "none"},
      {"nesting at the limit", R"({"kind":"summary","title":"T","summary":"S","x":)" + deep + "}", summary},
      {"nesting past the limit", R"({"kind":"summary","title":"T","summary":"S","x":[)" + deep + "]}", "none"},
      {"repeated names keep the last", R"({"kind":"list","kind":"summary","title":"A","title":"T","summary":"S"})",
       summary},
      {"a repeated name whose last value is no text", R"({"kind":"summary","title":"T","summary":"S","summary":7})",
       "none"},
      {"repeated list keeps the last", R"({"kind":"list","title":"T","items":[{"title":"a"}],"items":"x"})", "none"},
      {"escapes in names and texts", R"({"ki\u006ed":"summary","title":"\u0054\t","summary":"\"S\""})",
       R"({"kind":"summary","summary":"\"S\"","title":"T"})"},
      {"members of the wrong type",
       R"({"kind":"weather","title":"T","summary":"S","weather":[{"now":{"temp":1}}],"sources":{"url":"https://a.b"}})",
       summary},
      {"nested member of the wrong type", R"({"kind":"sports","title":"T","sports":{"teams":{"name":"A"}}})", "none"},
      {"huge texts",
       R"({"kind":"summary","title":"T","x":")" + repeated("y", 1 << 20) + R"(","summary":")" + repeated("s", 1 << 20) +
           R"("})",
       R"({"kind":"summary","summary":")" + repeated("s", 420) + R"(","title":"T"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto card = build_quick_card(c.input);
    EXPECT_EQ(card ? json::dump(*card) : std::string("none"), c.expected);
  }
}

TEST(QuickCard, CardNumberForms) {
  struct Row {
    std::string in;  // as JSON text
    std::optional<double> out;
  };
  const std::vector<Row> rows = {
      {"21", 21.0},
      {"-7", -7.0},
      {"0.05", 0.1},
      {"-0.05", -0.1},
      {R"("+4.25")", 4.3},
      {R"("1e3")", 1000.0},
      {R"(" .5 ")", 0.5},
      {R"("1,5")", std::nullopt},
      {R"("nan")", std::nullopt},
      {R"("inf")", std::nullopt},
      {R"("")", std::nullopt},
      {"-9999.94", -9999.9},
      {"-10000.0", std::nullopt},
      {"true", std::nullopt},
      {"18446744073709551615", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    // A weather card with nothing but the temperature: no card without it.
    const auto card = build_quick_card(R"({"kind":"weather","title":"W","weather":{"now":{"temp":)" + row.in + "}}}");
    ASSERT_EQ(card.has_value(), row.out.has_value());
    if (card) {
      const Json& got = card->at("weather").at("now").at("temp");
      EXPECT_TRUE(got.is_number_float());
      EXPECT_DOUBLE_EQ(got.get<double>(), *row.out);
    }
  }
}

// Links already in their normalised form skip the full URL parser; every
// link must come out exactly as the parser serialises it, whichever way it
// went.
TEST(QuickCard, SourceLinksAsTheUrlParserWritesThem) {
  const std::vector<std::string> links = {
      "https://example.com", "http://a.b/c/d?x=1&y=%20", "https://a.b?q", "https://a.b#f", "https://a.b/?",
      "https://a.b/#", "https://a.b//x", "https://a.b/x/", "https://a.b/~u/(x)*+,;=:@!$&", "http://localhost",
      "https://a-b.c-d.example/x/../y", "https://a.b/./x", "https://a.b/x/.", "https://a.b/x/..",
      "https://a.b/%2e/x", "https://a.b/%2E%2E/x", "https://a.b/x%", "https://a.b/x?%zz", "https://1.2.3.4/",
      "https://a.0x10/", "https://a.b.1/", "https://0x7f", "https://example.com./", "https://xn--nxasmq6b.com/",
      "https://a..b/", "https://.a.b/", "https://a.b:443/", "https://a.b:8080/x", "https://user@a.b/",
      "https://a.b/x?y#z", "https://a.b#x#y", "https://a.b#x?y", "https://a.b/x'y", "https://a.b/x?y'z",
      "https://a.b/\\x", "https://A.b/", "HTTPS://a.b/", "Https://a.b/", "https://a.b/x y", "https:///a.b/",
      "https:a.b/", "https://a_b.c/", "https://-a.b-/", "https://a.b/\u00e4", "https://a.b/x{y}",
      "https://a.b/x`y", "https://a.b/x^y", "https://a.b/x|y", "ftp://a.b/", " https://a.b/x ",
  };
  for (const auto& link : links) {
    SCOPED_TRACE(link);
    const auto card = build_quick_card(R"({"kind":"summary","title":"T","summary":"S","sources":[)" +
                                       json::dump(Json{{"url", link}}) + "]}");
    ASSERT_TRUE(card.has_value());
    const auto url = http::parse_whatwg_url(core::trim(link));
    if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host || url->has_credentials()) {
      EXPECT_FALSE(card->contains("sources"));
      continue;
    }
    ASSERT_TRUE(card->contains("sources"));
    EXPECT_EQ(card->at("sources"), (Json::array({Json{{"title", url->hostname()}, {"url", url->href()}}})));
  }
}

// The worker's reply keeps its card as text; everything else is read as a
// value.
TEST(QuickCard, ReplyWithItsCardAsText) {
  struct Row {
    const char* name;
    std::string line;
    std::string value;  // as written, or "none" when the line is no JSON
    std::optional<std::string> card;
  };
  const std::vector<Row> rows = {
      {"card and members", R"({"kind":"card","card": {"x": [1, 2]} ,"id":"a"})", R"({"id":"a","kind":"card"})",
       R"({"x": [1, 2]})"},
      {"repeated card keeps the last", R"({"card":1,"kind":"answer","card":{"a":1},"kind":"card"})",
       R"({"kind":"card"})", R"({"a":1})"},
      {"no card", R"({"kind":"answer","speech":"hi"})", R"({"kind":"answer","speech":"hi"})", std::nullopt},
      {"no object", R"(["card"])", R"(["card"])", std::nullopt},
      {"bad card text", R"({"kind":"card","card":{"a":})", "none", std::nullopt},
      {"text after the object", R"({"kind":"card"}{})", "none", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto reply = read_quick_reply(row.line);
    EXPECT_EQ(reply ? json::dump(reply->value) : std::string("none"), row.value);
    if (reply) EXPECT_EQ(reply->card, row.card);
  }
}

}  // namespace
}  // namespace ombrel::voice
