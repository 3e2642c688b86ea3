// A supervised chat child with short injected waits: heartbeats only after
// the first period, the stale verdict that reports and never kills, its
// recovery, weak sleep lines, the cap and the user's stop (both killing the
// whole group, a grandchild included), a grandchild holding the pipes after
// the exit, and the completion's choices with the stand-in's chat child.

#include "chat/supervise/run_supervision.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/route_errors.hpp"
#include "approvals/registry.hpp"
#include "chat/texts/agent_records.hpp"
#include "chat/launch/child_command.hpp"
#include "chat/launch/child_launch.hpp"
#include "chat/supervise/turn_gate.hpp"
#include "core/time/clock.hpp"
#include "core/sqlite.hpp"
#include "runs/cancel_registry.hpp"
#include "runs/events/run_stream.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "support/async.hpp"
#include "support/chat_service.hpp"
#include "support/fake_tovrin.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "voice/session/live_calls.hpp"
#include "support/store_service.hpp"

namespace ombrel::chat {
namespace {

namespace ft = test::fake_tovrin;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

struct SupervisionEvent {
  std::string type;
  Json payload;
};

bool is_time_text(const Json& value) {
  static const std::regex form(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00$)");
  return value.is_string() && std::regex_match(value.get<std::string>(), form);
}

// A pid that no longer runs (gone or a zombie waiting for its reaper).
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
}

// The group's SIGKILL reaches a grandchild in its own time, after the
// child's exit has been seen; one that was spared still sleeps long after
// this wait.
bool grandchild_dies(pid_t pid) {
  return test::wait_until([pid] { return process_gone(pid); }, std::chrono::seconds(20));
}

pid_t read_pid(const fs::path& file) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

// Processor time that moves only as the test says: by `step` at each sample.
class SteppingStats final : public runs::ProcessStats {
 public:
  explicit SteppingStats(std::uint64_t step = 0) : step_(step) {}
  std::optional<std::uint64_t> cpu_time(std::optional<int>) override { return ticks_.fetch_add(step_) + step_; }

 private:
  std::uint64_t step_;
  std::atomic<std::uint64_t> ticks_{100};
};

class Supervision : public ::testing::Test {
 protected:
  Supervision() {
    fs::create_directories(dir_.path() / "logs");
    auto pair = runs::make_run_stream(100000, core::real_clock(), ombrel::core::process_diag_output());
    stream_ = pair.receiver;
    sender_ = pair.sender;
  }

  SupervisedChild base(core::process::Child child) {
    SupervisedChild run;
    run.child = std::move(child);
    run.turn.agent_id = "kivo";
    run.display_label = "Kivo";
    run.message = "hello";
    run.profile_home = dir_.path();
    run.session_id_file = dir_.path() / "run.session-id";
    run.agent_log_path = dir_.path() / "logs" / "agent.log";
    run.turn.sink = runs::make_run_event_sink(std::string("run-sup"), std::move(sender_), nullptr, ombrel::core::real_clock());
    return run;
  }

  core::process::Child sh(const std::string& script) {
    core::process::Command command("/bin/sh");
    command.arg("-c").arg(script);
    command.cwd = dir_.path().string();
    auto child = core::process::spawn(command);
    EXPECT_TRUE(child.has_value());
    return std::move(*child);
  }

  static SupervisionTimings quick() {
    SupervisionTimings t;
    t.fast_tick = 50ms;
    t.heartbeat = 200ms;
    t.stale_after = 1s;
    t.emergency_cap = 60s;
    t.pump_grace = 300ms;
    // The child's processor time holds still unless a test feeds it: a busy
    // machine must not add activity the test did not make.
    t.process_stats = std::make_shared<SteppingStats>();
    return t;
  }

  runs::ChatLaunchResult run(SupervisedChild child, SupervisionTimings timings) {
    auto future = ctx_.spawn(supervise_chat_child(*chat_, std::move(child), timings));
    return test::get(future);
  }

  // Every event emitted, once the run's senders are gone.
  std::vector<SupervisionEvent> events() {
    ctx_.call([] {});
    std::vector<SupervisionEvent> out;
    test::run_sync(
        [](std::shared_ptr<runs::RunStream> stream, std::vector<SupervisionEvent>* out) -> boost::asio::awaitable<void> {
          while (auto event = co_await stream->receive()) {
            SupervisionEvent e;
            for (const auto& [name, value] : event->fields()) {
              if (name == "event") e.type = value;
              if (name == "data") e.payload = Json::parse(value);
            }
            out->push_back(std::move(e));
          }
        }(stream_, &out));
    return out;
  }

