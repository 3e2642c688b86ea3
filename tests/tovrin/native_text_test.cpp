#include "tovrin/native_text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "support/child_process.hpp"
#include "support/fake_tovrin.hpp"

using namespace ombrel;
using namespace ombrel::tovrin;
using Json = nlohmann::json;

namespace {

std::string b64_word(std::size_t n) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += alphabet[(i * 7) % alphabet.size()];
  return out;
}

std::string data_url(std::size_t total) {
  std::string head = "data:image/png;base64,";
  return head + std::string(total - head.size(), 'A');
}

}  // namespace

TEST(RedactSecretsInText, Table) {
  const std::string b300 = b64_word(300);
  const std::string b239 = b64_word(239);
  const std::string b240 = b64_word(240);
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"the token is here", "the token is here"},
      {"a token\n\tnext", "a token\n\tnext"},
      {"password=hunter2 next", "password=[REDACTED] next"},
      {"password: \"hunter two\"", "password: \"[REDACTED]\""},
      {"access_token=abc123", "access_token=[REDACTED]"},
      {"Authorization: Bearer abc.def.ghi", "Authorization: [REDACTED]"},
      {"Authorization: bearer\tabc, rest", "Authorization: [REDACTED], rest"},
      {"token: Bearer abc", "token: [REDACTED] abc"},
      {"secret=", "secret=[REDACTED]"},
      {"SECRET = 'x y' z", "SECRET = '[REDACTED]' z"},
      {"my_password=x", "my_password=[REDACTED]"},
      {"password=\"unterminated value here", "password=\"[REDACTED]"},
      // The key's closing quote stands between it and the separator, so the
      // key pass leaves it; the registry masks a quoted secret member's value.
      {"{\"api_key\": \"k\", \"n\": 1}", "{\"api_key\": \"[REDACTED]\", \"n\": 1}"},
      {"{api_key: \"k\", n: 1}", "{api_key: \"[REDACTED]\", n: 1}"},
      {"apikey=v]", "apikey=[REDACTED]]"},
      {"password=[REDACTED] x", "password=[REDACTED] x"},
      {"tokens are fine", "tokens are fine"},
      {"(\"" + b300 + "\")", "(\"[REDACTED_LARGE_PAYLOAD]\")"},
      {"x " + b239 + " y", "x " + b239 + " y"},
      {"x " + b240 + " y", "x [REDACTED_LARGE_PAYLOAD] y"},
      {"see " + data_url(119), "see " + data_url(119)},
      {"see " + data_url(120) + ".", "see [REDACTED_BASE64_PAYLOAD]."},
      {"a\xEE\x80\x80" "b\xEE\x80\x81" "c", "a:b=c"},
      {"password\xEE\x80\x81" "hunter2", "password=[REDACTED]"},
      {"x\xEE\x80\x82y", "x\xEE\x80\x82y"},
      // Keys run one after another: a later key's delimiters have moved by
      // then, and a value that an earlier key replaced is gone for it.
      {"api_key=a token=averyveryverylongvalue password=p", "api_key=[REDACTED] token=[REDACTED] password=[REDACTED]"},
      // "token" goes first, and "]" ends the plain value "password" takes.
      {"password=a:token=b", "password=[REDACTED]]"},
      {"secret='x token=y' z", "secret='[REDACTED]"},
      {"token token\t = x", "token token\t = [REDACTED]"},
      {"=x :token", "=x :token"},
      {"a " + b240 + " b " + data_url(130) + " c", "a [REDACTED_LARGE_PAYLOAD] b [REDACTED_BASE64_PAYLOAD] c"},
      {b240 + "\u3000" + b240, "[REDACTED_LARGE_PAYLOAD]\u3000[REDACTED_LARGE_PAYLOAD]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secrets_in_text(c.in), c.out) << c.in;
  }
}

TEST(RedactSecretsInText, ShieldCharactersNeverLeaveAndSecondRunChangesNothing) {
  const std::vector<std::string> pieces = {
      "password", "token",  "Authorization", "api_key", "Bearer", "secret", "access_token", ":", "=", " ",
      "\t",       "\n",     "\"",            "'",       ",",      "]",      "}",            "x", "[REDACTED]",
      "\xEE\x80\x80", "\xEE\x80\x81", "\xE3\x80\x80", "\xFF", b64_word(250), data_url(130), "ab12"};
  std::mt19937 rng(20261214);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 24);
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    for (int i = length(rng); i > 0; --i) input += pieces[pick(rng)];
    std::string once = redact_secrets_in_text(input);
    ASSERT_EQ(once.find("\xEE\x80\x80"), std::string::npos) << input;
    ASSERT_EQ(once.find("\xEE\x80\x81"), std::string::npos) << input;
    ASSERT_EQ(redact_secrets_in_text(once), once) << "input: " << Json(core::utf8_lossy(input)).dump();
  }
}

