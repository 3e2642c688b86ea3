#include "tovrin/native/native_messages.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/time/time.hpp"
#include "json/codec.hpp"
#include "records/work/chat.hpp"

using namespace ombrel;
using namespace ombrel::tovrin;
using records::Message;
using records::MessageRole;

namespace {

NativeDoc doc(std::string_view text) {
  auto v = json::parse_ordered(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : NativeDoc();
}

core::DateTime at(std::string_view text) { return *core::parse_rfc3339(text); }

const core::DateTime kFallback = at("2024-05-01T00:00:00Z");

std::string convert(std::string_view transcript) {
  std::string out;
  for (const auto& m : convert_native_messages(doc(transcript), "native:p:s", kFallback)) {
    out += json::to_text(m);
    if (m.reasoning) out += " reasoning=" + nlohmann::json(*m.reasoning).dump();
    out += "\n";
  }
  return out;
}

}  // namespace

TEST(NativeConversion, RolesIdsAndTimes) {
  EXPECT_EQ(convert(R"({"no": "messages"})"), "");
  EXPECT_EQ(
      convert(R"({"session_start": 1714521600, "provider": " prov ", "model": "m1", "messages": [
        {"role": "USER", "content": "hi", "id": " u1 "},
        {"role": "user", "content": "   "},
        {"content": "from nobody", "time": "2024-11-03T01:30:00"},
        {"role": "model", "content": [{"type": "text", "text": "a"}, "b"], "created_at": 1714521600250,
         "provider": "own", "model": " m2 "},
        {"role": "user", "text": "typed", "timestamp": "2024-03-10T02:30:00"}
      ]})"),
      R"({"id":"u1","session_id":"native:p:s","role":"user","content":"hi","provider":"prov","model":"m1","created_at":"2024-05-01T00:00:00Z","tool_calls":null}
{"id":"native:p:s:2","session_id":"native:p:s","role":"assistant","content":"from nobody","provider":"prov","model":"m1","created_at":"2024-11-03T05:30:00Z","tool_calls":null}
{"id":"native:p:s:3","session_id":"native:p:s","role":"assistant","content":"a b","provider":"own","model":"m2","created_at":"2024-05-01T00:00:00Z","tool_calls":null}
{"id":"native:p:s:4","session_id":"native:p:s","role":"user","content":"typed","provider":"prov","model":"m1","created_at":"2024-05-01T00:00:00.004Z","tool_calls":null}
)");
}

// A nanosecond clock ends in 2262; a native time stamp may lie beyond it.
TEST(NativeConversion, TimesBeyondTheNanosecondClock) {
  EXPECT_EQ(convert(R"({"session_start": 9714521600, "messages": [
        {"role": "user", "content": "first"}, {"role": "user", "content": "second"}]})"),
            R"({"id":"native:p:s:0","session_id":"native:p:s","role":"user","content":"first","created_at":"2277-11-03T14:13:20Z","tool_calls":null}
{"id":"native:p:s:1","session_id":"native:p:s","role":"user","content":"second","created_at":"2277-11-03T14:13:20.001Z","tool_calls":null}
)");
}

TEST(NativeConversion, ProviderFallbacks) {
  auto first_provider = [](std::string_view transcript) {
    auto msgs = convert_native_messages(doc(transcript), "s", kFallback);
    return msgs.empty() ? std::optional<std::string>("<none>") : msgs[0].provider;
  };
  EXPECT_EQ(first_provider(R"({"billing_provider": "bp", "messages": [{"role": "user", "content": "x"}]})"), "bp");
  EXPECT_EQ(first_provider(R"({"provider": 5, "billing_provider": "bp", "billing_base_url": "https://openrouter.ai",
                               "messages": [{"role": "user", "content": "x"}]})"),
            "openrouter");
  EXPECT_EQ(first_provider(R"({"billing_base_url": 1, "base_url": "https://api.anthropic.com",
                               "messages": [{"role": "user", "content": "x"}]})"),
            std::nullopt);
  EXPECT_EQ(first_provider(R"({"base_url": "https://api.anthropic.com", "messages": [{"role": "user", "content": "x"}]})"),
            "anthropic");
}

TEST(NativeConversion, ToolActivityGoesIntoExecutionDetails) {
  EXPECT_EQ(
      convert(R"({"messages": [
        {"role": "user", "content": "go"},
        {"role": "tool", "content": "early output"},
        {"role": "system", "content": "sys note"},
        {"role": "assistant", "content": "first reply", "reasoning_summary": "thought"},
        {"role": "assistant", "content": "", "tool_calls": [{"zeta": 1, "alpha": {"b": 2, "a": 1}}]},
        {"role": "tool", "content": "late output"}
      ]})"),
      R"({"id":"native:p:s:0","session_id":"native:p:s","role":"user","content":"go","created_at":"2024-05-01T00:00:00Z","tool_calls":null}
{"id":"native:p:s:3","session_id":"native:p:s","role":"assistant","content":"first reply","created_at":"2024-05-01T00:00:00.003Z","tool_calls":null,"execution_details":"early output\n\nsys note\n\nreasoning_summary: thought\n[\n  {\n    \"zeta\": 1,\n    \"alpha\": {\n      \"b\": 2,\n      \"a\": 1\n    }\n  }\n]\nlate output"}
)" );
}