  static std::vector<SupervisionEvent> of_kind(const std::vector<SupervisionEvent>& all, std::string_view kind) {
    std::vector<SupervisionEvent> out;
    for (const auto& e : all) {
      if (e.payload.is_object() && e.payload.value("kind", "") == kind) out.push_back(e);
    }
    return out;
  }
  static std::size_t count_type(const std::vector<SupervisionEvent>& all, std::string_view type) {
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const SupervisionEvent& e) { return e.type == type; }));
  }

  test::TempDir dir_;
  std::shared_ptr<ChatService> chat_ = test::make_chat_service();
  test::ContextThread ctx_;
  std::shared_ptr<runs::RunStream> stream_;
  runs::RunStreamTx sender_;
};

TEST_F(Supervision, AQuickChildHasNoHeartbeatAndCompletes) {
  SupervisionTimings t = quick();
  t.heartbeat = 10s;
  auto result = run(base(sh("printf 'the answer\\n'")), t);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->content, "the answer");
  EXPECT_EQ(result->model, std::nullopt);

  auto all = events();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().type, "status");
  EXPECT_EQ(all.front().payload["phase"], "running");
  EXPECT_EQ(all.front().payload["message"], "Kivo is working…");
  EXPECT_TRUE(all.front().payload["pid"].is_number());
  EXPECT_EQ(all.front().payload["idle_timeout_seconds"], 900);
  EXPECT_EQ(all.front().payload["emergency_cap_seconds"], 21600);
  EXPECT_EQ(count_type(all, "heartbeat"), 0u);
  ASSERT_GE(all.size(), 3u);
  const SupervisionEvent& complete = all[all.size() - 2];
  EXPECT_EQ(complete.payload["kind"], "agent_run_complete");
  EXPECT_TRUE(complete.payload["provider"].is_null());
  EXPECT_TRUE(complete.payload["session_id"].is_null());
  EXPECT_EQ(complete.payload["last_meaningful_event"], "stdout");
  EXPECT_TRUE(is_time_text(complete.payload["last_meaningful_at"])) << complete.payload.dump();
  EXPECT_EQ(all.back().payload["kind"], "last_meaningful");
  EXPECT_EQ(all.back().payload["last_meaningful_at"], complete.payload["last_meaningful_at"]);
}

