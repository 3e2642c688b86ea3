#include "chat/texts/agent_log.hpp"
#include "core/files/fs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "support/temp_dir.hpp"

using namespace ombrel;
using namespace ombrel::chat;

namespace {

constexpr std::string_view kSid = "20250101_120000_a1b2c3";

std::string tagged(std::string_view rest) { return "2025-01-01 12:00:00 INFO - [" + std::string(kSid) + "] " + std::string(rest); }

std::string facts_text(const std::vector<json::Value>& facts) {
  std::string out;
  for (const auto& f : facts) out += json::to_text(f) + "\n";
  return out;
}

void append(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

}  // namespace

TEST(AgentLogLines, SessionIdRule) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"20250101_120000_a1b2c3", true},        {" 20250101_120000_ABCDEF0123 ", true},
      {"20250101_120000_a1b2c", false},        {"2025011_120000_a1b2c3", false},
      {"20250101_120000_a1b2c3_x", false},     {"20250101_120000_" + std::string(32, 'f'), true},
      {"20250101_120000_" + std::string(33, 'f'), false}, {"20250101_12000a_a1b2c3", false},
      {"", false},                              {"20250101_120000_a1b2g3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_native_session_id(c.text), c.valid) << c.text;
}

TEST(AgentLogLines, EscapeRemoval) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\x1b[1;32mdone\x1b[0m", "done"},
      {"\x1b(Bx", "(Bx"},
      {"tail\x1b", "tail"},
      {"\x1b[12;", ""},
      {"\x1b[unfinished", "nfinished"},
      {"a\x1b[2~b", "ab"},
      {"plain \xe2\x9c\x93", "plain \xe2\x9c\x93"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_ansi_sequences(c.in), c.out) << c.in;
}

TEST(AgentLogFacts, Table) {
  struct Case {
    std::string line;
    std::string facts;
  } cases[] = {
      {tagged("API call #3: in=41000 out=512 total=41512 latency=2.5s provider=alpha model=beta"),
       R"J({"approximate":false,"bucket":"medium","kind":"context_count","message":"context count: 41000 input tokens (medium)","request_number":3,"token_count":41000})J"
       "\n"
       R"J({"duration_ms":2500,"input_tokens":41000,"kind":"model_request_complete","message":"provider/model request #3 completed","model":"beta","output_tokens":512,"provider":"alpha","request_number":3,"total_tokens":41512})J"
       "\n"},
      // No number after the marker: nothing, not even a later rule.
      {tagged("API call #: in=1 out=2 latency=1s fallback"), ""},
      {tagged("API call #7: in=x out=2 latency=0.0004s"),
       R"J({"approximate":false,"bucket":null,"kind":"context_count","message":"context count: 0 input tokens (unknown)","request_number":7,"token_count":null})J"
       "\n"
       R"J({"duration_ms":0,"input_tokens":null,"kind":"model_request_complete","message":"provider/model request #7 completed","model":null,"output_tokens":2,"provider":null,"request_number":7,"total_tokens":null})J"
       "\n"},
      {tagged("agent.turn_context: conversation turn: provider=alpha, model= beta history=12"),
       R"J({"history_message_count":12,"kind":"model_request_start","message":"provider/model request started","model":"beta","provider":"alpha"})J"
       "\n"},
      {tagged("API call failed (attempt 2/3) provider=a model=; summary=HTTP 429: Too many"),
       R"J({"attempt":"2/3","error_type":null,"http_status":429,"kind":"model_request_error","message":"provider/model request failed (attempt 2/3)","model":null,"provider":"a"})J"
       "\n"},
      {tagged("API call failed error_type=RateLimit summary=HTTP 429 Too many"),
       R"J({"attempt":null,"error_type":"RateLimit","http_status":null,"kind":"model_request_error","message":"provider/model request failed","model":null,"provider":null})J"
       "\n"},
      {tagged("API call failed summary=HTTP 503"),
       R"J({"attempt":null,"error_type":null,"http_status":503,"kind":"model_request_error","message":"provider/model request failed","model":null,"provider":null})J"
       "\n"},
      {tagged("Retrying API call attempt=2 policy=backoff"),
       R"J({"attempt":"2","kind":"retry","message":"retrying provider/model request","model":null,"policy":"backoff","provider":null})J"
       "\n"},
      {tagged("tool_executor: terminal completed (1.25s)"),
       R"J({"duration_ms":1250,"kind":"tool_complete","message":"tool terminal completed","tool_name":"terminal"})J"
       "\n"},
      {tagged("tool_executor: web_search returned error (0.5s)"),
       R"J({"duration_ms":500,"kind":"tool_error","message":"tool web_search failed","tool_name":"web_search"})J"
       "\n"},
      {tagged("Switching to FALLBACK route provider=b"),
       R"J({"kind":"fallback","message":"provider/model fallback selected","model":null,"provider":"b"})J"
       "\n"},
      {tagged("nothing to see"), ""},
      // Another session's line.
      {"INFO - [20250101_120000_ffffff] API call failed", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(facts_text(parse_agent_log_line(c.line, kSid)), c.facts) << c.line;
  EXPECT_TRUE(parse_agent_log_line(tagged("API call failed"), "").empty());
}

TEST(AgentLogFacts, FieldValues) {
  EXPECT_EQ(log_field_value("provider=alpha, x", "provider"), "alpha");
  EXPECT_EQ(log_field_value("model= beta", "model"), "beta");
  EXPECT_EQ(log_field_value("model=; next", "model"), std::nullopt);
  EXPECT_EQ(log_field_value("login=bob in=5", "in"), "bob");  // the key also ends a word
  EXPECT_EQ(latency_ms("latency=-3s"), 0u);
  EXPECT_EQ(latency_ms("latency=1e30s"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(latency_ms("done (0.0015s)"), 2u);  // half away from zero
  EXPECT_EQ(latency_ms("no timing"), std::nullopt);
  EXPECT_EQ(api_call_number("API call #+4: x"), 4u);
  EXPECT_EQ(api_call_number("API call #18446744073709551616: x"), std::nullopt);
}

TEST(AgentLogFollower, Table) {
  test::TempDir dir;
  auto path = dir.path() / "agent.log";
  append(path, "old line\n");
  LogFollower f = start_agent_log_tail(path);
  EXPECT_EQ(f.offset, 9u);
  EXPECT_TRUE(read_new_log_lines(f, ombrel::core::file_system()).empty());

  // A partial last line waits for its line feed; CRLF loses the CR; empty
  // lines are kept.
  append(path, "one\r\n\ntwo");
  EXPECT_EQ(read_new_log_lines(f, ombrel::core::file_system()), (std::vector<std::string>{"one", ""}));
  append(path, " more\n");
  EXPECT_EQ(read_new_log_lines(f, ombrel::core::file_system()), (std::vector<std::string>{"two more"}));

  // A character split across writes is completed on the next call.
  append(path, "caf\xc3");
  EXPECT_TRUE(read_new_log_lines(f, ombrel::core::file_system()).empty());
  std::uint64_t before = f.offset;
  append(path, "\xa9\n");
  EXPECT_EQ(read_new_log_lines(f, ombrel::core::file_system()), (std::vector<std::string>{"caf\xc3\xa9"}));
  EXPECT_EQ(f.offset, before + 3);  // the held byte, then the two new ones

  // A bad byte in the middle reads as U+FFFD and the offset moves on.
  append(path, "bad\xff byte\n");
  EXPECT_EQ(read_new_log_lines(f, ombrel::core::file_system()), (std::vector<std::string>{"bad\xef\xbf\xbd byte"}));
  auto size = std::filesystem::file_size(path);
  EXPECT_EQ(f.offset, size);

  // A file that shrank is read from its start.
  std::filesystem::remove(path);
  append(path, "fresh\n");
  EXPECT_EQ(read_new_log_lines(f, ombrel::core::file_system()), (std::vector<std::string>{"fresh"}));

  // A missing file reads nothing and keeps the state.
  LogFollower missing = start_log_follower(dir.path() / "nope.log");
  EXPECT_EQ(missing.offset, 0u);
  EXPECT_TRUE(read_new_log_lines(missing, ombrel::core::file_system()).empty());
  EXPECT_FALSE(start_reasoning_tail(std::nullopt));
  EXPECT_EQ(start_reasoning_tail(path)->offset, 6u);
}

TEST(ReasoningLines, Table) {
  auto line = [](std::string_view run, std::string_view delta, std::string_view protocol = kReasoningProtocol,
                 std::string_view kind = "reasoning") {
    return json::to_text(json::Value{{"protocol", protocol}, {"run_id", run}, {"kind", kind}, {"delta", delta}});
  };
  struct Case {
    std::string line;
    std::optional<std::string> message;
  } cases[] = {
      {line("run-1", "two words\nand more"), "two wordsand more"},
      {line("run-1", "  \x1b[2mdim\x1b[0m\ttext  "), "dim text"},
      {line("run-2", "other run"), std::nullopt},
      {line("run-1", "x", "tovrin.reasoning.v2"), std::nullopt},
      {line("run-1", "x", kReasoningProtocol, "answer"), std::nullopt},
      {line("run-1", "   \n "), std::nullopt},
      {"not json", std::nullopt},
      {R"J({"protocol":"tovrin.reasoning.v1","run_id":"run-1","kind":"reasoning","delta":5})J", std::nullopt},
  };
  for (const auto& c : cases) {
    auto detail = parse_reasoning_event(c.line, "run-1");
    ASSERT_EQ(detail.has_value(), c.message.has_value()) << c.line;
    if (!detail) continue;
    EXPECT_EQ((*detail)["message"], *c.message);
    EXPECT_EQ((*detail)["kind"], "reasoning_delta");
    EXPECT_EQ((*detail)["schema_version"], 1);
    EXPECT_EQ((*detail)["source"], "tovrin_plugin_callback");
  }
  for (std::string marker : {"encrypted_content", "REASONING_DETAILS", "reasoning_content", "reasoning_items",
                             "codex_reasoning_items", "provider_only", "raw_reasoning"}) {
    EXPECT_FALSE(reasoning_delta_detail("see " + marker + " here", "svc")) << marker;
  }
  // A dropped control between two invalid bytes must not join them into a
  // C1 control ("\xC2\x8F" is U+008F).
  auto joined = reasoning_delta_detail("a\xC2\x0B\x8F b", "svc");
  ASSERT_TRUE(joined);
  EXPECT_EQ((*joined)["message"], "a\uFFFD\uFFFD b");
  std::string words;
  while (words.size() < 5000) words += "abc ";
  auto long_detail = reasoning_delta_detail(words, "svc");
  ASSERT_TRUE(long_detail);
  EXPECT_EQ((*long_detail)["message"], words.substr(0, 1200) + "\u2026 [truncated]");
  EXPECT_EQ((*long_detail)["source"], "svc");
}

TEST(RecordedToolNames, FunctionThenOwnName) {
  auto calls = json::parse(
      R"J([{"function":{"name":" read_file "}},{"name":"web_search"},{"function":{"arguments":"{}"},"name":"own"},)J"
      R"J({"name":"  "},{"name":3},"text",{"function":{"name":"x"},"name":"ignored"}])J");
  ASSERT_TRUE(calls);
  EXPECT_EQ(recorded_tool_names(*calls), (std::vector<std::string>{"read_file", "web_search", "own", "x"}));
  EXPECT_TRUE(recorded_tool_names(json::Value::object()).empty());
  auto long_name = json::Value::array({{{"name", std::string(130, 'n')}}});
  EXPECT_EQ(recorded_tool_names(long_name), (std::vector<std::string>{std::string(120, 'n') + "\u2026 [truncated]"}));
}
