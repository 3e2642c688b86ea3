#include "calls/chat/voice_transcript.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "calls/route_errors.hpp"
#include "core/files/fs.hpp"
#include "voice_handoff_fixture.hpp"
#include "support/faulty_file_system.hpp"
#include "support/scoped_file_system.hpp"

namespace ombrel::calls {
namespace {

using records::MessageRole;

class VoiceTranscript : public ::testing::Test, public test::VoiceHandoffFixture {
 protected:
  core::Result<void> append(std::string role, std::string text,
                            TranscriptSource source = TranscriptSource::transcript_line) {
    return on_runtime(append_voice_transcript(handoff.sessions.committer, std::move(role), std::move(text), *call,
                                              source, *clock));
  }
};

TEST_F(VoiceTranscript, StoresTheLineAndShowsIt) {
  ASSERT_TRUE(append("assistant", "Sure, one moment."));
  ASSERT_TRUE(append("user", "Book a table for two."));
  const auto stored = messages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].role, MessageRole::assistant);
  EXPECT_EQ(stored[1].role, MessageRole::user);
  EXPECT_EQ(stored[1].content, "Book a table for two.");
  EXPECT_EQ(stored[1].execution_details, "Voice conversation");
  EXPECT_EQ(stored[1].provider, "openai-codex-voice");
  EXPECT_EQ(stored[1].model, "gpt-live-1");
  EXPECT_TRUE(stored[1].client_message_id->starts_with("voice:call-1:"));
  EXPECT_NE(stored[0].client_message_id, stored[1].client_message_id);
  EXPECT_EQ(app().sessions["s1"].message_count, 2u);
  EXPECT_EQ(app().sessions["s1"].updated_at, stored[1].created_at);

  const auto shown = events();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1], (nlohmann::json{{"type", "transcript"},
                                      {"role", "user"},
                                      {"text", "Book a table for two."},
                                      {"message_id", stored[1].id},
                                      {"session_id", "s1"}}));
  // The file holds the lines.
  std::ifstream file(data_root.path() / "store.json");
  const std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(written.find("Book a table for two."), std::string::npos);
}

TEST_F(VoiceTranscript, ProviderTable) {
  struct Row {
    voice::VoiceProvider provider;
    const char* name;
    const char* model;
  };
  for (const auto& row : {Row{voice::VoiceProvider::gemini, "google-gemini-live-voice", "gemini-3.8-live"},
                          Row{voice::VoiceProvider::xai, "xai-grok-voice", "grok-voice-latest"}}) {
    call = open_call(voice::VoiceScope{voice::VoiceScope::Kind::chat, "s1", "work"});
    call->set_provider(row.provider);
    ASSERT_TRUE(append("assistant", row.name));
    EXPECT_EQ(messages().back().provider, row.name);
    EXPECT_EQ(messages().back().model, row.model);
  }
}

TEST_F(VoiceTranscript, OneUtteranceThroughBothPathsIsStoredOnce) {
  struct Order {
    TranscriptSource first;
    TranscriptSource second;
  };
  for (const auto order : {Order{TranscriptSource::transcript_line, TranscriptSource::handoff},
                           Order{TranscriptSource::handoff, TranscriptSource::transcript_line}}) {
    app().messages.erase("s1");
    call = open_call(voice::VoiceScope{voice::VoiceScope::Kind::chat, "s1", "work"});
    ASSERT_TRUE(append("user", "Book a table for two.", order.first));
    ASSERT_TRUE(append("user", "  book A table   for two", order.second));
    const auto stored = messages();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].content, "Book a table for two.");
    EXPECT_EQ(events().size(), 1u);
    // A third arrival is a new line again.
    ASSERT_TRUE(append("user", "Book a table for two.", order.second));
    EXPECT_EQ(messages().size(), 2u);
  }
}

TEST_F(VoiceTranscript, TheSameLineTwiceFromTheTranscriptIsStoredTwice) {
  ASSERT_TRUE(append("user", "again"));
  ASSERT_TRUE(append("user", "again"));
  EXPECT_EQ(messages().size(), 2u);
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(VoiceTranscript, ALongLineIsStoredWholeAndShownRedactedAndCut) {
  const std::string line = std::string(15'999, 'a') + "\xc3\xa9";  // 16,001 bytes, the last character two bytes
  ASSERT_TRUE(append("user", line));
  EXPECT_EQ(messages().back().content, line);
  EXPECT_EQ(events().back()["text"], std::string(15'999, 'a'));
}

TEST_F(VoiceTranscript, ARemovedChatIsRefusedWithoutAnEvent) {
  app().sessions.erase("s1");
  auto stored = append("user", "hello");
  ASSERT_FALSE(stored);
  EXPECT_EQ(calls::kCallErrors.status(stored.error().code), 404);
  EXPECT_EQ(stored.error().message, "Voice chat was removed");
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(VoiceTranscript, AFailedSaveKeepsTheLineInMemoryWithoutAnEvent) {
  test::FaultyFileSystem faulty;
  faulty.add({test::FsOp::rename, 1, ENOSPC});
  core::Result<void> stored;
  {
    test::ScopedFileSystem seam(faulty);
    stored = append("user", "hello");
  }
  EXPECT_TRUE(faulty.all_fired());
  ASSERT_FALSE(stored);
  EXPECT_EQ(calls::kCallErrors.status(stored.error().code), 500);
  EXPECT_FALSE(stored.error().message.empty());
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_TRUE(events().empty());
  // Not remembered as the last user line: the same words come in again.
  ASSERT_TRUE(append("user", "hello", TranscriptSource::handoff));
  EXPECT_EQ(messages().size(), 2u);
}

}  // namespace
}  // namespace ombrel::calls