TEST_F(Supervision, SilenceIsReportedAsStaleNeverKilledAndTheCapKillsTheGroup) {
  SupervisionTimings t = quick();
  t.emergency_cap = 5500ms;
  const fs::path gp = dir_.path() / "grandchild.pid";
  testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  auto result = run(base(sh("sleep 60 & echo $! > " + gp.string() + "; sleep 2.2; echo back; exec sleep 60")), t);
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string diag = testing::internal::GetCapturedStderr();

  ASSERT_FALSE(result);
  EXPECT_EQ(chat::kChatErrors.status(result.error().code), 408);
  EXPECT_EQ(result.error().message, "emergency_timeout: agent process exceeded the 21600 second execution cap");
  EXPECT_LT(took, 15s);
  const pid_t grandchild = read_pid(gp);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(grandchild_dies(grandchild));

  auto all = events();
  EXPECT_GE(count_type(all, "heartbeat"), 5u);
  // Stale, the line it printed after the verdict, recovery, stale again.
  std::vector<std::string> sequence;
  for (const auto& e : all) {
    const std::string kind = e.payload.value("kind", "");
    if (kind == "suspected_stale" || kind == "recovery" || kind == "agent_run_timeout") sequence.push_back(kind);
  }
  EXPECT_EQ(sequence, (std::vector<std::string>{"suspected_stale", "recovery", "suspected_stale", "agent_run_timeout"}));
  const Json stale = of_kind(all, "suspected_stale").front().payload;
  EXPECT_EQ(stale["auto_terminated"], false);
  EXPECT_EQ(stale["signals"], Json({"meaningful_idle", "weak_activity_insufficient", "process_still_running"}));
  EXPECT_EQ(stale["message"].get<std::string>().rfind("Kivo may be stale: no meaningful", 0), 0u);
  const Json timeout = of_kind(all, "agent_run_timeout").front().payload;
  EXPECT_EQ(timeout["auto_terminated"], true);
  EXPECT_EQ(timeout["phase"], "emergency_timeout");
  EXPECT_TRUE(is_time_text(timeout["last_meaningful_at"]));
  EXPECT_EQ(of_kind(all, "recovery").front().payload["last_meaningful_event"], "stdout");

  std::size_t lines = 0;
  for (std::size_t at = diag.find("[chat-stale] phase=suspected_stale pid=Some("); at != std::string::npos;
       at = diag.find("[chat-stale] phase=suspected_stale pid=Some(", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << diag;
  EXPECT_NE(diag.find("last_weak_source=None idle_timeout_seconds=900"), std::string::npos) << diag;
  EXPECT_NE(diag.find("[chat-timeout] phase=emergency_cap pid=Some("), std::string::npos) << diag;
}

TEST_F(Supervision, SleepLinesAreWeakActivityOnly) {
  SupervisionTimings t = quick();
  t.emergency_cap = 2500ms;
  auto result = run(base(sh("while :; do echo 'sleeping 5s'; sleep 0.2; done")), t);
  ASSERT_FALSE(result);
  EXPECT_EQ(chat::kChatErrors.status(result.error().code), 408);
  auto all = events();
  EXPECT_FALSE(of_kind(all, "suspected_stale").empty());
  bool heartbeat_weak = false;
  for (const auto& e : of_kind(all, "weak_activity")) {
    if (e.payload.contains("age_seconds")) {
      heartbeat_weak = true;
      EXPECT_EQ(e.payload["source"], "sleep_loop");
      EXPECT_EQ(e.payload["sufficient"], false);
    }
  }
  EXPECT_TRUE(heartbeat_weak);
  for (const auto& e : all) {
    if (e.type == "heartbeat") {
      EXPECT_EQ(e.payload["last_meaningful_event"], "process_start");
      EXPECT_EQ(e.payload["last_weak_activity_source"], "sleep_loop");
    }
  }
}

TEST_F(Supervision, RisingCpuAloneNeverDefersTheVerdict) {
  SupervisionTimings t = quick();
  t.emergency_cap = 2500ms;
  t.process_stats = std::make_shared<SteppingStats>(7);
  auto result = run(base(sh("exec sleep 60")), t);
  ASSERT_FALSE(result);
  EXPECT_EQ(chat::kChatErrors.status(result.error().code), 408);
  auto all = events();
  EXPECT_FALSE(of_kind(all, "suspected_stale").empty());
  bool cpu_seen = false;
  for (const auto& e : all) {
    if (e.type == "heartbeat" && e.payload["last_weak_activity_source"] == "process_cpu") cpu_seen = true;
  }
  EXPECT_TRUE(cpu_seen);
}

TEST_F(Supervision, TheStopRequestKillsTheGroupAtTheNextHeartbeat) {
  const fs::path gp = dir_.path() / "grandchild.pid";
  SupervisedChild child = base(sh("sleep 60 & echo $! > " + gp.string() + "; exec sleep 60"));
  child.turn.session_id = "chat-stop";
  core::ManualClock clock;
  SupervisionTimings t = quick();
  t.clock = &clock;
  testing::internal::CaptureStderr();
  auto future = ctx_.spawn(supervise_chat_child(*chat_, std::move(child), t));
  test::wait_or_throw([&] { return chat_->cancels().find("chat-stop") != nullptr; }, "the stop flag");
  ASSERT_TRUE(chat_->cancels().request_stop("chat-stop"));
  // Found at the heartbeat, not before.
  test::wait_or_throw([&] { return clock.sleeper_count() == 1; }, "the loop asleep");
  clock.advance(t.heartbeat - 1ms);
  test::wait_or_throw([&] { return clock.sleeper_count() == 1; }, "the loop asleep again");
  EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
  const auto started = std::chrono::steady_clock::now();
  clock.advance(1ms);
  auto result = test::get(future);
  const std::string diag = testing::internal::GetCapturedStderr();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(result);
  EXPECT_EQ(chat::kChatErrors.status(result.error().code), 408);
  EXPECT_EQ(result.error().message, "explicit_stop: agent process canceled by user");
  EXPECT_FALSE(chat_->cancels().find("chat-stop"));
  EXPECT_TRUE(grandchild_dies(read_pid(gp)));
  EXPECT_NE(diag.find("[chat-cancel] phase=explicit_stop pid=Some("), std::string::npos) << diag;
  EXPECT_NE(diag.find("agent_id=kivo tovrin_session_id=None"), std::string::npos) << diag;
  auto all = events();
  EXPECT_TRUE(of_kind(all, "agent_run_timeout").empty());
  EXPECT_TRUE(of_kind(all, "agent_run_complete").empty());
}

// The server's stop: the child's group gets SIGTERM at once and SIGKILL once
// the grace has passed, so a child that carries on and a grandchild that
// ignores SIGTERM both end; the run fails saying the service stopped it.
TEST_F(Supervision, TheServiceStopTerminatesTheGroupThenKillsWhatStays) {
  const fs::path terms = dir_.path() / "terms";
  const fs::path gp = dir_.path() / "grandchild.pid";
  SupervisedChild child = base(sh("trap 'echo term >> " + terms.string() + "' TERM; (trap '' TERM; exec sleep 60) & echo $! > " +
                                  gp.string() + "; while :; do sleep 0.05; done"));
  core::ManualClock clock;
  SupervisionTimings t = quick();
  t.clock = &clock;
  testing::internal::CaptureStderr();
  auto future = ctx_.spawn(supervise_chat_child(*chat_, std::move(child), t));
  const pid_t grandchild = read_pid(gp);
  ASSERT_GT(grandchild, 0);
  chat_->stop_turns();
  test::wait_or_throw(
      [&] {
        std::ifstream in(terms);
        std::string word;
        return static_cast<bool>(in >> word);
      },
      "the child noting SIGTERM");
  // It carries on until the grace has passed.
  EXPECT_EQ(future.wait_for(0s), std::future_status::timeout);
  clock.advance(t.terminate_grace);
  auto result = test::get(future);
  const std::string diag = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(chat::kChatErrors.status(result.error().code), 503);
  EXPECT_EQ(result.error().message, kChildEndedByServiceStop);
  EXPECT_TRUE(grandchild_dies(grandchild));
  EXPECT_NE(diag.find("[chat-shutdown] phase=service_stop pid=Some("), std::string::npos) << diag;
  EXPECT_TRUE(of_kind(events(), "agent_run_complete").empty());
}

TEST_F(Supervision, AGrandchildHoldingTheOutputDoesNotHoldTheRun) {
  const fs::path gp = dir_.path() / "grandchild.pid";
  const auto started = std::chrono::steady_clock::now();
  auto result = run(base(sh("sleep 30 & echo $! > " + gp.string() + "; echo 'the answer'; exit 0")), quick());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->content, "the answer");
  // Nor does it outlive the run.
  const pid_t grandchild = read_pid(gp);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(grandchild_dies(grandchild));
}

TEST_F(Supervision, AFailedChildQuotesItsOutput) {
  auto failed = run(base(sh("echo partial; echo 'oops' >&2; exit 3")), quick());
  ASSERT_FALSE(failed);
  EXPECT_EQ(chat::kChatErrors.status(failed.error().code), 502);
  EXPECT_EQ(failed.error().message.rfind("Agent process exited (code 3): child_diagnostics_json: {\"stdout\":", 0), 0u)
      << failed.error().message;
  auto all = events();
  auto errors = of_kind(all, "agent_run_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].payload["duration_ms"].is_number());
  EXPECT_TRUE(errors[0].payload["model"].is_null());
  EXPECT_TRUE(is_time_text(errors[0].payload["last_meaningful_at"]));
  EXPECT_TRUE(of_kind(all, "agent_run_complete").empty());
}

TEST_F(Supervision, AChildKilledByASignalHasNoExitCode) {
  auto killed = run(base(sh("echo partial; kill -9 $$")), quick());
  ASSERT_FALSE(killed);
  EXPECT_EQ(chat::kChatErrors.status(killed.error().code), 502);
  EXPECT_EQ(killed.error().message.rfind("Agent process exited (code ?): child_diagnostics_json: {\"stdout\":", 0), 0u)
      << killed.error().message;
}

TEST_F(Supervision, NothingRecoverableStillSucceedsWithTheNoAnswerText) {
  auto result = run(base(sh("exit 0")), quick());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->content,
            "Tovrin finished but Ombrel could not recover a final assistant response. See execution details for "
            "diagnostics.");
  EXPECT_NE(result->execution_details.find("empty_tovrin_success_no_final_response"), std::string::npos);
  EXPECT_EQ(of_kind(events(), "agent_run_complete").size(), 1u);
}

TEST_F(Supervision, ThePlaceholderAnswerFailsWithoutATerminalEvent) {
  SupervisedChild child =
      base(sh("echo 'Your request was not processed. Send it again if you still want me to carry it out.'"));
  child.route_provider = "p";
  auto result = run(std::move(child), quick());
  ASSERT_FALSE(result);
  EXPECT_EQ(chat::kChatErrors.status(result.error().code), 502);
  EXPECT_EQ(result.error().message,
            "Tovrin could not process the requested route p/unknown; its fallback chain did not produce an answer. "
            "Check Execution Details for each provider failure.");
  auto all = events();
  EXPECT_TRUE(of_kind(all, "agent_run_complete").empty());
  EXPECT_TRUE(of_kind(all, "agent_run_error").empty());
}

TEST_F(Supervision, SessionIdFileBindsEachNewIdOnceAndIgnoresAnOversizedOne) {
  const fs::path file = dir_.path() / "run.session-id";
  const fs::path seen = dir_.path() / "seen";
  // The child writes the next id only once the supervisor has reported the
  // last one, so a busy machine cannot make it miss one.
  auto wait_seen = [&](int n) {
    return "until [ -e " + seen.string() + std::to_string(n) + " ]; do sleep 0.02; done; ";
  };
  const std::string script = "printf 20260101_120000_aaaaaa > " + file.string() + "; " + wait_seen(1) +
                             "printf '%0129d' 0 > " + file.string() + "; sleep 0.4; printf 20260101_120000_bbbbbb > " +
                             file.string() + "; " + wait_seen(2) + "echo done";
  auto bound_future = ctx_.spawn(
      [](std::shared_ptr<runs::RunStream> stream, fs::path seen) -> boost::asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> bound;
        while (auto event = co_await stream->receive()) {
          for (const auto& [name, value] : event->fields()) {
            if (name != "data") continue;
            const Json payload = Json::parse(value);
            if (!payload.is_object() || payload.value("kind", "") != "native_session_bound") continue;
            EXPECT_EQ(payload["message"], "Tovrin native session bound");
            bound.push_back(payload["session_id"]);
            std::ofstream(seen.string() + std::to_string(bound.size())) << "";
          }
        }
        co_return bound;
      }(stream_, seen));
  auto result = run(base(sh(script)), quick());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(test::get(bound_future), (std::vector<std::string>{"20260101_120000_aaaaaa", "20260101_120000_bbbbbb"}));
}

