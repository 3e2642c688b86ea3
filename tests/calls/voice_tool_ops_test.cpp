#include "calls/tools/voice_tool_ops.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calls/route_errors.hpp"
#include "support/wait.hpp"
#include "voice_tools_fixture.hpp"

namespace ombrel::calls {
namespace {

using nlohmann::json;
using records::ChatRunStatus;
using records::MessageRole;

class VoiceToolOps : public ::testing::Test, public test::VoiceToolsFixture {
 protected:
  VoiceToolOps() { add_chat("s1", "work"); }

  sessions::ApiResult<json> op(voice::VoiceSession& call, records::VoiceToolRequest request,
                               std::optional<std::string> target = std::nullopt) {
    std::optional<records::Session> chat;
    if (target) chat = app().sessions.at(*target);
    return on_runtime(execute_voice_tool_op(room, call, request, chat));
  }

  static records::VoiceToolRequest request(std::string op, std::string id = "r1") {
    records::VoiceToolRequest r;
    r.request_id = std::move(id);
    r.op = std::move(op);
    return r;
  }

  // `count` messages of `session`, oldest first, the newest `tools` of them
  // tool messages, each text `bytes` long.
  void add_messages(const std::string& session, std::size_t count, std::size_t tools = 0, std::size_t bytes = 8) {
    auto& list = app().messages[session];
    for (std::size_t i = 0; i < count; ++i) {
      const MessageRole role = i + tools >= count ? MessageRole::tool : (i % 2 ? MessageRole::assistant : MessageRole::user);
      std::string text = std::to_string(i) + ":";
      text.resize(bytes, 'x');
      list.push_back(test::make_message(session + "-m" + std::to_string(i), session, role, text, 100 + i));
    }
  }
};

TEST_F(VoiceToolOps, HistoryPages) {
  add_chat("h", "work");
  add_messages("h", 25);
  add_chat("tools", "work");
  add_messages("tools", 25, 20);
  add_chat("big", "work");
  add_messages("big", 20, 0, 2000);
  app().sessions["big"].context_summary = "summary " + std::string(5000, 's');
  auto call = open_call();
  struct Case {
    const char* what;
    std::string chat;
    std::optional<std::uint64_t> offset;
    std::size_t rows;
    std::string first_row;  // the text's start
    std::uint64_t older_offset;
    bool has_older;
  };
  const Case cases[] = {
      {"newest page", "h", std::nullopt, 20, "5:", 20, true},
      {"next older page", "h", 20, 5, "0:", 25, false},
      {"offset at the count", "h", 25, 0, "", 25, false},
      {"offset above the count", "h", 40, 0, "", 25, false},
      {"a page of tool messages", "tools", std::nullopt, 0, "", 20, true},
      {"twenty long messages", "big", std::nullopt, 12, "8:", 20, false},
  };
  for (const auto& c : cases) {
    auto r = request("history");
    r.offset = c.offset;
    auto got = op(*call, r, c.chat);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message;
    EXPECT_EQ((*got)["messages"].size(), c.rows) << c.what;
    if (c.rows > 0) EXPECT_EQ((*got)["messages"][0]["text"].get<std::string>().substr(0, 2), c.first_row) << c.what;
    EXPECT_EQ((*got)["older_offset"], c.older_offset) << c.what;
    EXPECT_EQ((*got)["has_older"], c.has_older) << c.what;
    EXPECT_EQ((*got)["session_id"], c.chat) << c.what;
    EXPECT_EQ((*got)["agent_id"], "work") << c.what;
  }
  EXPECT_EQ(op(*call, request("history"), "h")->at("summary"), nullptr);
  EXPECT_EQ(op(*call, request("history"), "big")->at("summary").get<std::string>().size(), kVoiceSummaryBytes);
}

TEST_F(VoiceToolOps, StatusListsTheFiveNewestRunsAndTheLiveOne) {
  auto call = open_call();
  auto none = op(*call, request("status"), "s1");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), R"({"active_run":null,"agent_id":"work","recent_runs":[],"session_id":"s1"})");