TEST(NativeConversion, ToolOutputAfterAUserMessageJoinsTheNewestAnswer) {
  // The user message in between does not take the output, a blank tool
  // message adds nothing, and each later output appends one line.
  EXPECT_EQ(
      convert(R"({"messages": [
        {"role": "assistant", "content": "older answer"},
        {"role": "assistant", "content": "answer"},
        {"role": "user", "content": "next"},
        {"role": "tool", "content": "out1"},
        {"role": "tool", "content": "  "},
        {"role": "tool", "content": "out2"}
      ]})"),
      R"({"id":"native:p:s:0","session_id":"native:p:s","role":"assistant","content":"older answer","created_at":"2024-05-01T00:00:00Z","tool_calls":null}
{"id":"native:p:s:1","session_id":"native:p:s","role":"assistant","content":"answer","created_at":"2024-05-01T00:00:00.001Z","tool_calls":null,"execution_details":"out1\nout2"}
{"id":"native:p:s:2","session_id":"native:p:s","role":"user","content":"next","created_at":"2024-05-01T00:00:00.002Z","tool_calls":null}
)");
}

TEST(NativeConversion, ReasoningMessages) {
  // Blank text with reasoning: only the reasoning message; first group wins.
  EXPECT_EQ(convert(R"({"messages": [{"role": "assistant", "id": "a1", "content": " ",
                     "reasoning": "plan", "reasoning_details": [{"text": "ignored"}]}]})"),
            "{\"id\":\"a1:reasoning\",\"session_id\":\"native:p:s\",\"role\":\"assistant\",\"content\":\"\","
            "\"created_at\":\"2024-05-01T00:00:00Z\",\"tool_calls\":null} reasoning=\"plan\"\n");
  // Empty content, tool calls, reasoning and a summary: the tool JSON follows the summary line.
  EXPECT_EQ(convert(R"({"messages": [{"role": "assistant", "id": "a2", "content": "", "tool_calls": {"b": 1, "a": 2},
                     "reasoning_details": "[{\"text\": \"x\"}, {\"summary\": \"x\"}, {\"thinking\": \" y \"}]",
                     "reasoning_summary": [{"text": "short"}]}]})"),
            "{\"id\":\"a2:reasoning\",\"session_id\":\"native:p:s\",\"role\":\"assistant\",\"content\":\"\","
            "\"created_at\":\"2024-05-01T00:00:00Z\",\"tool_calls\":null,\"execution_details\":"
            "\"reasoning_summary: short\\n{\\n  \\\"b\\\": 1,\\n  \\\"a\\\": 2\\n}\"} reasoning=\"x\\n\\ny\"\n");
  // No content, no text, tool calls on a non-user message: the JSON enters pending twice.
  EXPECT_EQ(convert(R"({"messages": [{"role": "assistant", "content": "reply"},
                                      {"role": "assistant", "tool_calls": [1]}]})"),
            "{\"id\":\"native:p:s:0\",\"session_id\":\"native:p:s\",\"role\":\"assistant\",\"content\":\"reply\","
            "\"created_at\":\"2024-05-01T00:00:00Z\",\"tool_calls\":null,\"execution_details\":"
            "\"[\\n  1\\n]\\n[\\n  1\\n]\"}\n");
}

TEST(NativeTimestamps, Table) {
  struct Case {
    const char* value;
    const char* utc;  // nullptr: nothing
  } cases[] = {
      {"1700000000", "2023-11-14T22:13:20Z"},
      {"1700000000250", "2023-11-14T22:13:20Z"},
      {"1700000000.25", "2023-11-14T22:13:20.250Z"},
      {"10000000000", "2286-11-20T17:46:40Z"},
      {"10000000001", "1970-04-26T17:46:40Z"},
      {"18446744073709551615", nullptr},
      {"\"2024-07-01T12:00:00Z\"", "2024-07-01T12:00:00Z"},
      {"\"2024-07-01 14:00:00+02:00\"", "2024-07-01T12:00:00Z"},
      {"\"2024-01-15T12:00:00\"", "2024-01-15T17:00:00Z"},
      {"\"2024-03-10T02:30:00\"", nullptr},
      {"\"2024-03-10T01:59:59\"", "2024-03-10T06:59:59Z"},
      {"\"2024-03-10T03:00:00\"", "2024-03-10T07:00:00Z"},
      {"\"2024-11-03T01:30:00\"", "2024-11-03T05:30:00Z"},
      {"\"2024-11-03T02:00:00\"", "2024-11-03T07:00:00Z"},
      {"\"2006-03-20T12:00:00\"", "2006-03-20T16:00:00Z"},
      {"\"2024-12-31T22:30:00.5\"", "2025-01-01T03:30:00.500Z"},
      {"\"2024-02-30T12:00:00\"", nullptr},
      {"\"yesterday\"", nullptr},
      {"\"2024-01-15 12:00:00\"", nullptr},
      {"true", nullptr},
      {"null", nullptr},
      {"[1]", nullptr},
      {"1e300", nullptr},
  };
  for (const auto& c : cases) {
    auto t = parse_native_timestamp(doc(c.value));
    if (!c.utc) {
      EXPECT_FALSE(t) << c.value;
    } else {
      ASSERT_TRUE(t) << c.value;
      EXPECT_EQ(core::format_rfc3339(*t), c.utc) << c.value;
    }
  }
  EXPECT_FALSE(parse_native_timestamp(nullptr));
  EXPECT_EQ(core::format_rfc3339(*native_message_timestamp(doc(R"({"created_at": "x", "timestamp": 5, "time": 9})"))),
            "1970-01-01T00:00:05Z");
  EXPECT_EQ(core::format_rfc3339(*latest_message_time(doc(R"({"messages": [{"time": 9}, 3, {"time": 20}, {}]})"))),
            "1970-01-01T00:00:20Z");
  EXPECT_FALSE(latest_message_time(doc(R"({"messages": [{}]})")));
}