TEST_F(Supervision, RowsWrittenWhileTheChildRunsBecomeEventsBatchAfterBatch) {
  constexpr std::string_view kSession = "20260101_120000_dbdbdb";
  const fs::path db = dir_.path() / "state.db";
  {
    auto handle = core::SqliteDb::open(db.string(), 0x02 | 0x04);
    ASSERT_TRUE(handle);
    for (const char* sql : {"CREATE TABLE sessions (id TEXT PRIMARY KEY, model TEXT, billing_provider TEXT)",
                            "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT, role TEXT, "
                            "content TEXT, tool_calls TEXT, tool_name TEXT, reasoning TEXT, reasoning_content TEXT)"}) {
      auto stmt = handle->prepare(sql);
      ASSERT_TRUE(stmt);
      (void)stmt->step();
    }
  }
  // 70 tool rows in one write (more than one batch), then a tool line on
  // stdout a second later.
  const fs::path script = dir_.path() / "insert.py";
  std::ofstream(script) << "import sqlite3\nc = sqlite3.connect('" << db.string()
                        << "')\nc.executemany(\"INSERT INTO messages (session_id, role, content, tool_name) VALUES "
                           "(?, 'tool', 'ok', 'probe')\", [('"
                        << kSession << "',)] * 70)\nc.commit()\n";
  SupervisedChild child = base(sh("sleep 0.3; python3 " + script.string() + "; sleep 1; echo 'Calling tool: later'"));
  child.resume_session_id = std::string(kSession);
  child.launch_mark = tovrin::read_state_db_launch_mark(dir_.path());
  ASSERT_EQ(child.launch_mark, 0);
  SupervisionTimings t = quick();
  t.heartbeat = 30s;  // no heartbeat re-reads the database meanwhile
  auto result = run(std::move(child), t);
  ASSERT_TRUE(result) << result.error().message;
  auto all = events();
  std::size_t rows_before_tool_line = 0;
  bool tool_line = false;
  for (const auto& e : all) {
    if (e.type == "tool_call") tool_line = true;
    if (!tool_line && e.payload.is_object() && e.payload.value("kind", "") == "tool_complete" &&
        e.payload.value("source", "") == "state_db") {
      ++rows_before_tool_line;
    }
  }
  EXPECT_TRUE(tool_line);
  EXPECT_EQ(rows_before_tool_line, 70u);
}