  add_chat("other", "work");
  add_run("elsewhere", "other", ChatRunStatus::running, 900);
  for (int i = 0; i < 7; ++i) add_run("done" + std::to_string(i), "s1", ChatRunStatus::completed, 100 + i);
  app().chat_runs["done6"].final_message_id = "final6";
  add_run("live", "s1", ChatRunStatus::running, 150);
  auto got = op(*call, request("status"), "s1");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["active_run"].dump(), R"({"run_id":"live","status":"running"})");
  EXPECT_EQ((*got)["recent_runs"].dump(),
            R"([{"final_message_id":null,"run_id":"live","status":"running"},)"
            R"({"final_message_id":"final6","run_id":"done6","status":"completed"},)"
            R"({"final_message_id":null,"run_id":"done5","status":"completed"},)"
            R"({"final_message_id":null,"run_id":"done4","status":"completed"},)"
            R"({"final_message_id":null,"run_id":"done3","status":"completed"}])");
}

TEST_F(VoiceToolOps, ContextOfAChatBoundCall) {
  add_chat("k1", "kivo");
  app().sessions["s1"].name = "deploy sk-" + std::string(40, 'A') + " " + std::string(300, 'n');
  add_run("live", "s1", ChatRunStatus::running, 150);
  auto call = open_call(voice::VoiceScope{voice::VoiceScope::Kind::chat, "s1", "work"});
  auto got = op(*call, request("context"));
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ((*got)["sessions"].size(), 1u);
  const auto& entry = (*got)["sessions"][0];
  EXPECT_EQ(entry["session_id"], "s1");
  EXPECT_EQ(entry["active_run"].dump(), R"({"run_id":"live","status":"running"})");
  const std::string name = entry["name"];
  EXPECT_LE(name.size(), kVoiceSessionNameBytes);
  EXPECT_EQ(name.find("sk-AAAA"), std::string::npos) << name;
  EXPECT_EQ((*got)["agents"].dump(), R"([{"agent_id":"work","name":"  ada lovelace "}])");
  EXPECT_EQ((*got)["limit"], 100);
  EXPECT_EQ((*got)["note"], kVoiceWorkspaceNote);
  EXPECT_EQ((*got)["coordinator"]["mode"], "chat");
  EXPECT_EQ((*got)["current_view"].dump(), R"({"agent_id":null,"page":"","session_id":null})");
  EXPECT_EQ(op(*call, request("list"))->dump(), got->dump());
}

TEST_F(VoiceToolOps, ContextOfAGlobalCallListsAtMostOneHundredNewestFirst) {
  for (int i = 0; i < 150; ++i) add_chat("g" + std::to_string(i), "kivo").updated_at = test::at_seconds(1000 + i);
  // Two live runs in g149 (the later one counts), a finished one in g148,
  // a live one in a chat too old to be listed.
  add_run("older", "g149", ChatRunStatus::running, 150);
  add_run("newer", "g149", ChatRunStatus::running, 200);
  add_run("done", "g148", ChatRunStatus::completed, 300);
  add_run("unlisted", "g0", ChatRunStatus::running, 300);
  const std::size_t agents = app().agents.size();
  auto call = open_call();
  auto got = op(*call, request("context"));
  ASSERT_TRUE(got) << got.error().message;
  const auto& entries = (*got)["sessions"];
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries[0]["session_id"], "g149");
  EXPECT_EQ(entries[0]["active_run"].dump(), R"({"run_id":"newer","status":"running"})");
  for (std::size_t i = 1; i < entries.size(); ++i) {
    EXPECT_NE(entries[i]["session_id"], "s1");
    EXPECT_NE(entries[i]["session_id"], "g0");
    EXPECT_EQ(entries[i]["active_run"], nullptr) << entries[i]["session_id"];
  }
  EXPECT_EQ((*got)["agents"].size(), agents);
}

