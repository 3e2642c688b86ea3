#include "calls/voice_quick_answer.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "sessions/listing/session_tables.hpp"
#include "voice_quick_fixture.hpp"
#include "support/faulty_file_system.hpp"
#include "support/scoped_file_system.hpp"

namespace ombrel::calls {
namespace {

using Json = nlohmann::json;

constexpr const char* kJpeg = "data:image/jpeg;base64,/9j/4AAQ";

records::Message quick_handoff_message(std::vector<std::string> data_urls) {
  records::Message m;
  m.id = "handoff-msg";
  m.session_id = "s";
  m.role = records::MessageRole::user;
  m.content = "what is this";
  std::vector<records::ChatImageAttachment> attachments;
  for (auto& url : data_urls) attachments.push_back({"a" + std::to_string(attachments.size()), "f", "image/jpeg", url, std::nullopt});
  m.attachments = std::move(attachments);
  return m;
}

Json answer_reply(Json speech, Json extra = Json::object()) {
  Json reply = {{"kind", "answer"}, {"speech", std::move(speech)}};
  reply.update(extra);
  return reply;
}

struct QuickRow {
  const char* name;
  Json voice_work;  // null: the agent has no voice work
  std::optional<std::string> agent_provider;
  std::optional<std::string> agent_model;
  std::vector<std::string> images;  // data URLs of the hand-off's attachments
  bool sees_images = true;
  std::optional<Json> reply;
  // What is expected.
  bool asked;
  Json request;  // keys checked in the request when asked
  std::optional<std::string> speech;
  std::optional<std::string> card_ref;
  bool card = false;
};

TEST(QuickVoiceAnswer, SettingsRequestAndReplies) {
  const Json pair = {{"provider", "vp"}, {"model", "vm"}};
  const std::string long_speech = std::string(3999, 'a') + "\xe2\x82\xac" + std::string(998, 'b');
  const Json card = {{"kind", "summary"}, {"title", "T"}, {"summary", "S"}};
  const std::vector<QuickRow> rows = {
      {"quick false asks nothing", {{"quick", false}}, "ap", "am", {}, true, answer_reply("hi"), false, {}, {}, {}},
      {"no voice work: the agent's own pair, reasoning low", nullptr, "ap", "am", {}, true, answer_reply(" hi "), true,
       {{"provider", "ap"}, {"model", "am"}, {"reasoning", "low"}, {"image", nullptr}, {"op", "answer"},
        {"agent_name", "kivo"}, {"text", " what time is it "}},
       "hi", {}},
      {"voice work pair, reasoning profile", {{"provider", "vp"}, {"model", "vm"}, {"reasoning", "profile"}}, "ap",
       "am", {}, true, answer_reply("hi"), true, {{"provider", "vp"}, {"model", "vm"}, {"reasoning", nullptr}}, "hi", {}},
      {"reasoning high", {{"reasoning", "high"}}, std::nullopt, std::nullopt, {}, true, answer_reply("hi"), true,
       {{"provider", nullptr}, {"model", nullptr}, {"reasoning", "high"}}, "hi", {}},
      {"first attachment is the image", pair, {}, {}, {kJpeg, "data:image/png;base64,AAAA"}, true, answer_reply("a cat"),
       true, {{"image", kJpeg}}, "a cat", {}},
      {"a text first attachment is no image", pair, {}, {}, {"data:text/plain,hello", kJpeg}, false,
       answer_reply("hi"), true, {{"image", nullptr}}, "hi", {}},
      {"blind model: nothing asked", pair, {}, {}, {kJpeg}, false, answer_reply("hi"), false, {}, {}, {}},
      {"image without a model: nothing asked", nullptr, {}, {}, {kJpeg}, true, answer_reply("hi"), false, {}, {}, {}},
      {"hand_off", nullptr, {}, {}, {}, true, Json{{"kind", "hand_off"}, {"speech", "x"}}, true, {}, {}, {}},
      {"no kind", nullptr, {}, {}, {}, true, Json{{"speech", "x"}}, true, {}, {}, {}},
      {"blank speech", nullptr, {}, {}, {}, true, answer_reply(" \t\u3000 "), true, {}, {}, {}},
      {"speech not text", nullptr, {}, {}, {}, true, answer_reply(7), true, {}, {}, {}},
      {"no reply", nullptr, {}, {}, {}, true, std::nullopt, true, {}, {}, {}},
      {"5,000 bytes cut on a character", nullptr, {}, {}, {}, true, answer_reply(long_speech), true, {},
       std::string(3999, 'a'), {}},
      {"card_ref of 64 digits and a card", nullptr, {}, {}, {}, true,
       answer_reply("hi", {{"card_ref", std::string(64, 'F')}, {"card", card}}), true, {}, "hi", std::string(64, 'F'),
       true},
      {"card_ref of 65 digits dropped, rejected card", nullptr, {}, {}, {}, true,
       answer_reply("hi", {{"card_ref", std::string(65, 'a')}, {"card", {{"kind", "List"}}}}), true, {}, "hi", {}},
      {"card_ref with a g dropped", nullptr, {}, {}, {}, true, answer_reply("hi", {{"card_ref", "abcg"}}), true, {},
       "hi", {}},
      {"empty card_ref kept", nullptr, {}, {}, {}, true, answer_reply("hi", {{"card_ref", ""}}), true, {}, "hi", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::VoiceQuickFixture f;
    auto& agent = f.app().agents["kivo"];
    agent.provider = row.agent_provider;
    agent.model = row.agent_model;
    if (!row.voice_work.is_null()) agent.metadata = Json{{"voice_work", row.voice_work}};
    f.scripted->sees_images = row.sees_images;
    f.scripted->replies.push_back(row.reply);
    std::optional<records::Message> handoff;
    if (!row.images.empty()) handoff = quick_handoff_message(row.images);

    const auto got = f.answer(" what time is it ", handoff);

    ASSERT_EQ(f.scripted->requests.size(), row.asked ? 1u : 0u);
    if (row.asked) {
      const Json& sent = f.scripted->requests[0];
      for (const auto& [key, value] : row.request.items()) EXPECT_EQ(sent.at(key), value) << key;
      EXPECT_FALSE(sent.contains("id"));
      EXPECT_TRUE(sent.at("now").is_string());
      EXPECT_TRUE(sent.at("location").is_null());
    }
    ASSERT_EQ(got.has_value(), row.speech.has_value());
    if (!got) {
      EXPECT_TRUE(f.events().empty());
      EXPECT_EQ(f.app().messages.count("s"), 0u);
      continue;
    }
    EXPECT_EQ(got->speech, *row.speech);
    EXPECT_EQ(got->card_ref, row.card_ref);
    EXPECT_EQ(got->card.has_value(), row.card);
    ASSERT_EQ(f.app().messages["s"].size(), 1u);
    EXPECT_EQ(f.app().messages["s"][0].content, *row.speech);
  }
}

TEST(QuickVoiceAnswer, StoresTheAnswerAndTellsTheCall) {
  test::VoiceQuickFixture f;
  f.app().agents["kivo"].metadata = Json{{"voice_work", {{"provider", "vp"}, {"model", "vm"}}}};
  const std::string secret = "sk-" + std::string(40, 'A');
  f.scripted->replies.push_back(answer_reply("Noon. Key " + secret));
  const auto got = f.answer("time?");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->speech.find(secret), std::string::npos) << "the speech is redacted";

  const auto& stored = f.app().messages["s"];
  ASSERT_EQ(stored.size(), 1u);
  const auto& m = stored[0];
  EXPECT_EQ(m.role, records::MessageRole::assistant);
  EXPECT_EQ(m.content, got->speech);
  EXPECT_EQ(m.provider, "vp");
  EXPECT_EQ(m.model, "vm");
  EXPECT_EQ(m.execution_details, "Quick voice answer");
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  EXPECT_TRUE(std::regex_match(m.id, std::regex(uuid)));
  ASSERT_TRUE(m.client_message_id);
  EXPECT_TRUE(std::regex_match(*m.client_message_id, std::regex("voice-quick:call-s:" + uuid)));
  const auto& chat = f.app().sessions["s"];
  EXPECT_EQ(chat.message_count, 1u);
  EXPECT_EQ(chat.updated_at, m.created_at);
  EXPECT_EQ(chat.last_message_role, "assistant");
  // Saved, not only changed in memory.
  const std::string file = core::read_file(f.dir.path() / "store.json", 1 << 20).value_or("");
  EXPECT_NE(file.find(m.id), std::string::npos);

  const auto events = f.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Json{{"type", "transcript"},
                             {"role", "assistant"},
                             {"text", got->speech},
                             {"message_id", m.id},
                             {"session_id", "s"}}));
}