TEST_F(Supervision, TimingsFollowTheTestScale) {
  const SupervisionTimings t = scaled_supervision_timings(0.01);
  EXPECT_EQ(t.heartbeat, 150ms);
  EXPECT_EQ(t.stale_after, 9s);
  EXPECT_EQ(t.emergency_cap, 216s);
  EXPECT_EQ(t.fast_tick, 500ms);
  EXPECT_EQ(t.pump_grace, 2s);
  EXPECT_EQ(scaled_supervision_timings(1.0).emergency_cap, 6h);
}

// The stand-in's chat child, assembled as the launch assembles it.
class StandInChild : public Supervision {
 protected:
  explicit StandInChild(const Json& spec = Json::object()) : fake_(spec) {
    for (const auto& [k, v] : fake_.env()) env_.set(k, v);
    env_.unset("TOVRIN_HOME");
  }

  SupervisedChild launch(const std::string& message, bool with_approvals = false,
                         const std::function<void(ChatChildInputs&)>& adjust = {}) {
    const auto& home = fake_.home();
    ChatChildInputs in;
    if (with_approvals) {
      in.turn.run_id = "run-sup";
      in.turn.session_id = "chat-ap";
      in.turn.actor = "op";
      in.approval_supported = true;
    }
    in.executable = home.tovrin.string();
    in.turn.agent_id = "kivo";
    in.message = message;
    in.user_home = home.home;
    in.agent_root = home.tovrin_home;
    in.profile_home = home.tovrin_home;
    auto file = prepare_session_id_file(in.profile_home);
    EXPECT_TRUE(file.has_value());
    in.session_id_file = *file;
    if (adjust) adjust(in);
    auto assembled = assemble_chat_command(in, {}, calls_, core::process_diag_output());
    EXPECT_TRUE(assembled.has_value());
    auto child = spawn_chat_child(std::move(*assembled), resources_);
    EXPECT_TRUE(child.has_value());
    SupervisedChild run = base(std::move(*child));
    run.message = message;
    run.profile_home = home.tovrin_home;
    run.session_id_file = *file;
    run.agent_log_path = home.tovrin_home / "logs" / "agent.log";
    run.launch_mark = tovrin::read_state_db_launch_mark(home.tovrin_home);
    if (with_approvals) {
      run.turn.session_id = in.turn.session_id;
      run.turn.run_id = in.turn.run_id;
      run.turn.actor = in.turn.actor;
      EXPECT_TRUE(resources_.approval.has_value());
      if (resources_.approval) run.approval_socket = std::move(resources_.approval->service_end);
      run.approvals = approvals_;
    }
    return run;
  }

