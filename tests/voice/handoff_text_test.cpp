#include "voice/handoff_text.hpp"

#include <gtest/gtest.h>

namespace ombrel::voice {
namespace {

using Words = std::vector<std::string>;

TEST(HandoffText, Words) {
  EXPECT_EQ(handoff_words("Don't stop, OK?"), (Words{"dont", "stop", "ok"}));
  EXPECT_EQ(handoff_words("It\u2019s ÉTÉ à Zürich—2024!"), (Words{"its", "été", "à", "zürich", "2024"}));
  EXPECT_EQ(handoff_words("  ...  "), Words{});
  EXPECT_EQ(handoff_words("Straße\xff" "x"), (Words{"straße", "x"}));
}

TEST(HandoffText, Refusals) {
  for (const std::string& text : std::vector<std::string>{"/new", "  /x", " \t\n", std::string(16'001, 'a')}) {
    EXPECT_TRUE(handoff_text_refused(text)) << text.substr(0, 8);
  }
  for (const std::string& text : std::vector<std::string>{"what is 1/2", std::string(16'000, 'a')}) {
    EXPECT_FALSE(handoff_text_refused(text)) << text.substr(0, 8);
  }
}

TEST(HandoffText, Repeats) {
  const auto now = std::chrono::steady_clock::now();
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Row {
    const char* text;
    std::optional<std::chrono::steady_clock::duration> finished_ago;  // none: unfinished
    bool repeat;
  };
  const std::vector<Row> rows = {
      {"Book a table, for two!", std::nullopt, true},
      {"book a table for two", seconds(14) + milliseconds(999), true},
      {"book a table for two", seconds(15), false},
      {"book a table for two", seconds(20), false},
      {"book a table for two", -seconds(3), true},  // stamped in the future
      {"table for", std::nullopt, false},           // two words inside are not enough
      {"a table for", std::nullopt, true},          // three are
      {"for a table", std::nullopt, false},         // not a contiguous run
      {"?!", std::nullopt, false},
      {"call the garage", std::nullopt, true},  // the second recorded text
  };
  for (const auto& row : rows) {
    RecentHandoff recent{{"Please book a table for two tonight", "Call the garage."}, std::nullopt};
    if (row.finished_ago) recent.finished_at = now - *row.finished_ago;
    if (std::string_view(row.text) == "book a table for two") recent.texts = {"Book a table for two."};
    EXPECT_EQ(is_repeat_handoff(row.text, recent, now), row.repeat) << row.text;
  }
  EXPECT_FALSE(is_repeat_handoff("anything", RecentHandoff{}, now));
}

TEST(HandoffText, ToolActivity) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"web_search", "searching the web"},
      {"google_drive_upload", "searching the web"},  // the web family is tried first
      {"browser_navigate", "reading web pages"},
      {"image_generate", "making an image"},
      {"vision_analyze", "looking at images"},
      {"session_search", "checking notes and past chats"},
      {"delegate_task", "bringing in a helper"},
      {"Read_File", "working with files"},
      {"TERMINAL", "running commands"},
      {"skill_view", "using a skill"},
      {"todo", "planning the next steps"},
      {"clarify", "working through the steps"},
      {"", "working through the steps"},
  };
  for (const auto& [name, phrase] : rows) EXPECT_EQ(describe_tool_activity(name), phrase) << name;
}

TEST(HandoffText, MessageModels) {
  EXPECT_EQ(voice_message_model(std::nullopt).provider, "openai-codex-voice");
  EXPECT_EQ(voice_message_model(VoiceProvider::openai).model, "gpt-live-1");
  EXPECT_EQ(voice_message_model(VoiceProvider::xai).provider, "xai-grok-voice");
  EXPECT_EQ(voice_message_model(VoiceProvider::gemini).model, "gemini-3.8-live");
}

}  // namespace
}  // namespace ombrel::voice
