// Run events from the child's files: agent-log facts, reasoning deltas and
// the adoption of the session id the child writes.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "chat/supervise/run_log_events.hpp"
#include "core/files/fs.hpp"
#include "core/runtime/blocking.hpp"
#include "json/codec.hpp"
#include "store/app_store.hpp"
#include "store/store_fixture.hpp"
#include "support/async.hpp"
#include "support/chat_service.hpp"
#include "support/service_context.hpp"

namespace {

namespace chat = ombrel::chat;
namespace runs = ombrel::runs;
namespace json = ombrel::json;
using ombrel::test::run_sync;
using ombrel::test::StoreEnv;

constexpr const char* kLogSid = "20250101_120000_abcdef";

void append_text(const std::filesystem::path& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }

std::vector<std::string> labels_and_kinds(StoreEnv& env, const std::string& run) {
  std::vector<std::string> out;
  auto view = run_sync(env.service->store()->read());
  auto it = view->chat_run_events.find(run);
  if (it == view->chat_run_events.end()) return out;
  for (const auto& e : it->second) out.push_back(e.type + ":" + e.payload->value("kind", std::string("-")));
  return out;
}

TEST(RunLogEvents, AgentLogLinesOfTheKnownSessionBecomeDetails) {
  StoreEnv env;
  const std::string run = ombrel::test::unique_id("log");
  const auto log = env.dir.path() / "agent.log";
  append_text(log, "old line\n");
  runs::RunActivityTracker tracker(0);
  chat::LogFollower tail = chat::start_agent_log_tail(log);
  runs::RunEventSink sink{run, nullptr, ombrel::test::make_chat_service(env.service), &ombrel::core::real_clock()};

  append_text(log, std::string("INFO - [") + kLogSid + "] tool_executor: terminal completed (1.25s)\n");
  run_sync(
      chat::emit_agent_log_event(sink, tracker, tail, ombrel::test::service_context_on(ombrel::core::real_clock())));
  EXPECT_TRUE(labels_and_kinds(env, run).empty()) << "no session known yet: nothing read";
  EXPECT_EQ(tail.offset, 9u) << "the tail did not move";

  runs::set_native_session_id(tracker, kLogSid);
  run_sync(
      chat::emit_agent_log_event(sink, tracker, tail, ombrel::test::service_context_on(ombrel::core::real_clock())));
  EXPECT_EQ(labels_and_kinds(env, run), std::vector<std::string>{"detail:tool_complete"});
  EXPECT_EQ(runs::activity_snapshot(tracker, 0).label, "tool_complete");
}

TEST(RunLogEvents, ReasoningLinesOfThisRunBecomeDetails) {
  StoreEnv env;
  const std::string run = ombrel::test::unique_id("reason");
  const auto file = env.dir.path() / "reasoning.jsonl";
  append_text(file, "");
  runs::RunActivityTracker tracker(0);
  chat::LogFollower tail = chat::start_log_follower(file);
  runs::RunEventSink sink{run, nullptr, ombrel::test::make_chat_service(env.service), &ombrel::core::real_clock()};
  auto line = [](const std::string& run_id, const std::string& delta) {
    return json::to_text(json::Value{
        {"protocol", chat::kReasoningProtocol}, {"run_id", run_id}, {"kind", "reasoning"}, {"delta", delta}});
  };
  append_text(file, line(run, "thinking about it") + "\n" + line("other-run", "not ours") + "\nnot json\n");
  run_sync(chat::emit_reasoning_delta_event(sink, tracker, tail,
                                            ombrel::test::service_context_on(ombrel::core::real_clock())));
  auto kinds = labels_and_kinds(env, run);
  ASSERT_EQ(kinds.size(), 1u);
  EXPECT_EQ(kinds[0].substr(0, 7), "detail:");
  EXPECT_EQ(runs::activity_snapshot(tracker, 0).label, "reasoning_delta");
}

TEST(RunLogEvents, SessionIdFileAdoption) {
  ombrel::test::TempDir dir;
  const auto file = dir.path() / "session-id";
  const auto log = dir.path() / "agent.log";
  append_text(log, "written before the new session\n");
  runs::RunActivityTracker tracker(0);
  chat::LogFollower tail = chat::start_agent_log_tail(dir.path() / "missing.log");

  EXPECT_FALSE(chat::adopt_session_id_from_file(file, log, tracker, tail)) << "no file yet";
  std::ofstream(file) << "  " << kLogSid << "\n";
  EXPECT_TRUE(chat::adopt_session_id_from_file(file, log, tracker, tail));
  EXPECT_EQ(runs::current_native_session_id(tracker), kLogSid);
  EXPECT_TRUE(chat::read_new_log_lines(tail, ombrel::core::file_system()).empty())
      << "lines already in the log are not read";
  EXPECT_FALSE(chat::adopt_session_id_from_file(file, log, tracker, tail)) << "the current id again";

  // 129 bytes are too many, even when trimmed they would be a valid id.
  const std::string other = "20250202_120000_bbbbbb";
  std::ofstream(file, std::ios::trunc) << other << std::string(129 - other.size(), ' ');
  ASSERT_EQ(std::filesystem::file_size(file), 129u);
  EXPECT_FALSE(chat::adopt_session_id_from_file(file, log, tracker, tail));
  std::ofstream(file, std::ios::trunc) << "not-a-session";
  EXPECT_FALSE(chat::adopt_session_id_from_file(file, log, tracker, tail));
  EXPECT_EQ(runs::current_native_session_id(tracker), kLogSid);
}

}  // namespace