  ft::FakeTovrin fake_;
  test::ScopedEnv env_;
  voice::VoiceCallRegistry calls_;
  std::shared_ptr<approvals::Registry> approvals_ = std::make_shared<approvals::Registry>(ombrel::core::real_clock());
  ChatLaunchResources resources_;
};

TEST_F(StandInChild, TheAnswerIsTakenFromTheAgentsRecords) {
  testing::internal::CaptureStderr();
  auto result = run(launch("what is up"), quick());
  const std::string diag = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(result->content.empty());
  EXPECT_FALSE(result->session_id.empty());
  EXPECT_NE(diag.find("[chat-native-fallback] agent='kivo' session='" + result->session_id +
                      "' recovered final assistant content from "),
            std::string::npos)
      << diag;
  auto all = events();
  auto complete = of_kind(all, "agent_run_complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].payload["session_id"], result->session_id);
}

TEST_F(StandInChild, AnApprovalDecidedThroughTheRegistryReachesTheChild) {
  auto future = ctx_.spawn(supervise_chat_child(*chat_, launch("go " + ft::chat_marker("tool_approval", "ok"), true), quick()));
  bool pending = false;
  for (int i = 0; i < 500 && !(pending = approvals::run_has_pending_approval(*approvals_, "run-sup")); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(pending);
  auto decided = approvals::apply_approval_decision(*approvals_, "op", "ap-1", "default", "chat-ap", "run-sup",
                                                    approvals::ApprovalDecision::approve);
  ASSERT_TRUE(decided.has_value());
  auto result = test::get(future);
  ASSERT_TRUE(result) << result.error().message;
  auto all = events();
  EXPECT_EQ(count_type(all, "approval.pending"), 1u);
  bool awaiting = false;
  for (const auto& e : all) awaiting |= e.type == "status" && e.payload.value("phase", "") == "awaiting_approval";
  EXPECT_TRUE(awaiting);
  EXPECT_EQ(count_type(all, "approval.cancelled"), 0u);
  auto decisions = ft::read_calls(fake_.home(), "approval");
  ASSERT_FALSE(decisions.empty());
}

TEST_F(StandInChild, ARejectedSelectedRouteFailsWithTheRouteText) {
  constexpr std::string_view kResumed = "20260101_120000_abcdef0123";
  auto service = ombrel::test::make_store_service(store::make_store_handle(store::default_app_store()),
                                                       (fake_.home().home / "store.json").string());
  SupervisedChild child = launch("pick " + ft::chat_marker("route_failure"), false, [&](ChatChildInputs& in) {
    in.provider_override = "sel-p";
    in.model_override = "sel-m";
    in.resume_session_id = std::string(kResumed);
  });
  child.turn.run_id = "run-rf";
  child.turn.sink.run_id = "run-rf";
  child.turn.sink.recorder = test::make_chat_service(service);
  child.resume_session_id = std::string(kResumed);
  child.requested_provider = child.route_provider = "sel-p";
  child.requested_model = child.route_model = "sel-m";
  auto result = run(std::move(child), quick());
  ASSERT_FALSE(result);
  EXPECT_EQ(chat::kChatErrors.status(result.error().code), 502);
  EXPECT_EQ(result.error().message.rfind("Selected route sel-p/sel-m was rejected: HTTP 404 (model not found). ", 0), 0u)
      << result.error().message;
  auto all = events();
  auto errors = of_kind(all, "agent_run_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload["provider"], "sel-p");
  EXPECT_EQ(errors[0].payload["model"], "sel-m");
  EXPECT_EQ(errors[0].payload["message"], result.error().message);
  EXPECT_TRUE(of_kind(all, "agent_run_complete").empty());
}

constexpr std::string_view kOldSession = "20250101_120000_0a0b0c";

// The root profile holds an older session whose transcript ends in an answer.
class StandInOldSession : public StandInChild {
 protected:
  StandInOldSession()
      : StandInChild(Json{{"root", {{"transcripts", Json::array({{{"id", kOldSession}, {"form", "bare"},
                                                                  {"mtime", 1700000000}}})}}}}) {}
};

TEST_F(StandInOldSession, AResumeThatWroteNothingDoesNotReturnTheOldAnswer) {
  SupervisedChild child = launch("again " + ft::chat_marker("resume_nothing"), false,
                                 [](ChatChildInputs& in) { in.resume_session_id = std::string(kOldSession); });
  child.resume_session_id = std::string(kOldSession);
  ASSERT_TRUE(fs::exists(fake_.home().tovrin_home / "sessions" / (std::string(kOldSession) + ".json")));
  auto result = run(std::move(child), quick());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->content,
            "Tovrin finished but Ombrel could not recover a final assistant response. See execution details for "
            "diagnostics.");
  EXPECT_EQ(of_kind(events(), "agent_run_complete").size(), 1u);
}

TEST_F(StandInChild, ExitThreeAndThePlaceholderScenario) {
  auto failed = run(launch("x " + ft::chat_marker("exit", "3")), quick());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.rfind("Agent process exited (code 3)", 0), 0u) << failed.error().message;

  auto placeholder = run(launch("y " + ft::chat_marker("placeholder")), quick());
  ASSERT_FALSE(placeholder);
  EXPECT_EQ(chat::kChatErrors.status(placeholder.error().code), 502);
  EXPECT_EQ(placeholder.error().message.rfind("Tovrin could not process the requested route unknown/unknown;", 0), 0u)
      << placeholder.error().message;
}

}  // namespace
}  // namespace ombrel::chat
