// The prompt of a chat turn: compacting one message, and the transcript with
// its limits.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/intake/chat_context.hpp"
#include "core/text/text.hpp"

namespace {

namespace chat = ombrel::chat;
namespace records = ombrel::records;
using records::MessageRole;

records::Message msg(MessageRole role, std::string content) {
  records::Message m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

const std::string kPreamble =
    "You are being called from Tovrin Ombrel. The underlying Tovrin session may be missing some turns, so use "
    "this compact Ombrel transcript for continuity. Do not quote this context block unless the user asks.";

TEST(CompactPromptText, ReplacesImagesTrimsLinesAndCuts) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"image URL ends at the parenthesis", "see ![x](data:image/png;base64,iVBORw0KGgo=) and more", 1000,
       "see ![x]([redacted inline image data]) and more"},
      {"every image and each stop character", "a data:image/a\"b data:image/c'd data:image/e>f data:image/g]h data:image/i j",
       1000,
       "a [redacted inline image data]\"b [redacted inline image data]'d [redacted inline image data]>f "
       "[redacted inline image data]]h [redacted inline image data] j"},
      {"image URL running to the end", "x data:image/png;base64,AAAA", 1000, "x [redacted inline image data]"},
      {"CRLF and indented lines, blank lines dropped", "  one\r\n\r\n\t two  \r\n   \nthree", 1000, "one\ntwo\nthree"},
      {"cut counts characters, not bytes", "\u00e9\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\u2026 [truncated]"},
      {"a text of exactly the limit is kept", "abc", 3, "abc"},
      {"a limit of 0 counts as 1", "abc", 0, "a\u2026 [truncated]"},
  };
  for (const auto& c : cases) EXPECT_EQ(chat::compact_prompt_text(c.text, c.limit), c.want) << c.what;
}

TEST(BuildRecoveryPrompt, WithNothingToAddTheTextIsUnchanged) {
  const std::string text = "  hello\n\n![i](data:image/png;base64,AAAA)\n";
  EXPECT_EQ(chat::build_recovery_prompt({}, text, std::nullopt), text);
  EXPECT_EQ(chat::build_recovery_prompt({}, text, std::string("   ")), text);
  const std::vector<records::Message> unusable = {msg(MessageRole::system, "sys"), msg(MessageRole::tool, "tool"),
                                                  msg(MessageRole::user, " \n \r\n ")};
  EXPECT_EQ(chat::build_recovery_prompt(unusable, text, std::nullopt), text);
}

TEST(BuildRecoveryPrompt, SummaryAndCurrentBlocks) {
  EXPECT_EQ(chat::build_recovery_prompt({}, "  next\n\n  step ", std::string("  earlier work \n")),
            kPreamble +
                "\n\n<ombrel_context_summary>\nearlier work\n</ombrel_context_summary>"
                "\n\n<current_user_message>\nnext\nstep\n</current_user_message>");
}

TEST(BuildRecoveryPrompt, KeepsTheNewest28LinesOldestFirst) {
  std::vector<records::Message> history;
  for (int i = 0; i < 40; ++i) {
    history.push_back(msg(i % 2 == 0 ? MessageRole::user : MessageRole::assistant, "m" + std::to_string(i)));
    if (i == 20) history.push_back(msg(MessageRole::tool, "tool output"));
  }
  std::string want = kPreamble + "\n\n<ombrel_recent_context>\n";
  for (int i = 12; i < 40; ++i) {
    if (i > 12) want += "\n\n";
    want += (i % 2 == 0 ? "User: m" : "Assistant: m") + std::to_string(i);
  }
  want += "\n</ombrel_recent_context>\n\n<current_user_message>\nnow\n</current_user_message>";
  EXPECT_EQ(chat::build_recovery_prompt(history, "now", std::nullopt), want);
}

TEST(BuildRecoveryPrompt, ALongNewestMessageIsCutAndStillWritten) {
  // The cut falls right after a two-byte character: it must stay whole.
  std::string content(1199, 'a');
  content += "\u00e9";
  content += std::string(20000 - 1200, 'b');
  const std::vector<records::Message> history = {msg(MessageRole::user, "older"), msg(MessageRole::user, content)};
  const std::string prompt = chat::build_recovery_prompt(history, "q", std::nullopt);
  const std::string line = "User: " + std::string(1199, 'a') + "\u00e9\u2026 [truncated]";
  EXPECT_EQ(prompt, kPreamble + "\n\n<ombrel_recent_context>\nUser: older\n\n" + line +
                        "\n</ombrel_recent_context>\n\n<current_user_message>\nq\n</current_user_message>");
  EXPECT_TRUE(ombrel::core::is_valid_utf8(prompt));
}

TEST(BuildRecoveryPrompt, TheCharacterBudgetStopsTheWalk) {
  // Newest lines total 13,500 characters; the next (1,000) would pass 14,000,
  // so it and everything older are left out.
  std::vector<records::Message> history;
  history.push_back(msg(MessageRole::user, "oldest"));
  history.push_back(msg(MessageRole::user, std::string(1000 - 6, 'x')));  // "User: " + 994 = 1,000
  for (int i = 0; i < 15; ++i) history.push_back(msg(MessageRole::assistant, std::string(900 - 11, 'y')));
  const std::string prompt = chat::build_recovery_prompt(history, "q", std::nullopt);
  EXPECT_EQ(prompt.find("oldest"), std::string::npos);
  EXPECT_EQ(prompt.find("User: xx"), std::string::npos);
  std::size_t count = 0;
  for (std::size_t p = prompt.find("Assistant: "); p != std::string::npos; p = prompt.find("Assistant: ", p + 1)) ++count;
  EXPECT_EQ(count, 15u);
}

TEST(BuildRecoveryPrompt, TheCurrentTextKeepsItsLengthButLosesImageData) {
  const std::string long_text(30000, 'z');
  const std::vector<records::Message> history = {msg(MessageRole::user, "hi")};
  const std::string prompt = chat::build_recovery_prompt(history, long_text, std::nullopt);
  EXPECT_NE(prompt.find("<current_user_message>\n" + long_text + "\n</current_user_message>"), std::string::npos);
  // A short text that grows through the replacement is cut at its own length.
  EXPECT_NE(chat::build_recovery_prompt(history, "data:image/x", std::nullopt)
                .find("<current_user_message>\n[redacted in\u2026 [truncated]\n</current_user_message>"),
            std::string::npos);
}

}  // namespace
