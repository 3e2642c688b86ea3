#include "redaction/json_redaction.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <random>
#include <string>
#include <vector>

namespace ombrel::redaction {
namespace {

using nlohmann::json;

std::string sanitized(const json& value) { return write_compact_json(sanitize_json_for_display(value)); }

TEST(SecretMemberNames, NormalisedComparison) {
  for (const char* name : {"token", "TOKEN", "Token", "password", "pass_word", "API_KEY", "api-key", "apiKey",
                           "ApiKey", "secret", "passwd", "s-e_c-r_e-t"}) {
    EXPECT_TRUE(is_secret_member_name(name)) << name;
  }
  for (const char* name : {"access_token", "client_secret", "secret_key", "auth", "tokens", "", "pass", "key"}) {
    EXPECT_FALSE(is_secret_member_name(name)) << name;
  }
}

TEST(SanitizeJson, SecretMembersAreMaskedWhateverTheirValue) {
  const json in = {{"API_KEY", {{"nested", 1}}}, {"token", 5}, {"Password", nullptr}, {"keep", "plain"}};
  EXPECT_EQ(sanitized(in), R"({"API_KEY":"[REDACTED]","Password":"[REDACTED]","keep":"plain","token":"[REDACTED]"})");
  // Not a secret name: the value still passes the text rules.
  EXPECT_EQ(sanitized(json{{"access_token", "Bearer abc"}, {"n", "x"}}), R"({"access_token":"[REDACTED]","n":"x"})");
}

TEST(SanitizeJson, ObjectsComeOutInNameOrder) {
  const json in = json::parse(R"({"b":1,"a":{"d":[3,{"z":1,"y":2}],"c":true}})");
  EXPECT_EQ(sanitized(in), R"({"a":{"c":true,"d":[3,{"y":2,"z":1}]},"b":1})");
}

TEST(SanitizeJson, ScalarsPassAndStringsAreRedacted) {
  const json in = {{"n", 1.5}, {"i", -3}, {"u", 18446744073709551615ull}, {"b", false}, {"z", nullptr},
                   {"s", "see /srv/data/notes.txt with Bearer abc"}};
  EXPECT_EQ(sanitized(in),
            R"({"b":false,"i":-3,"n":1.5,"s":"see notes.txt with [REDACTED]","u":18446744073709551615,"z":null})");
  // A bare value with no member name.
  EXPECT_EQ(sanitize_json_for_display(json("password=x")), json("[REDACTED]"));
}

TEST(SanitizeJson, IdentifierAndTimeValues) {
  struct Case {
    const char* member;
    const char* value;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"created_at", "2024-05-01T10:00:00.123+02:00", "2024-05-01T10:00:00.123+02:00"},
      {"created_at", "some words /srv/x", "some words x"},
      {"id", "user@example.com", "user@example.com"},
      {"id", "/srv/runs/run-1", "run-1"},
      {"id", "", ""},
      {"task_id", "token:abc", "[REDACTED]"},
      {"status", "running", "running"},
      {"agent_ids", "ghp_A1b2C3d4E5f6G7h8I9j0", "[REDACTED]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_json_for_display(json{{c.member, c.value}}), (json{{c.member, c.expected}}))
        << c.member << " = " << c.value;
  }
  // Array elements take the array's member name.
  EXPECT_EQ(sanitize_json_for_display(json{{"children", {"a-1", "password=z"}}}),
            (json{{"children", {"a-1", "[REDACTED]"}}}));
}

TEST(SanitizeJson, EmbeddedJsonIsSanitisedInPlace) {
  const json in = {{"note", R"( {"password":"hunter2","n":1} )"}};
  EXPECT_EQ(sanitized(in), R"({"note":"{\"n\":1,\"password\":\"[REDACTED]\"}"})");
  // Only arrays and objects count; scalars and broken JSON are text.
  EXPECT_EQ(sanitized(json{{"note", R"("token=abc" x)"}}), R"({"note":"[REDACTED] x"})");
  EXPECT_EQ(sanitized(json{{"note", R"({"a":1} trailing token=x)"}}), R"({"note":"{\"a\":1} trailing [REDACTED]"})");
  EXPECT_EQ(sanitized(json{{"note", R"([1,"Bearer x"])"}}), R"({"note":"[1,\"[REDACTED]\"]"})");
}

TEST(SanitizeJson, EscapedAssignmentsInStrings) {
  // Quotes written as \u0022 escapes inside the text itself.
  EXPECT_EQ(sanitize_json_for_display(json{{"log", "cfg \\u0022api_key\\u0022:\\u0022v\\u0022"}}),
            (json{{"log", "cfg [REDACTED]"}}));
}

TEST(SanitizeJson, QuotedSecretMembersInTextLoseTheirWholeValue) {
  // The escaped-assignment pass alone would stop at the first space or
  // comma and show the rest of the value.
  EXPECT_EQ(sanitize_json_for_display(json{{"log", R"(cfg {"password": "correct horse battery"} end)"}}),
            (json{{"log", "cfg {[REDACTED] end"}}));
  EXPECT_EQ(sanitize_json_for_display(json{{"log", R"(cfg {"api_key": "ab,cd", "n": 1})"}}),
            (json{{"log", R"(cfg {[REDACTED], "n": 1})"}}));
  EXPECT_EQ(sanitize_json_for_display(json{{"log", R"(cfg \u0022client_secret\u0022: \u0022a b\u0022)"}}),
            (json{{"log", R"(cfg "client_[REDACTED])"}}));
}

// What the sanitiser gives back, sanitised again, stays as it is: whatever
// one pass brings out (a path the rules' marker ends, an escape that a
// decoded escape spells, a JSON document that redaction leaves behind) that
// pass deals with itself.
TEST(SanitizeJson, SecondPassChangesNothing) {
  struct Case {
    const char* member;
    std::string value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"content", "/APIKEY // :H;/", ""},
      {"content", "Bearer \\u005cu0041bcdef", "[REDACTED]"},
      {"id", "xoxb-\\u005cu0041passwordH;", "[REDACTED];"},
      {"content", "[1] /x/", "[1]"},
      {"content", "\n//[]", "[]"},
      {"content", R"({"a": "b"} /srv/x/)", R"({"a":"b"})"},
      {"content", "plain words", "plain words"},
  };
  for (const Case& c : cases) {
    const json once = sanitize_json_for_display(json{{c.member, c.value}});
    EXPECT_EQ(once, (json{{c.member, c.expected}})) << c.value;
    EXPECT_EQ(sanitize_json_for_display(once), once) << c.value;
    const std::string text = json{{c.member, c.value}}.dump();
    EXPECT_EQ(sanitize_json_text_for_display(text), write_compact_json(once)) << c.value;
  }
}

TEST(SanitizeJson, OversizedStringBecomesLimitText) {
  const std::string big(kMaxRedactionBytes + 1, 'a');
  EXPECT_EQ(sanitize_json_for_display(json{{"text", big}}), (json{{"text", "[REDACTION LIMIT EXCEEDED]"}}));
}

std::string png_data_url() {
  return "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
}

TEST(DataUrls, KeptOnlyWhenSafeAndCanonical) {
  const std::string png = png_data_url();
  EXPECT_TRUE(is_safe_media_data_url(png));
  // A secret in the header shows whether the text rules ran.
  const std::string with_secret = "data:image/png;token=abc;base64,AAAA";
  struct Case {
    std::string value;
    bool kept;
  };
  const std::vector<Case> cases = {
      {with_secret, true},
      {"data: IMAGE/PNG ;token=abc; BASE64 ,AAAA", true},
      {"data:font/woff2;token=abc;base64,AAAA", true},
      {"data:application/octet-stream;token=abc;base64,AA==", true},
      {"data:image/png;token=abc;base64,AAE=", true},
      {"data:image;token=abc;base64,AAAA", true},
      {"data:image/svg+xml;token=abc;base64,AAAA", false},
      {"data:text/html;token=abc;base64,AAAA", false},
      {"data:application/xhtml+xml;token=abc;base64,AAAA", false},
      {"data:application/xml;token=abc;base64,AAAA", false},
      {"data:image/png;token=abc,AAAA", false},
      {"data:image/png;token=abc;base64,AB==", false},
      {"data:image/png;token=abc;base64,AAB=", false},
      {"data:image/png;token=abc;base64,AAA", false},
      {"data:image/png;token=abc;base64,A===", false},
      {"data:image/png;token=abc;base64,AA-A", false},
      {"data:image/png;token=abc;base64,", false},
      {"DATA:image/png;token=abc;base64,AAAA", false},
      {"data:image/png;token=abc;" + std::string(240, 'x') + ";base64,AAAA", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_safe_media_data_url(c.value), c.kept) << c.value;
    const json out = sanitize_json_for_display(json{{"data_url", c.value}});
    if (c.kept) {
      EXPECT_EQ(out["data_url"], c.value);
    } else {
      EXPECT_EQ(out["data_url"].get<std::string>().find("token=abc"), std::string::npos) << c.value;
    }
  }
  // Member name compared without case; any other member gets the text path.
  EXPECT_EQ(sanitize_json_for_display(json{{"Data_URL", with_secret}})["Data_URL"], with_secret);
  EXPECT_NE(sanitize_json_for_display(json{{"image", with_secret}})["image"], with_secret);
  EXPECT_EQ(sanitize_json_for_display(json{{"data_url", png}})["data_url"], png);
}

TEST(DataUrls, DecodedSizeBound) {
  // 8 MiB decoded is the most a kept data URL may carry.
  const std::string head = "data:image/png;base64,";
  const std::string groups(8'388'608 / 3 * 4, 'A');  // 8,388,606 bytes
  const std::string exact = head + groups + "AAA=";      // + 2
  const std::string over = head + groups + "AAAA";       // + 3
  EXPECT_TRUE(is_safe_media_data_url(exact));
  EXPECT_EQ(sanitize_json_for_display(json{{"data_url", exact}})["data_url"], exact);
  EXPECT_FALSE(is_safe_media_data_url(over));
  EXPECT_EQ(sanitize_json_for_display(json{{"data_url", over}})["data_url"], "[REDACTION LIMIT EXCEEDED]");
}

TEST(ParseJsonText, NestingBoundAndStrictness) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json_text(nested(kMaxJsonNesting)).has_value());
  EXPECT_FALSE(parse_json_text(nested(kMaxJsonNesting + 1)).has_value());
  EXPECT_FALSE(parse_json_text("\xEF\xBB\xBF{}").has_value());
  EXPECT_FALSE(parse_json_text("").has_value());
  EXPECT_FALSE(parse_json_text("{} {}").has_value());
  EXPECT_FALSE(parse_json_text("{\"a\":1,}").has_value());
  EXPECT_FALSE(parse_json_text("1e400").has_value());
  EXPECT_TRUE(parse_json_text(" \t\n{}\r\n").has_value());
}

TEST(ParseJsonText, DeepEmbeddedJsonFallsBackToText) {
  // Embedded documents share the nesting budget: past it the string is text.
  const std::string inner = std::string(kMaxJsonNesting, '[') + "\"Bearer x\"" + std::string(kMaxJsonNesting, ']');
  const json out = sanitize_json_for_display(json{{"a", inner}});
  EXPECT_EQ(out["a"], std::string(kMaxJsonNesting, '[') + "\"[REDACTED]\"" + std::string(kMaxJsonNesting, ']'));
}

TEST(RedactJsonStrings, EveryStringAndNothingElse) {
  const json in = json::parse(R"([{"password":"hello","a":[{"t":"Bearer abc","n":1,"p":"/etc/x y"}]},"sk-abcdefgh1"])");
  const json out = redact_json_strings(in, PathPolicy::Label);
  EXPECT_EQ(write_compact_json(out),
            R"([{"a":[{"n":1,"p":"[path:external] y","t":"[REDACTED]"}],"password":"hello"},"[REDACTED]"])");
}

TEST(RedactSensitiveJsonKeys, OnlyNamedMembers) {
  const json in = json::parse(
      R"({"Cookie":"a=b","items":[{"state":{"x":1},"ok":"y"}],"note":"Bearer abc","ID_TOKEN":7,"tokens":"t"})");
  EXPECT_EQ(write_compact_json(redact_sensitive_json_keys(in)),
            R"({"Cookie":"[redacted]","ID_TOKEN":"[redacted]","items":[{"ok":"y","state":"[redacted]"}],)"
            R"("note":"Bearer abc","tokens":"t"})");
  for (const char* name : {"code", "STATE", "ticket", "cookie", "id_token", "access_token", "refresh_token",
                           "code_verifier", "Authorization"}) {
    EXPECT_TRUE(is_sensitive_member_name(name)) << name;
  }
  EXPECT_FALSE(is_sensitive_member_name("codes"));
  EXPECT_FALSE(is_sensitive_member_name("auth"));
}

TEST(WriteCompactJson, EscapesOnlyWhatMustBe) {
  const json in = {{"s", std::string("q\" b\\ c\x01 \n/ \xC3\xA9 \xE2\x80\xA8 \x7F")}};
  EXPECT_EQ(write_compact_json(in), "{\"s\":\"q\\\" b\\\\ c\\u0001 \\n/ \xC3\xA9 \xE2\x80\xA8 \x7F\"}");
}

}  // namespace
}  // namespace ombrel::redaction