TEST(RedactPreview, CutsByCharacters) {
  EXPECT_EQ(redact_preview("abcdefg", 5), "abcde\u2026 [truncated]");
  EXPECT_EQ(redact_preview("abcde", 5), "abcde");
  EXPECT_EQ(redact_preview("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\u2026 [truncated]");
  EXPECT_EQ(redact_preview("password=abcdefgh", 12), "password=[RE\u2026 [truncated]");
}

TEST(LooksLikeToolOutput, Table) {
  struct Case {
    const char* line;
    bool tool;
  } cases[] = {
      {"", false},
      {"[READ_FILE] x", true},
      {"[terminal] ls", true},
      {"{\"exit_code\": 0}", true},
      {"{\"note\": 1}", false},
      {"[\"files\", 2]", true},
      {"[1, 2]", false},
      {"{\"type\": \"tool_use\"}", true},
      {"12|import os", true},
      {"12 |", false},
      {"|x", false},
      {"@@ -1 +1 @@", true},
      {"diff --git a/x b/x", true},
      {"diff --gitx", false},
      {"--- a/file", true},
      {"+++ b/file", true},
      {"plain words", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_tool_output(c.line), c.tool) << c.line;
}

TEST(SanitizeAgentOutput, QueryAnswerAndFooter) {
  auto out = sanitize_agent_output(
      "\u256d\u2500 banner \u2500\u256e\nQuery: hello\n    Hi there\n\nResume this session with:\n"
      "  tovrin --resume 20240101_abc\nsession_id: 20240101_abc\nSession: x\n");
  EXPECT_EQ(out.text, "Hi there");
  EXPECT_EQ(out.session_id, "x");
  EXPECT_EQ(out.removed_text, "Query: hello\nResume this session with:\n  tovrin --resume 20240101_abc\n"
                              "session_id: 20240101_abc\nSession: x");
  EXPECT_TRUE(out.tool_calls.empty());
}

TEST(SanitizeAgentOutput, PlainLinesWithoutQueryKeepIndentation) {
  auto out = sanitize_agent_output("line one\r\n    indented\n\n\ttab\n");
  EXPECT_EQ(out.text, "line one\n    indented\n\n\ttab");
  EXPECT_EQ(out.removed_text, "");
}

TEST(SanitizeAgentOutput, ToolCallsAndResults) {
  std::string long_line = "\"" + std::string(1001, 'x') + "\"";
  auto out = sanitize_agent_output(
      "Result: done\n"
      "> read_file(path=a.txt, limit=5, q=\"quoted\", bare)\n"
      "{\"content\": \"hello\"}\n"
      "\n"
      "  \"more\": 1\n"
      "Answer line\n"
      "Tool: terminal\n" + long_line + "\n"
      "Output: listing\n"
      "\u26a1 mcp_github_search(query=x)\n"
      "final words\n");
  ASSERT_EQ(out.tool_calls.size(), 3u);
  EXPECT_EQ(out.tool_calls[0].name, "read_file");
  EXPECT_EQ(out.tool_calls[0].arguments, Json({{"path", "a.txt"}, {"limit", "5"}, {"q", "quoted"}}));
  EXPECT_EQ(out.tool_calls[0].result, "{\"content\": \"hello\"}");
  EXPECT_EQ(out.tool_calls[1].name, "terminal");
  EXPECT_EQ(out.tool_calls[1].arguments, Json::object());
  EXPECT_EQ(out.tool_calls[1].result, "listing") << "a line over 1000 bytes is no result";
  EXPECT_EQ(out.tool_calls[2].name, "mcp_github_search");
  EXPECT_FALSE(out.tool_calls[2].result);
  EXPECT_NE(out.tool_calls[0].id, out.tool_calls[1].id);
  EXPECT_EQ(out.tool_calls[0].id.size(), 36u);
  EXPECT_EQ(out.text, "Answer line\nfinal words");
  EXPECT_EQ(out.removed_text.find("Result: done"), 0u);
  EXPECT_NE(out.removed_text.find(long_line), std::string::npos);
}

TEST(SanitizeAgentOutput, DecorationIsDroppedSilently) {
  auto out = sanitize_agent_output(
      "Model: m\nProvider: p\nTovrin v1\n\u2502 box\nAvailable tools\nok 0.0s\n\u2695 x\npreparing\nanswer\n");
  EXPECT_EQ(out.text, "answer");
  EXPECT_EQ(out.removed_text, "");
}

TEST(SanitizeAgentOutput, StandInChatChildConsole) {
  test::fake_tovrin::FakeTovrin t;
  const auto& home = t.home();
  test::ChildProcess child(home.tovrin.string(),
                           {"chat", "-q", "hello there", "-Q", "--source", "ombrel"}, home.env);
  auto status = child.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status);
  auto out = sanitize_agent_output(child.out());
  ASSERT_FALSE(out.session_id.empty());
  EXPECT_NE(child.out().find("Query: hello there"), std::string::npos);
  // Everything but the indented answer is console furniture.
  std::string answer;
  std::size_t pos = 0;
  const std::string& raw = child.out();
  while (pos < raw.size()) {
    std::size_t nl = raw.find('\n', pos);
    std::string line = raw.substr(pos, nl - pos);
    if (line.starts_with("    ")) answer += (answer.empty() ? "" : "\n") + line.substr(4);
    pos = nl + 1;
  }
  EXPECT_FALSE(answer.empty());
  EXPECT_EQ(out.text, answer);
  EXPECT_TRUE(out.tool_calls.empty());
  // Before the answer every other line is set aside, banner furniture included;
  // blank lines inside the answer are kept and trimmed off the end.
  EXPECT_EQ(out.removed_text,
            "Query: hello there\nModel: fake-model\nProvider: fake\n"
            "\u250c\u2500 Reasoning \u2500\u2500\u2500\u2500\n"
            "\u2502 Thinking about the request before answering.\n"
            "\u2514\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\n"
            "\u250a \U0001F4BB $ ls -la\n"
            "\u250a \u2713 terminal completed (0.1s)\n"
            "Resume this session with:\n  tovrin --resume " +
                out.session_id + "\nsession_id: " + out.session_id + "\nDuration: 1.2s\nMessages: 4");
}