records::Message chat_message(int i) {
  records::Message m;
  m.id = "m" + std::to_string(i);
  m.session_id = "s";
  m.role = i % 2 == 0 ? records::MessageRole::user : records::MessageRole::assistant;
  m.content = "message " + std::to_string(i);
  return m;
}

TEST(QuickVoiceAnswer, HistoryIsTheTwelveNewestWithoutTheHandoff) {
  test::VoiceQuickFixture f;
  auto& list = f.app().messages["s"];
  for (int i = 0; i < 30; ++i) list.push_back(chat_message(i));
  auto handoff = chat_message(29);
  f.scripted->replies.push_back(std::nullopt);
  EXPECT_FALSE(f.answer("hi", handoff));
  ASSERT_EQ(f.scripted->requests.size(), 1u);
  const Json& history = f.scripted->requests[0].at("history");
  ASSERT_EQ(history.size(), 12u);
  EXPECT_EQ(history.front(), (Json{{"role", "assistant"}, {"text", "message 17"}}));
  EXPECT_EQ(history.back(), (Json{{"role", "user"}, {"text", "message 28"}}));
}

TEST(QuickVoiceAnswer, LocationWithAndWithoutPlace) {
  for (const std::optional<std::string>& place : {std::optional<std::string>(), std::optional<std::string>("Lyon")}) {
    test::VoiceQuickFixture f;
    f.call->place.location = voice::VoiceLocation{45.76, 4.84};
    f.call->place.place_name = place;
    f.answer("weather?");
    ASSERT_EQ(f.scripted->requests.size(), 1u);
    const Json& where = f.scripted->requests[0].at("location");
    EXPECT_EQ(where.at("lat"), 45.76);
    EXPECT_EQ(where.at("lon"), 4.84);
    EXPECT_EQ(where.at("place"), place ? Json(*place) : Json(nullptr));
    const std::string note = where.at("note");
    EXPECT_TRUE(note.starts_with(place ? "The person is near Lyon (latitude 45.76, longitude 4.84); use that"
                                       : "The person is near (latitude 45.76, longitude 4.84); use that"))
        << note;
  }
}

