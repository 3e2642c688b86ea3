// The voice hand-off's text comparison and its stored user message.

#include "chat/send_context.hpp"

#include <gtest/gtest.h>

#include "store/app_store.hpp"

namespace {

namespace chat = ombrel::chat;
namespace records = ombrel::records;
using records::MessageRole;

TEST(SameNormalizedText, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Open the  pod\tbay doors", "open the pod bay doors?!.,", true},
      {"  ÉCOLE\u00a0d'été!\u2003", "école d'ÉTÉ", true},  // full case mapping, Unicode white space
      {"Straße", "STRASSE", false},                       // lower-casing, not case folding
      {"İ", "i\u0307", true},                              // one character lowers to two
      {"open the pod bay doors", "open the pod bay doors now", false},
      {"what?", "what", true},
      {"...", "", false},  // nothing left on the first side
      {"", "", false},
      {" \n ", " ", false},
      {"a, b", "a b", false},  // only trailing punctuation goes
  };
  for (const auto& c : cases) EXPECT_EQ(chat::same_normalized_text(c.a, c.b), c.same) << c.a << " | " << c.b;
  EXPECT_EQ(chat::normalize_send_text("  Hello,\n  WORLD!? "), "hello, world");
}

records::Message message(std::string id, MessageRole role, std::string content,
                         std::optional<std::string> client_id = std::nullopt) {
  records::Message m;
  m.id = std::move(id);
  m.session_id = "s";
  m.role = role;
  m.content = std::move(content);
  m.client_message_id = std::move(client_id);
  return m;
}

chat::SendMessagePayload request(std::string content, std::optional<std::string> client_id = std::nullopt) {
  chat::SendMessagePayload p;
  p.session_id = "s";
  p.agent_id = "kivo";
  p.content = std::move(content);
  p.client_message_id = std::move(client_id);
  return p;
}

TEST(VoiceHandoffUserMessage, MatchesOnlyTheHandoffsOwnSend) {
  ombrel::store::AppStore store;
  store.messages["s"] = {message("u0", MessageRole::user, "earlier"), message("h", MessageRole::user, "Turn on the lights.", "c1")};
  const chat::SendContext handoff{message("h", MessageRole::user, "Turn on the lights.", "c1")};

  EXPECT_EQ(chat::voice_handoff_user_message(store, request("turn on   the LIGHTS", "c1"), handoff)->id, "h");
  EXPECT_FALSE(chat::voice_handoff_user_message(store, request("turn on the lights", "c1"), chat::SendContext{}));
  EXPECT_FALSE(chat::voice_handoff_user_message(store, request("turn on the lights", " c1"), handoff));
  EXPECT_FALSE(chat::voice_handoff_user_message(store, request("turn on the lights"), handoff));
  EXPECT_FALSE(chat::voice_handoff_user_message(store, request("turn on the lights please", "c1"), handoff));
  auto other_session = request("turn on the lights", "c1");
  other_session.session_id = "t";
  EXPECT_FALSE(chat::voice_handoff_user_message(store, other_session, handoff));

  // Without client ids on both sides the texts decide.
  chat::SendContext no_id{message("u0", MessageRole::user, "Earlier")};
  EXPECT_EQ(chat::voice_handoff_user_message(store, request("earlier!"), no_id)->id, "u0");

  // The stored copy must be a user message, and no run may own it yet.
  store.messages["s"][0].role = MessageRole::assistant;
  EXPECT_FALSE(chat::voice_handoff_user_message(store, request("earlier!"), no_id));
  records::ChatRun run;
  run.run_id = "r";
  run.user_message_id = "h";
  store.chat_runs.emplace("r", run);
  EXPECT_FALSE(chat::voice_handoff_user_message(store, request("turn on the lights", "c1"), handoff));
}

}  // namespace
