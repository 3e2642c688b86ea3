// A run's reply, a session's profile and a run's execution trail.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/codec.hpp"
#include "runs/run_records.hpp"
#include "store/app_store.hpp"

namespace {

namespace runs = ombrel::runs;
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
  const auto reply = runs::find_run_reply_message(store, run);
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
  EXPECT_EQ(runs::profile_name_for_agent(s), "default");
  s.profile = "   ";
  EXPECT_EQ(runs::profile_name_for_agent(s), "default");
  s.profile = " work ";
  EXPECT_EQ(runs::profile_name_for_agent(s), " work ");
  s.profile.reset();
  s.agent_id = "ops";
  EXPECT_EQ(runs::profile_name_for_agent(s), "ops");
}

TEST(ExecutionTrail, KeepsEverythingButTheStreamedText) {
  records::ChatRunEventList events;
  for (const char* type : {"user_message", "content", "tool_call", "content", "complete", "done"}) {
    records::ChatRunEvent e;
    e.event_id = events.size() + 1;
    e.run_id = "r";
    e.type = type;
    e.payload = json::Value{{"k", type}};
    events.push_back(e);
  }
  const auto trail = runs::execution_trail(&events);
  ASSERT_TRUE(trail);
  ASSERT_EQ(trail->size(), 1u);
  EXPECT_EQ((*trail)[0].schema_version, 1);
  EXPECT_EQ((*trail)[0].event_id, 3u);
  EXPECT_EQ((*trail)[0].run_id, "r");
  EXPECT_EQ((*trail)[0].payload, json::Value({{"k", "tool_call"}}));

  events.erase(events.begin() + 2);
  EXPECT_FALSE(runs::execution_trail(&events));
  EXPECT_FALSE(runs::execution_trail(nullptr));
  EXPECT_EQ(runs::run_outcome_state_name(runs::RunOutcomeState::recovered_continued), "RecoveredContinued");
}

TEST(MessageListFields, AbsentListsAndOptionalMembers) {
  json::Value none = json::Value::object();
  runs::write_tool_calls_field(std::nullopt, none);
  runs::write_execution_events_field(std::nullopt, none);
  runs::write_attachments_field(std::nullopt, none);
  EXPECT_EQ(none.dump(), R"({"tool_calls":null})");

  records::ToolCall call;
  call.id = "t1";
  call.name = "terminal";
  call.arguments = json::Value{{"cmd", "ls"}};
  records::MessageExecutionEvent event{1, 7, std::nullopt, "tool_call", {}, json::Value{{"k", 1}}};
  records::ChatImageAttachment attachment;
  attachment.id = "a1";
  attachment.filename = "f.png";
  attachment.content_type = "image/png";
  attachment.data_url = "data:image/png;base64,AAAA";
  json::Value all = json::Value::object();
  runs::write_tool_calls_field(std::vector{call}, all);
  runs::write_execution_events_field(std::vector{event}, all);
  runs::write_attachments_field(std::vector{attachment}, all);
  EXPECT_EQ(all["tool_calls"][0].dump(), R"({"arguments":{"cmd":"ls"},"id":"t1","name":"terminal","result":null})");
  EXPECT_FALSE(all["execution_events"][0].contains("run_id"));
  EXPECT_EQ(all["execution_events"][0]["schema_version"], 1);
  EXPECT_EQ(all["attachments"][0].dump(),
            R"({"content_type":"image/png","data_url":"data:image/png;base64,AAAA","filename":"f.png","id":"a1"})");
}

}  // namespace
