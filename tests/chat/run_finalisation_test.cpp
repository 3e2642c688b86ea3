#include "chat/finish/run_finalisation.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "runs/events/run_events.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/scoped_env.hpp"

namespace ombrel::chat {
namespace {

using Json = nlohmann::json;
using test::fake_tovrin::FakeTovrin;

constexpr const char* kFinalSid = "20250101_120000_a1b2c3";

std::string child_failure(const std::string& out, const std::string& err) {
  return "Agent process exited (code 1): child_diagnostics_json: " + Json{{"stdout", out}, {"stderr", err}}.dump();
}

Json tool_row(const std::string& name) {
  return {{"session_id", kFinalSid}, {"role", "tool"}, {"content", "ok"}, {"tool_name", name}};
}

TEST(ContextTokens, FirstPositiveNumberAfterContext) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"Context window 128k exceeded", 128000},
      {"context: 1.5M tokens", 1500000},
      {"context of 0.5 then 32000", 32000},
      {"context length exceeded", std::nullopt},
      {"window of 128k", std::nullopt},
      {"CONTEXT 2.5", 3},
      {"context 99999999999999999999999m", UINT64_MAX},
  };
  for (const auto& [text, tokens] : cases) EXPECT_EQ(context_tokens_in_text(text), tokens) << text;
}

class Checkpoint : public ::testing::Test {
 protected:
  void start(Json rows) {
    platform.emplace(Json{{"root", {{"state_db", {{"preset", "full"}, {"messages", std::move(rows)}}}}}});
    for (const auto& [name, value] : platform->env()) env.set(name, value);
  }
  std::optional<FakeTovrin> platform;
  test::ScopedEnv env;
};

TEST_F(Checkpoint, ToolsComeFromTheNativeSessionsDatabaseFirst) {
  start(Json::array({tool_row("read_file"), tool_row("terminal")}));
  const std::string failure =
      child_failure("session_id: " + std::string(kFinalSid) + "\nTool: web_search\nprovider: acme\nmodel: big-1",
                    "context 64k reached");
  const AgentRunCheckpoint c = collect_run_checkpoint(test::layout_from_environment(), "kivo", "chat-1", std::nullopt, failure);
  EXPECT_EQ(c.profile, "kivo");
  EXPECT_EQ(c.tovrin_session_id, kFinalSid);
  EXPECT_EQ(c.ombrel_session_id, "chat-1");
  EXPECT_EQ(c.tool_summaries, (std::vector<std::string>{"read_file", "terminal"}));
  EXPECT_EQ(c.runtime_provider, "acme");
  EXPECT_EQ(c.runtime_model, "big-1");
  EXPECT_EQ(c.tokens, 64000u);
  EXPECT_EQ(c.verification_pending, (std::vector<std::string>{std::string(kReviewReminder)}));
  EXPECT_TRUE(c.last_assistant_status.has_value());
}

TEST_F(Checkpoint, WithoutDatabaseToolsTheOutputsToolLinesAreUsed) {
  start(Json::array());
  const AgentRunCheckpoint c = collect_run_checkpoint(
      test::layout_from_environment(), "kivo", "chat-1", std::nullopt, child_failure("  Tool:   web_search   \n" + std::string(320, 'x'), ""));
  EXPECT_FALSE(c.tovrin_session_id.has_value());
  EXPECT_EQ(c.tool_summaries, (std::vector<std::string>{"web_search invoked"}));
  EXPECT_EQ(c.runtime_provider, "unknown");
  EXPECT_FALSE(c.tokens.has_value());

  // A long tool name is cut to 299 characters and "…".
  const AgentRunCheckpoint long_name =
      collect_run_checkpoint(test::layout_from_environment(), "kivo", "chat-1", kFinalSid, child_failure("Tool: " + std::string(310, 'n'), ""));
  ASSERT_EQ(long_name.tool_summaries.size(), 1u);
  EXPECT_EQ(long_name.tool_summaries[0], std::string(299, 'n') + "…");
  // An agent id that is no identifier reads no database.
  EXPECT_TRUE(collect_run_checkpoint(test::layout_from_environment(), "../x", "chat-1", kFinalSid, "plain failure").tool_summaries.empty());
}

records::ChatRunEvent event_with_kind(Json kind) {
  records::ChatRunEvent e;
  e.run_id = "r1";
  e.type = "detail";
  e.payload = Json{{"kind", std::move(kind)}};
  return e;
}