TEST_F(VoiceToolOps, OpenAsksTheClientToShowTheChat) {
  auto call = open_call();
  auto got = op(*call, request("open"), "s1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dump(), R"({"accepted":true,"agent_id":"work","session_id":"s1","status":"navigation_requested"})");
  ASSERT_EQ(call->state.events.size(), 1u);
  EXPECT_EQ(call->state.events[0].get()["event"].dump(), R"({"agent_id":"work","session_id":"s1","type":"navigate"})");
}

TEST_F(VoiceToolOps, CreateMakesOneChatPerRequest) {
  auto call = open_call();
  auto r = request("create", "c1");
  r.name = "Trip plans";
  r.agent_id = "work";
  r.content = "plan a trip";
  auto first = op(*call, r);
  ASSERT_TRUE(first) << first.error().message;
  auto again = op(*call, r);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->dump(), first->dump()) << "the repeat finds the chat and its send";
  const std::string id = (*first)["session_id"];
  EXPECT_EQ((*first)["status"], "created");
  EXPECT_TRUE((*first)["run_id"].is_string());
  const auto& chat = app().sessions.at(id);
  EXPECT_EQ(chat.source, "voice-action:call-1:c1");
  EXPECT_EQ(chat.name, "Trip plans");
  EXPECT_EQ(app().messages.at(id).at(0).client_message_id, "voice:call-1:c1");

  auto without_content = request("create", "c1");
  without_content.agent_id = "work";
  auto found = op(*call, without_content);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["session_id"], id);
  EXPECT_EQ((*found)["run_id"], nullptr);
  std::size_t marked = 0;
  for (const auto& [sid, s] : app().sessions) marked += s.source == chat.source;
  EXPECT_EQ(marked, 1u);
}

TEST_F(VoiceToolOps, CreateWhoseSaveFailsReports500) {
  auto call = open_call();
  *fail = true;
  auto r = request("create", "c2");
  r.agent_id = "work";
  auto got = op(*call, r);
  ASSERT_FALSE(got);
  EXPECT_EQ(calls::kCallErrors.status(got.error().code), 500);
  EXPECT_EQ(got.error().message, "disk full while saving store.json");
}

TEST_F(VoiceToolOps, SendStartsARunInTheTarget) {
  auto call = open_call();
  auto r = request("send", "s-1");
  r.content = "go on";
  auto got = op(*call, r, "s1");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ((*got)["status"], "running");
  const auto& run = app().chat_runs.at((*got)["run_id"].get<std::string>());
  EXPECT_EQ(run.ombrel_session_id, "s1");
}

TEST_F(VoiceToolOps, SteerOnlyTheRunTheAgentNamed) {
  add_chat("idle", "work");
  add_run("live", "s1", ChatRunStatus::running, 150);
  auto call = open_call();
  const std::string gone = "The requested run is no longer active; refresh its status before steering.";
  struct Case {
    const char* what;
    std::string chat;
    std::optional<std::string> run_id;
  };
  for (const Case& c : {Case{"another run", "s1", "old-run"}, Case{"no live run", "idle", "live"}}) {
    auto r = request("steer", std::string("st-") + c.what);
    r.content = "faster";
    r.run_id = c.run_id;
    auto got = op(*call, r, c.chat);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(calls::kCallErrors.status(got.error().code), 409) << c.what;
    EXPECT_EQ(got.error().message, gone) << c.what;
  }
  auto r = request("steer", "st-ok");
  r.content = "faster";
  r.run_id = "live";
  auto got = op(*call, r, "s1");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ((*got)["status"], "steering_admitted");
  EXPECT_EQ((*got)["run_id"], "live");
  const auto& stored = app().messages.at("s1").back();
  EXPECT_EQ((*got)["message_id"], stored.id);
  EXPECT_EQ(stored.content, "faster");
}

TEST_F(VoiceToolOps, UnknownOpsAndMissingTargets) {
  auto call = open_call();
  for (const char* name : {"delete", "Context", ""}) {
    auto got = op(*call, request(name));
    ASSERT_FALSE(got);
    EXPECT_EQ(calls::kCallErrors.status(got.error().code), 400);
    EXPECT_EQ(got.error().message, "Unsupported operation");
  }
  for (const char* name : {"history", "status", "open", "send", "steer"}) {
    auto got = op(*call, request(name));
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message, "Missing target") << name;
  }
  EXPECT_TRUE(call->state.events.empty());
  EXPECT_FALSE(app().messages.contains("s1"));
}

}  // namespace
}  // namespace ombrel::calls