TEST(QuickVoiceAnswer, ChatDeletedDuringTheRequestStoresNothing) {
  test::VoiceQuickFixture f;
  // The store is free while the worker thinks: the chat can go meanwhile.
  f.scripted->while_asked = [&] {
    f.app().sessions.erase("s");
    f.app().messages.erase("s");
  };
  f.scripted->replies.push_back(answer_reply("hi"));
  EXPECT_FALSE(f.answer("hi"));
  EXPECT_EQ(f.app().messages.count("s"), 0u);
  EXPECT_TRUE(f.events().empty());
}

TEST(QuickVoiceAnswer, FailedSaveLeavesNoAnswerBehind) {
  test::VoiceQuickFixture f;
  f.app().messages["s"].push_back(chat_message(0));
  f.app().messages["s"].edit()[0].created_at = f.app().sessions["s"].updated_at;
  sessions::refresh_session_summary(f.app(), "s");
  const records::Session before = f.app().sessions["s"];
  f.scripted->replies.push_back(answer_reply("hi"));

  test::FaultyFileSystem faulty;
  faulty.add({test::FsOp::rename, 1, ENOSPC});
  std::optional<QuickVoiceAnswer> got;
  {
    test::ScopedFileSystem seam(faulty);
    got = f.answer("hi");
  }
  EXPECT_TRUE(faulty.all_fired());
  EXPECT_FALSE(got);
  ASSERT_EQ(f.app().messages["s"].size(), 1u);
  EXPECT_EQ(f.app().messages["s"][0].id, "m0");
  const auto& after = f.app().sessions["s"];
  EXPECT_EQ(after.updated_at, before.updated_at);
  EXPECT_EQ(after.message_count, before.message_count);
  EXPECT_EQ(after.last_message_at, before.last_message_at);
  EXPECT_EQ(after.last_message_role, before.last_message_role);
  EXPECT_EQ(after.last_message_preview, before.last_message_preview);
  EXPECT_TRUE(f.events().empty());
}

TEST(QuickVoiceAnswer, LogLine) {
  struct Row {
    std::optional<Json> reply;
    std::string line;
  };
  const std::vector<Row> rows = {
      {std::nullopt, "[voice-quick] answer kind=unavailable steps=0 ms=7 trace=-"},
      {Json{{"kind", 3}}, "[voice-quick] answer kind=unavailable steps=0 ms=7 trace=-"},
      {Json{{"kind", "answer"}, {"steps", 4}, {"trace", "lookup 2.ok_x"}},
       "[voice-quick] answer kind=answer steps=4 ms=7 trace=lookup 2.ok_x"},
      {Json{{"kind", "hand_off"}, {"steps", -1}, {"trace", "a-b"}},
       "[voice-quick] answer kind=hand_off steps=0 ms=7 trace=-"},
      {Json{{"kind", "answer\nforged line"}, {"steps", 1.5}, {"trace", std::string(301, 'a')}},
       "[voice-quick] answer kind=invalid steps=0 ms=7 trace=-"},
      {Json{{"kind", "Answer"}, {"trace", std::string(300, 'a')}},
       "[voice-quick] answer kind=invalid steps=0 ms=7 trace=" + std::string(300, 'a')},
      {Json{{"kind", std::string(33, 'a')}}, "[voice-quick] answer kind=invalid steps=0 ms=7 trace=-"},
  };
  for (const auto& row : rows) EXPECT_EQ(quick_answer_log_line(row.reply, 7), row.line);
}

}  // namespace
}  // namespace ombrel::calls