TEST(ReasoningNotice, OnlyARunWithoutReasoningEventsGetsOne) {
  store::AppStore store;
  runs::RunEventBroadcast live(8);
  auto published = live.subscribe("r2");
  store.chat_run_events["r1"].push_back(event_with_kind("reasoning_delta"));
  ensure_reasoning_notice(store, live, "r1", core::real_clock());
  EXPECT_EQ(store.chat_run_events["r1"].size(), 1u);

  store.chat_run_events["r2"].push_back(event_with_kind(7));
  ensure_reasoning_notice(store, live, "r2", core::real_clock());
  auto notice = published.try_receive();
  ASSERT_TRUE(notice && std::holds_alternative<records::ChatRunEvent>(*notice));
  EXPECT_EQ(std::get<records::ChatRunEvent>(*notice).run_id, "r2");
  ASSERT_EQ(store.chat_run_events["r2"].size(), 2u);
  EXPECT_EQ(store.chat_run_events["r2"][1].type, "detail");
  Json payload = store.chat_run_events["r2"][1].payload;
  payload.erase("activity_at");  // stamped by the append as a sign of life
  EXPECT_EQ(payload, Json({{"kind", "reasoning_unavailable"},
                  {"message", "A safe reasoning summary was not available."},
                  {"source", "ombrel"}}));
}

TEST(RecoveryTask, TwoFailuresOfOneSessionShareOneTask) {
  store::AppStore store;
  FailureReport report;
  report.visible_text = "Agent kivo failed: agent timeout";
  report.category = FailureCategory::agent_timeout;
  report.attention_required = true;
  report.handoff_agent = "Kivo";
  AgentRunCheckpoint checkpoint = new_run_checkpoint("kivo", std::nullopt, "chat-1");
  const std::string first = open_recovery_task(store, report, checkpoint, core::real_clock());
  ASSERT_EQ(store.tasks.size(), 1u);
  const records::Task& task = store.tasks.at(first);
  EXPECT_EQ(task.title, "Investigate agent timeout for kivo");
  EXPECT_EQ(task.status, records::TaskStatus::blocked);
  EXPECT_EQ(task.priority, records::TaskPriority::high);
  EXPECT_EQ(task.tags, (std::vector<std::string>{"agent-crash", "needs-attention"}));
  EXPECT_EQ(task.agent_id, "Kivo");
  EXPECT_EQ(task.source, "ombrel-agent-recovery");
  EXPECT_EQ(task.blockers, report.visible_text);

  report.visible_text = "second failure";
  report.category.reset();
  EXPECT_EQ(open_recovery_task(store, report, checkpoint, core::real_clock()), first);
  EXPECT_EQ(store.tasks.size(), 1u);
  EXPECT_EQ(store.tasks.at(first).title, "Investigate agent run for kivo");
  EXPECT_EQ(store.tasks.at(first).blockers, "second failure");

  checkpoint.ombrel_session_id = "chat-2";
  EXPECT_NE(open_recovery_task(store, report, checkpoint, core::real_clock()), first);
  EXPECT_EQ(store.tasks.size(), 2u);
}

TEST(NativeBinding, OnlyAChangedValidBindingOfAnOrdinarySessionIsSet) {
  store::AppStore store;
  auto add = [&](std::string id, std::optional<std::string> source, std::optional<std::string> bound) {
    records::Session s;
    s.id = id;
    s.source = std::move(source);
    s.tovrin_session_id = std::move(bound);
    store.sessions[id] = s;
  };
  add("plain", "telegram", std::nullopt);
  add("voice", "voice-coordinator:call-1", "old");
  add("spaced", "telegram", "  n-1  ");
  record_native_binding(store, "plain", "n-1");
  EXPECT_EQ(store.sessions["plain"].tovrin_session_id, "n-1");
  record_native_binding(store, "plain", "cron_123");
  EXPECT_EQ(store.sessions["plain"].tovrin_session_id, "n-1");
  record_native_binding(store, "voice", "n-2");
  EXPECT_EQ(store.sessions["voice"].tovrin_session_id, "old");
  record_native_binding(store, "spaced", "n-1");
  EXPECT_EQ(store.sessions["spaced"].tovrin_session_id, "  n-1  ");
  record_native_binding(store, "missing", "n-1");
  EXPECT_FALSE(store.sessions.contains("missing"));
}

}  // namespace
}  // namespace ombrel::chat