TEST(NativeTranscriptStats, ValidityAndCount) {
  struct Case {
    const char* transcript;
    NativeTranscriptStats stats;
  } cases[] = {
      {R"({"messages": []})", {true, 0}},
      {R"({"x": []})", {false, 0}},
      {R"([])", {false, 0}},
      {R"({"messages": {}})", {false, 0}},
      {R"({"messages": [{"role": "user", "content": "a"}, {"role": "Assistant", "content": [{"text": "b"}]},
                        {"role": "tool", "content": "t"}, {"role": "user", "content": " "}]})",
       {true, 2}},
      {R"({"messages": [{"role": "model", "content": "a"}]})", {false, 0}},
      {R"({"messages": [{"content": "a"}]})", {false, 0}},
      {R"({"messages": [{"role": "user", "content": 5}]})", {false, 0}},
      {R"({"messages": [{"role": "user", "content": [{"type": "image"}]}]})", {false, 0}},
      {R"({"messages": [{"role": "user", "text": 1}]})", {false, 0}},
      {R"({"messages": ["x"]})", {false, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(native_transcript_stats(doc(c.transcript), "s", kFallback), c.stats) << c.transcript;
}

TEST(NativeText, SanitizeCutsLinesAndTotal) {
  EXPECT_EQ(sanitize_native_text(std::string(1001, '.')), std::string(1000, '.'));
  EXPECT_EQ(sanitize_native_text(std::string(25000, '.')), std::string(1000, '.'));
  std::string thirty;
  for (int i = 0; i < 30; ++i) thirty += std::string(1000, '.') + "\n";
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += (i ? "\n" : "") + std::string(1000, '.');
  expected = expected.substr(0, 20000) + "\n[truncated]";
  EXPECT_EQ(sanitize_native_text(thirty), expected);
  EXPECT_EQ(sanitize_native_text("a\r\nsee data:image/png;base64,AAAA\n"), "a\n[redacted inline image data]");
  EXPECT_EQ(sanitize_native_text("password=x"), "password=[REDACTED]");
  EXPECT_EQ(sanitize_native_text(std::string(1001, '\xe9')).size(), 3000u) << "characters, not bytes";
}

TEST(NativeText, ReasoningDocumentsAndResponseItems) {
  EXPECT_EQ(reasoning_text_from_json(R"([{"text": "same"}, {"text": " same "}, {"thinking": "t", "summary": 3}])"),
            "same\n\nt");
  EXPECT_EQ(reasoning_text_from_json(R"({"content": "c", "text": "x"})"), "x\n\nc");
  EXPECT_EQ(reasoning_text_from_json(""), std::nullopt);
  EXPECT_EQ(reasoning_text_from_json("not json"), std::nullopt);
  EXPECT_EQ(reasoning_text_from_json("[1, \"a\"]"), std::nullopt);

  EXPECT_EQ(response_item_text(doc(R"("x")")), "x");
  EXPECT_EQ(response_item_text(doc(R"(["a", " ", {"role": "tool", "content": "t"}, {"type": "Message", "content": "m"}])")),
            "a\nm");
  EXPECT_EQ(response_item_text(doc(R"({"type": "reasoning", "content": "r"})")), std::nullopt);
  EXPECT_EQ(response_item_text(doc(R"({"message": 5, "content": ["c"]})")), "c");
  EXPECT_EQ(response_item_text(doc("[]")), std::nullopt);
  EXPECT_EQ(response_item_text(doc("3")), std::nullopt);

  EXPECT_TRUE(is_valid_content_shape(doc(R"([])")));
  EXPECT_TRUE(is_valid_content_shape(doc(R"({"text": {"content": "x"}})")));
  EXPECT_FALSE(is_valid_content_shape(doc(R"({"type": "x"})")));
  EXPECT_FALSE(is_valid_content_shape(doc(R"([3])")));
}