namespace ombrel::redaction {
namespace {

// The reply boundary's one-pass rewrite against the value route (parse,
// sanitise, write) on random documents: same acceptance, same bytes.
class RandomJsonText {
 public:
  explicit RandomJsonText(std::uint32_t seed) : rng_(seed) {}

  std::string text(int depth = 0) {
    const int kind = depth >= 4 ? pick(0, 5) : pick(0, 9);
    switch (kind) {
      case 0: return number();
      case 1: return pick(0, 1) ? "true" : "false";
      case 2: return "null";
      case 3:
      case 4:
      case 5: return quoted(string_content(depth));
      case 6:
      case 7: {
        std::string out = "[";
        for (int n = pick(0, 3); n > 0; --n) out += ws() + text(depth + 1) + ws() + (n > 1 ? "," : "");
        return out + "]";
      }
      default: {
        std::string out = "{";
        for (int n = pick(0, 4); n > 0; --n) {
          out += ws() + quoted(key()) + ws() + ":" + ws() + text(depth + 1) + (n > 1 ? "," : "");
        }
        return out + ws() + "}";
      }
    }
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string ws() {
    static const char* kWs[] = {"", "", " ", "\n  ", "\t"};
    return kWs[pick(0, 4)];
  }

  std::string number() {
    static const char* kNumbers[] = {"0",   "-0",   "12",    "-7",     "1.0",   "2.50",  "1e3",  "-1E-2",
                                     "0.1", "1e-400", "18446744073709551615", "18446744073709551616",
                                     "-9223372036854775808", "-9223372036854775809", "123456789012345678901234567890"};
    return kNumbers[pick(0, 14)];
  }

  std::string key() {
    static const char* kKeys[] = {"id",   "a",    "b",        "token", "data_url", "created_at", "status",
                                  "note", "Note", "password", "x\\u0041", "children", "a"};
    return kKeys[pick(0, 12)];
  }

  // Raw JSON string content (already escaped as it stands in the text).
  std::string string_content(int depth) {
    static const char* kPieces[] = {
        "hello",   " ",      "Bearer abc", "token=xyz", "/srv/data/f.txt", "\\\"",   "\\\\",        "\\n",
        "\\u0041", "\\u00e9", "\\ud83d\\ude00", "\xC3\xA9", "https://u:p@h",   "run-1", "2024-01-01T00:00:00Z",
        "\\u0022api_key\\u0022:1", "data:image/png;base64,AAAA", "[REDACTED]", "\\t", "\\/"};
    std::string out;
    if (depth < 3 && pick(0, 5) == 0) {
      // An embedded document, escaped into the string.
      const std::string inner = RandomJsonText(static_cast<std::uint32_t>(rng_())).text(depth + 1);
      return json(inner).dump().substr(1, json(inner).dump().size() - 2);
    }
    for (int n = pick(0, 3); n > 0; --n) out += kPieces[pick(0, 19)];
    return out;
  }

  static std::string quoted(const std::string& raw) { return "\"" + raw + "\""; }

  std::mt19937 rng_;
};

TEST(DisplayRewrite, MatchesTheValueRoute) {
  std::mt19937 seeds(5150);
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = RandomJsonText(static_cast<std::uint32_t>(seeds())).text();
    const std::optional<json> value = parse_json_text(text);
    const std::optional<std::string> rewritten = sanitize_json_text_for_display(text);
    ASSERT_EQ(rewritten.has_value(), value.has_value()) << text;
    if (!value) continue;
    ++accepted;
    ASSERT_EQ(*rewritten, write_compact_json(sanitize_json_for_display(*value))) << text;
  }
  EXPECT_GT(accepted, 2000);
}

// Lists repeat one record's shape, and the rewriter keeps what it learnt of
// the last object at each level (classes of the names, their order) for the
// next one, across replies too. Objects that share a shape, almost share it
// (a member more or less, moved, renamed, spelt with an escape, repeated) or
// take turns must all come out as the value route writes them.
TEST(DisplayRewrite, RepeatedShapesMatchTheValueRoute) {
  // Members as they stand in the text: a raw name and a raw value.
  const std::vector<std::pair<std::string, std::string>> base = {
      {"id", "\"6f1c2a34-9b7e-4d2f-a1c3-0e5b7d9f2a61\""},
      {"title", "\"bench note 7\""},
      {"content", "\"what the bench wrote into note 7\""},
      {"agent_id", "null"},
      {"created_at", "\"2026-12-17T05:40:01.123Z\""},
      {"updated_at", "\"2026-12-17 05:40:01+00:00\""},
      {"seen_by_agent", "false"},
      {"pinned", "true"},
      {"tags", "[\"a\",\"/srv/x/y\",\"sk-abcdefghijkl\"]"},
  };
  const std::vector<std::pair<std::string, std::string>> swaps = {
      {"token", "\"plain\""},
      {"id", "\"Bearer abcdef123456\""},
      {"i\\u0064", "\"run-1\""},
      {"status", "\"{\\\"password\\\":1}\""},
      {"data_url", "\"data:image/png;base64,AAAA\""},
      {"Data_URL", "\"data:image/png;base64,AAAA\""},
      {"created_at", "\"not a time\""},
      {"content", "{\"id\":\"x\",\"k\":[{\"id\":1}]}"},
      {"\\u00e9t\\u00e9", "\"\xC3\xA9\""},
      {"pass_word", "{\"a\":[1,2]}"},
  };
  std::mt19937 rng(77);
  const auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  int objects = 0;
  for (int doc = 0; doc < 300; ++doc) {
    std::vector<std::pair<std::string, std::string>> shape = base;
    std::string text = "[";
    for (int n = static_cast<int>(pick(12)); n >= 0; --n) {
      // Mostly the shape as it was; now and then a change that stays.
      switch (pick(8)) {
        case 0:
          shape[pick(shape.size())] = swaps[pick(swaps.size())];
          break;
        case 1:
          std::swap(shape[pick(shape.size())], shape[pick(shape.size())]);
          break;
        case 2:
          shape.push_back(shape[pick(shape.size())]);
          break;
        case 3:
          if (shape.size() > 1) shape.erase(shape.begin() + static_cast<long>(pick(shape.size())));
          break;
        case 4:
          shape.push_back(swaps[pick(swaps.size())]);
          break;
        default:
          break;
      }
      std::string object = "{";
      for (const auto& [name, value] : shape) object += (object.size() > 1 ? "," : "") + ("\"" + name + "\":") + value;
      object += "}";
      if (text.size() > 1) text += ",";
      // Some objects one level deeper: each level keeps its own shape.
      text += pick(4) == 0 ? "{\"note\":" + object + ",\"more\":[" + object + "]}" : object;
      ++objects;
    }
    text += "]";
    const std::optional<json> value = parse_json_text(text);
    ASSERT_TRUE(value.has_value()) << text;
    const std::optional<std::string> rewritten = sanitize_json_text_for_display(text);
    ASSERT_TRUE(rewritten.has_value()) << text;
    ASSERT_EQ(*rewritten, write_compact_json(sanitize_json_for_display(*value))) << text;
  }
  EXPECT_GT(objects, 1000);
}

// A string written as it stood in the text still counts as one redaction
// call with its bytes in and out, as the value route counts it.
TEST(DisplayRewrite, CountsEveryStringLikeTheValueRoute) {
  const std::string text =
      R"([{"id":"6f1c2a34-9b7e-4d2f-a1c3-0e5b7d9f2a61","title":"bench note 1","content":"","when":"sk-abcdefghijkl",)"
      R"("created_at":"2026-12-17T05:40:01.123Z","tags":["a","b\u0041"],"x":"{\"y\":\"z\"}"}])";
  const RedactionRegistry& registry = RedactionRegistry::global();
  const auto delta = [&registry](auto&& run) {
    const RedactionCounters before = registry.counters();
    run();
    const RedactionCounters after = registry.counters();
    return std::array<std::uint64_t, 4>{
        after.redaction_calls_total - before.redaction_calls_total, after.input_bytes - before.input_bytes,
        after.output_bytes - before.output_bytes, after.redaction_matches_total - before.redaction_matches_total};
  };
  const json value = *parse_json_text(text);
  const auto by_value = delta([&] { (void)sanitize_json_for_display(value); });
  const auto one_pass = delta([&] { (void)sanitize_json_text_for_display(text); });
  EXPECT_EQ(one_pass, by_value);
  EXPECT_EQ(by_value[0], 8u);
}

TEST(DisplayRewrite, RefusesWhatTheValueParserRefuses) {
  for (const char* text : {"", " ", "{", "[1,]", "{\"a\" 1}", "{\"a\":1,}", "01", "1.", ".5", "-", "1e", "+1",
                           "tru", "nul", "\"\\x\"", "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"",
                           "\"a\nb\"", "\"\xFF\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "[1] 2", "{} x", "NaN",
                           "\xEF\xBB\xBF[]", "1e400", "-1e400", "[\"a\" \"b\"]"}) {
    EXPECT_FALSE(parse_json_text(text).has_value()) << text;
    EXPECT_FALSE(sanitize_json_text_for_display(text).has_value()) << text;
  }
  // A raw NUL byte ends nothing: what follows it is still part of the text.
  for (const std::string& text : {std::string(" \t1\0", 4), std::string("{}\0{", 4), std::string("[\"a\0\"]", 6)}) {
    EXPECT_FALSE(parse_json_text(text).has_value()) << text;
    EXPECT_FALSE(sanitize_json_text_for_display(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace ombrel::redaction
