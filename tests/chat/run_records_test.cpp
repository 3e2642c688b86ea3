// A run's reply, a session's profile and a run's execution trail.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/run_records.hpp"
#include "json/codec.hpp"
#include "store/app_store.hpp"

namespace {

namespace chat = ombrel::chat;
namespace records = ombrel::records;
namespace json = ombrel::json;
using records::MessageRole;

records::Message message(std::string id, MessageRole role, std::optional<std::string> provider = std::nullopt) {
  records::Message m;
  m.id = std::move(id);
  m.session_id = "s";
  m.role = role;
  m.provider = std::move(provider);
  return m;
}

std::string reply_id(const ombrel::store::AppStore& store, const records::ChatRun& run) {
  const auto reply = chat::find_run_reply_message(store, run);
  return reply ? reply->id : "none";
}

TEST(FindRunReplyMessage, Table) {
  ombrel::store::AppStore store;
  store.messages["s"] = {
      message("u1", MessageRole::user),
      message("v1", MessageRole::assistant, "xai-grok-voice"),
      message("t1", MessageRole::tool),
      message("a1", MessageRole::assistant),
      message("u2", MessageRole::user),
  };
  records::ChatRun run;
  run.ombrel_session_id = "s";
  run.user_message_id = "u1";
  EXPECT_EQ(reply_id(store, run), "a1");
  run.user_message_id = "u2";
  EXPECT_EQ(reply_id(store, run), "none");  // the last message
  run.user_message_id = "missing";
  EXPECT_EQ(reply_id(store, run), "none");
  run.final_message_id = "v1";  // a voice reply: no further search
  run.user_message_id = "u1";
  EXPECT_EQ(reply_id(store, run), "none");
  run.final_message_id = "u2";
  EXPECT_EQ(reply_id(store, run), "none");
  run.final_message_id = "a1";
  EXPECT_EQ(reply_id(store, run), "a1");
  run.ombrel_session_id = "other";
  EXPECT_EQ(reply_id(store, run), "none");
}

TEST(ProfileNameForAgent, Table) {
  records::Session s;
  s.agent_id = "kivo";
  EXPECT_EQ(chat::profile_name_for_agent(s), "default");
  s.profile = "   ";
  EXPECT_EQ(chat::profile_name_for_agent(s), "default");
  s.profile = " work ";
  EXPECT_EQ(chat::profile_name_for_agent(s), " work ");
  s.profile.reset();
  s.agent_id = "ops";
  EXPECT_EQ(chat::profile_name_for_agent(s), "ops");
}

TEST(ExecutionTrail, KeepsEverythingButTheStreamedText) {
  std::vector<records::ChatRunEvent> events;
  for (const char* type : {"user_message", "content", "tool_call", "content", "complete", "done"}) {
    records::ChatRunEvent e;
    e.event_id = events.size() + 1;
    e.run_id = "r";
    e.type = type;
    e.payload = json::Value{{"k", type}};
    events.push_back(e);
  }
  const auto trail = chat::execution_trail(&events);
  ASSERT_TRUE(trail);
  ASSERT_EQ(trail->size(), 1u);
  EXPECT_EQ((*trail)[0].schema_version, 1);
  EXPECT_EQ((*trail)[0].event_id, 3u);
  EXPECT_EQ((*trail)[0].run_id, "r");
  EXPECT_EQ((*trail)[0].payload, json::Value({{"k", "tool_call"}}));

  events.erase(events.begin() + 2);
  EXPECT_FALSE(chat::execution_trail(&events));
  EXPECT_FALSE(chat::execution_trail(nullptr));
  EXPECT_EQ(chat::run_outcome_state_name(chat::RunOutcomeState::recovered_continued), "RecoveredContinued");
}

}  // namespace
