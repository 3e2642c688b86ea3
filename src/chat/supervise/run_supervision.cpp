#include "chat/supervise/run_supervision.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <csignal>
#include <exception>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "approvals/socket/frames.hpp"
#include "approvals/registry.hpp"
#include "approvals/socket/relay.hpp"
#include "chat/texts/agent_records.hpp"
#include "chat/texts/child_texts.hpp"
#include "chat/texts/failure_report.hpp"
#include "chat/supervise/output_pump.hpp"
#include "runs/output_summary.hpp"
#include "chat/supervise/run_log_events.hpp"
#include "chat/chat_state.hpp"
#include "chat/supervise/turn_gate.hpp"
#include "core/runtime/blocking.hpp"
#include "core/async/channel.hpp"
#include "core/diag.hpp"
#include "core/text/text.hpp"
#include "core/time/time.hpp"
#include "runs/cancel_registry.hpp"
#include "runs/events/run_activity.hpp"
#include "runs/events/run_events.hpp"
#include "sessions/run_binding.hpp"
#include "store/app_store.hpp"
#include "tovrin/final_answer.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::chat {

namespace asio = boost::asio;
using core::process::ExitStatus;

std::string unix_seconds_time_text(std::int64_t seconds) {
  core::DateTime at;
  at.seconds = std::chrono::sys_seconds{std::chrono::seconds{seconds}};
  return core::format_time_text(at);
}

std::string diag_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (char c : *text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "\")";
  return out;
}

std::string diag_optional(const std::optional<std::int64_t>& number) {
  return number ? fmt::format("Some({})", *number) : std::string("None");
}

SupervisionTimings scaled_supervision_timings(double duration_scale) {
  const double scale = duration_scale;
  auto scaled = [scale](std::chrono::milliseconds d) {
    return std::max(std::chrono::milliseconds{1},
                    std::chrono::milliseconds{static_cast<std::int64_t>(static_cast<double>(d.count()) * scale)});
  };
  SupervisionTimings t;
  t.heartbeat = scaled(t.heartbeat);
  t.stale_after = scaled(t.stale_after);
  t.weak_defer = scaled(t.weak_defer);
  t.emergency_cap = scaled(t.emergency_cap);
  return t;
}

runs::RunWatchSettings supervision_watch_settings(const SupervisionTimings& timings) {
  runs::RunWatchSettings w;
  w.checks = runs::RunWatchSettings::Checks::own_deadlines;
  w.tick = timings.fast_tick;
  w.heartbeat = timings.heartbeat;
  w.cap = timings.emergency_cap;
  w.stale_after = timings.stale_after;
  w.weak_defer = timings.weak_defer;
  w.generic_weak_sources = {"sleep_loop", std::string(runs::kProcessCpuActivity)};
  return w;
}

namespace {

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

std::string profile_name_of(std::string_view agent_id) {
  return agent_id == "kivo" ? std::string("default") : std::string(agent_id);
}

std::optional<std::string> kind_name(const json::Value& record) {
  if (record.is_object()) {
    if (auto kind = record.find("kind"); kind != record.end() && kind->is_string()) return kind->get<std::string>();
  }
  return std::nullopt;
}

// One output pump running as a task of its own; its capture arrives through
// `result` (none when the task failed).
struct PumpTask {
  std::shared_ptr<PumpStop> stop = std::make_shared<PumpStop>();
  std::optional<core::OneShotReceiver<std::string>> result;
};

asio::awaitable<void> run_pump(core::UniqueFd pipe, std::string label, runs::RunEventEmitter emit,
                               std::shared_ptr<runs::RunActivityMarks> activity, std::shared_ptr<PumpStop> stop,
                               const core::Clock* clock, const core::DiagOutput* diag,
                               core::OneShotSender<std::string> done) {
  try {
    std::string captured = co_await pump_child_stream(std::move(pipe), std::move(label), std::move(emit),
                                                      std::move(activity), *clock, *diag, std::move(stop));
    done.send(std::move(captured));
  } catch (...) {
  }
}

PumpTask start_pump(const asio::any_io_executor& executor, core::UniqueFd pipe, std::string label,
                    runs::RunEventEmitter emit, std::shared_ptr<runs::RunActivityMarks> activity,
                    const core::Clock& clock, const core::DiagOutput& diag) {
  PumpTask task;
  auto [tx, rx] = core::make_oneshot<std::string>();
  task.result.emplace(std::move(rx));
  asio::co_spawn(executor,
                 run_pump(std::move(pipe), std::move(label), std::move(emit), std::move(activity), task.stop, &clock,
                          &diag, std::move(tx)),
                 asio::detached);
  return task;
}

// Closing `ended` tells the grace that the pumps ended in time.
asio::awaitable<void> stop_pumps_after(std::shared_ptr<core::Channel<bool>> ended, core::Clock& clock,
                                       core::Clock::MonoTime deadline,
                                       std::vector<std::shared_ptr<PumpStop>> stops) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (ended->receive() || clock.sleep_until(deadline));
  if (outcome.index() == 0) co_return;
  for (auto& stop : stops) stop->stop();
}

// What a tick may skip: the session database is queried again only after
// the database, its write-ahead log or its rollback journal changed, while
// the last query still moved the cursor (a full batch leaves rows for the
// next one), while the last change was less than a second old when it was
// last queried (a writer may still have held its lock, so the query could
// have found nothing), and at every heartbeat in any case.
struct FileStamp {
  std::int64_t size = -1;
  std::int64_t mtime_ns = -1;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
struct DbStamp {
  FileStamp db, wal, journal;
  friend bool operator==(const DbStamp&, const DbStamp&) = default;
  std::int64_t newest_ns() const { return std::max({db.mtime_ns, wal.mtime_ns, journal.mtime_ns}); }
};

constexpr std::int64_t kDbSettleNs = 1'000'000'000;

// Calendar time, as the files' modification times are kept.
std::int64_t wall_now_ns(const core::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
}

using ExitOutcome = std::variant<ExitStatus, std::string>;

struct RunState {
  std::shared_ptr<ChatState> chat;
  SupervisedChild run;
  SupervisionTimings timings;
  std::shared_ptr<runs::RunActivityTracker> tracker;
  std::shared_ptr<runs::TrackerActivityMarks> marks;
  std::optional<StateDbCursor> cursor;
  std::optional<DbStamp> db_stamp;
  bool db_moved = false;
  bool db_settled = false;
  std::optional<LogFollower> agent_log;
  approvals::RunApprovalHandles approvals;
  runs::RunCancelFlag cancel;
  PumpTask stdout_pump;
  PumpTask stderr_pump;
  // Closed once the pumps have ended.
  std::shared_ptr<core::Channel<bool>> pump_grace;
  std::optional<int> pid;
  std::int64_t launch_time = 0;
  std::optional<runs::RunWatch> watch;
  std::optional<core::OneShotReceiver<ExitOutcome>> exit;
  // Wakes the loop's wait once the exit is in `exit`. The wait races the
  // watch's deadline, and a race can drop what the losing side received:
  // only this nudge may be lost so, as the loop looks at `exit` after every
  // wake.
  core::Channel<bool> exited{1};
  // The run's entry in the chat's turn gate, through which the server's
  // stop asks for the child's end.
  std::shared_ptr<TurnGate::Child> gate;
};

asio::awaitable<void> watch_exit(std::shared_ptr<RunState> state, core::OneShotSender<ExitOutcome> done) {
  ExitOutcome outcome;
  try {
    outcome = co_await state->run.child.wait();
  } catch (const std::exception& e) {
    outcome = std::string(e.what());
  }
  done.send(std::move(outcome));
  (void)state->exited.try_send(true);
}

asio::awaitable<void> emit(RunState& s, std::string type, json::Value payload) {
  co_await runs::emit_run_event(s.run.turn.sink, std::move(type), std::move(payload));
}

json::Value pid_value(const RunState& s) { return s.pid ? json::Value(*s.pid) : json::Value(nullptr); }

std::uint64_t elapsed_seconds(const RunState& s) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(s.watch->elapsed()).count());
}

std::uint64_t duration_ms(const RunState& s) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(s.watch->elapsed()).count());
}

std::int64_t now_seconds(const RunState& s) { return s.watch->wall_seconds(); }

void put_last_meaningful(json::Value& payload, const runs::ActivitySnapshot& snap) {
  payload["last_meaningful_event"] = snap.label;
  payload["last_meaningful_at"] = unix_seconds_time_text(snap.last_activity);
  payload["last_meaningful_age_seconds"] = snap.seconds_since_activity;
}

// The "last_meaningful" detail: what the run last did that counts, and when.
asio::awaitable<void> emit_last_meaningful(RunState& s, const runs::ActivitySnapshot& snap) {
  json::Value payload = json::Value::object();
  payload["kind"] = "last_meaningful";
  payload["message"] = fmt::format("last meaningful event: {} at {} ({}s ago)", snap.label,
                                   unix_seconds_time_text(snap.last_activity), snap.seconds_since_activity);
  put_last_meaningful(payload, snap);
  co_await emit(s, "detail", std::move(payload));
}

std::optional<std::string> weak_source(const runs::ActivitySnapshot& snap) {
  if (snap.weak_label.empty()) return std::nullopt;
  return snap.weak_label;
}

// The chat's stop request no longer reaches this run.
void drop_cancel(RunState& s) {
  if (s.cancel && s.run.turn.session_id) s.chat->cancels().remove_own(*s.run.turn.session_id, s.cancel);
}

asio::awaitable<void> cancel_approvals(RunState& s) {
  // Without a registry no approval channel was started.
  if (!s.run.approvals) co_return;
  co_await approvals::cancel_run_approvals(s.approvals, s.run.turn.run_id, runs::run_event_emitter(s.run.turn.sink),
                                           *s.run.approvals, s.chat->context().blocking);
}

// Both pumps' captures, each empty when its task failed; the grace timer
// started at the exit or kill lets go of pipes a grandchild still holds.
asio::awaitable<std::pair<std::string, std::string>> collect_pumps(RunState& s) {
  std::pair<std::string, std::string> out;
  if (s.stdout_pump.result) out.first = (co_await s.stdout_pump.result->receive()).value_or(std::string());
  if (s.stderr_pump.result) out.second = (co_await s.stderr_pump.result->receive()).value_or(std::string());
  s.stdout_pump.result.reset();
  s.stderr_pump.result.reset();
  if (s.pump_grace) s.pump_grace->close();
  co_return out;
}

void start_pump_grace(RunState& s, const asio::any_io_executor& executor) {
  if (s.pump_grace) return;
  s.pump_grace = std::make_shared<core::Channel<bool>>(1);
  core::Clock& clock = *s.timings.clock;
  asio::co_spawn(executor,
                 stop_pumps_after(s.pump_grace, clock, clock.mono_now() + s.timings.pump_grace,
                                  {s.stdout_pump.stop, s.stderr_pump.stop}),
                 asio::detached);
}

// Kills the child's group, waits for its exit and lets the pumps end.
asio::awaitable<void> kill_and_reap(RunState& s) {
  const auto executor = co_await asio::this_coro::executor;
  s.run.child.kill();
  if (s.exit) {
    co_await s.exit->receive();
    s.exit.reset();
  }
  start_pump_grace(s, executor);
  co_await collect_pumps(s);
}

// SIGTERM to the child's group and up to `grace` for the child to exit, then
// kill_and_reap: its SIGKILL reaches whatever of the group is left.
asio::awaitable<void> terminate_and_reap(RunState& s, std::chrono::milliseconds grace) {
  using namespace asio::experimental::awaitable_operators;
  if (s.exit) {
    core::Clock& clock = s.watch->clock();
    // Taken before the signal: the grace is never longer than asked.
    const auto until = clock.mono_now() + grace;
    s.run.child.signal(SIGTERM);
    // Only the nudge is raced, never the exit itself (see RunState::exited).
    while (s.exit && clock.mono_now() < until) {
      if (s.exit->try_receive()) {
        s.exit.reset();
        break;
      }
      (void)co_await (s.exited.receive() || clock.sleep_until(until));
    }
  }
  co_await kill_and_reap(s);
}

// ---- fast tick ----

FileStamp stamp_file(const std::string& path) {
  FileStamp stamp;
  struct stat info{};
  if (::stat(path.c_str(), &info) == 0) {
    stamp.size = info.st_size;
    stamp.mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  }
  return stamp;
}

DbStamp stamp_state_db(const std::filesystem::path& profile_home) {
  const std::string db = tovrin::Layout::state_db(profile_home.native());
  return DbStamp{stamp_file(db), stamp_file(db + "-wal"), stamp_file(db + "-journal")};
}

// One tick's file work, done in one trip to the blocking pool; its events
// are emitted afterwards, in the order the reads were made.
struct TickReads {
  bool adopted = false;
  std::optional<LogFollower> agent_log;
  std::optional<StateDbCursor> cursor;
  std::optional<DbStamp> db_stamp;
  bool db_moved = false;
  bool db_settled = false;
  std::vector<json::Value> records;
  std::optional<std::string> log_session;
  std::vector<std::string> log_lines;
  std::optional<LogFollower> reasoning;
  std::vector<std::string> reasoning_lines;
};

TickReads read_tick(const SupervisedChild& run, runs::RunActivityTracker& tracker, TickReads in, bool read_reasoning,
                    const core::Clock& clock, core::FileSystem& files) {
  LogFollower follower = in.agent_log.value_or(LogFollower{});
  if (adopt_session_id_from_file(run.session_id_file, run.agent_log_path, tracker, follower)) {
    in.adopted = true;
    in.agent_log = std::move(follower);
    if (auto id = runs::current_native_session_id(tracker)) in.cursor = new_state_db_cursor(run.launch_mark, *id);
  }
  if (in.cursor) {
    const DbStamp stamp = stamp_state_db(run.profile_home);
    if (in.adopted || in.db_moved || !in.db_settled || !in.db_stamp || !(*in.db_stamp == stamp)) {
      const std::int64_t before = in.cursor->last_message_id;
      in.records = tail_state_db_activity(*in.cursor, run.profile_home);
      in.db_moved = in.cursor->last_message_id != before || !in.records.empty();
      in.db_settled = stamp.newest_ns() < wall_now_ns(clock) - kDbSettleNs;
      in.db_stamp = stamp;
    }
  }
  if (in.agent_log) {
    in.log_session = runs::current_native_session_id(tracker);
    if (in.log_session) in.log_lines = read_new_log_lines(*in.agent_log, files);
  }
  if (in.reasoning && read_reasoning) in.reasoning_lines = read_new_log_lines(*in.reasoning, files);
  return in;
}

asio::awaitable<void> fast_tick(RunState& s) {
  TickReads in;
  in.agent_log = std::move(s.agent_log);
  in.cursor = std::move(s.cursor);
  in.db_stamp = s.db_stamp;
  in.db_moved = s.db_moved;
  in.db_settled = s.db_settled;
  in.reasoning = std::move(s.run.reasoning_follower);
  const bool read_reasoning = s.run.turn.run_id.has_value();
  TickReads got = co_await core::blocking(
      s.chat->pool(), [state = &s, tracker = s.tracker, in = std::move(in), read_reasoning]() mutable {
        return read_tick(state->run, *tracker, std::move(in), read_reasoning, *state->timings.clock,
                         state->chat->context().files);
      });
  s.agent_log = std::move(got.agent_log);
  s.cursor = std::move(got.cursor);
  s.db_stamp = got.db_stamp;
  s.db_moved = got.db_moved;
  s.db_settled = got.db_settled;
  s.run.reasoning_follower = std::move(got.reasoning);

  if (got.adopted) {
    if (auto id = runs::current_native_session_id(*s.tracker)) {
      if (const auto& recorder = s.run.turn.sink.recorder; recorder && s.run.turn.run_id) {
        co_await sessions::bind_native_session(recorder->store(), recorder->run_events(), *s.run.turn.run_id, *id,
                                               *s.timings.clock);
      }
      runs::mark_run_activity(*s.tracker, now_seconds(s), "native_session_bound");
      json::Value payload = json::Value::object();
      payload["kind"] = "native_session_bound";
      payload["message"] = "Tovrin native session bound";
      payload["session_id"] = *id;
      co_await emit(s, "detail", std::move(payload));
    }
  }
  for (auto& record : got.records) {
    runs::mark_run_activity(*s.tracker, now_seconds(s), kind_name(record).value_or("state_db"));
    co_await emit(s, "detail", std::move(record));
  }
  if (got.log_session && !got.log_lines.empty()) {
    co_await emit_agent_log_lines(s.run.turn.sink, *s.tracker, std::move(*got.log_session), std::move(got.log_lines));
  }
  if (!got.reasoning_lines.empty()) {
    co_await emit_reasoning_lines(s.run.turn.sink, *s.tracker, std::move(got.reasoning_lines));
  }
}

// ---- heartbeat ----

void touch_live(RunState& s) {
  if (s.run.turn.run_id) s.chat->live_runs().touch(*s.run.turn.run_id, *s.timings.clock);
}

// The heartbeat's own signs of life, then the snapshot it reports; true
// when the session file is as fresh as the last meaningful event.
asio::awaitable<std::pair<runs::ActivitySnapshot, bool>> heartbeat_reads(RunState& s) {
  const std::int64_t now = now_seconds(s);
  if (s.run.turn.run_id && s.run.approvals && approvals::run_has_pending_approval(*s.run.approvals, *s.run.turn.run_id)) {
    runs::mark_run_activity(*s.tracker, now, "awaiting_approval");
  }
  const bool fresh = co_await core::blocking(
      s.chat->pool(), [marks = s.marks, id = runs::current_native_session_id(*s.tracker), home = s.run.profile_home,
                       since = static_cast<std::uint64_t>(s.launch_time)] {
        return note_session_file_activity(*marks, id, home, since);
      });
  s.watch->sample_process();
  co_return std::pair{runs::activity_snapshot(*s.tracker, now), fresh};
}

std::optional<std::uint64_t> weak_age_of(const runs::ActivitySnapshot& snap) {
  if (!snap.seconds_since_weak_activity) return std::nullopt;
  return static_cast<std::uint64_t>(*snap.seconds_since_weak_activity);
}

json::Value heartbeat_payload(const RunState& s, const runs::ActivitySnapshot& snap, std::uint64_t elapsed) {
  const auto age = static_cast<std::uint64_t>(snap.seconds_since_activity);
  const auto weak = weak_source(snap);
  const auto weak_age = weak_age_of(snap);
  json::Value beat = json::Value::object();
  beat["phase"] = "running";
  beat["message"] =
      age < kRecentActivitySeconds
          ? fmt::format("Running validation/model work… {}s elapsed; last meaningful event={}", elapsed, snap.label)
          : fmt::format("No new meaningful event; subprocess still running; last meaningful event={} {}s ago; "
                        "waiting for model/tool response…",
                        snap.label, age);
  beat["pid"] = pid_value(s);
  beat["elapsed_seconds"] = elapsed;
  beat["idle_seconds"] = age;
  beat["weak"] = true;
  beat["sufficient"] = false;
  beat["last_activity_source"] = snap.label;
  beat["last_activity_age_seconds"] = age;
  put_last_meaningful(beat, snap);
  beat["last_weak_activity_source"] = optional_text(weak);
  beat["last_weak_activity_age_seconds"] = weak_age ? json::Value(*weak_age) : json::Value(nullptr);
  beat["idle_timeout_seconds"] = kIdleTimeoutSeconds;
  beat["emergency_cap_seconds"] = kEmergencyCapSeconds;
  return beat;
}

asio::awaitable<void> emit_recovery(RunState& s, const runs::ActivitySnapshot& snap) {
  const std::string at_text = unix_seconds_time_text(snap.last_activity);
  json::Value payload = json::Value::object();
  payload["kind"] = "recovery";
  payload["message"] =
      fmt::format("recovered after suspected stale state; last meaningful event={} at {}", snap.label, at_text);
  payload["last_meaningful_event"] = snap.label;
  payload["last_meaningful_at"] = at_text;
  co_await emit(s, "detail", std::move(payload));
}

asio::awaitable<void> emit_suspected_stale(RunState& s, const runs::ActivitySnapshot& snap, std::uint64_t elapsed) {
  const auto age = static_cast<std::uint64_t>(snap.seconds_since_activity);
  const auto weak = weak_source(snap);
  const auto weak_age = weak_age_of(snap);
  s.chat->diag().line(
      fmt::format("[chat-stale] phase=suspected_stale pid={} elapsed={} last_meaningful_source={} "
                  "last_meaningful_age_seconds={} last_weak_source={} idle_timeout_seconds={}",
                  diag_optional(s.pid ? std::optional<std::int64_t>(*s.pid) : std::nullopt), elapsed, snap.label, age,
                  diag_optional(weak), kIdleTimeoutSeconds));
  json::Value payload = json::Value::object();
  payload["kind"] = "suspected_stale";
  payload["phase"] = "suspected_stale";
  payload["message"] = fmt::format(
      "{} may be stale: no meaningful model/tool/stdout/stderr/session progress for {}s; weak generic signals alone "
      "are insufficient, so Ombrel will keep waiting unless you stop it",
      s.run.display_label, age);
  payload["pid"] = pid_value(s);
  payload["elapsed_seconds"] = elapsed;
  payload["idle_seconds"] = age;
  put_last_meaningful(payload, snap);
  payload["last_weak_activity_source"] = optional_text(weak);
  payload["last_weak_activity_age_seconds"] = weak_age ? json::Value(*weak_age) : json::Value(nullptr);
  payload["signals"] = json::Value::array({"meaningful_idle", "weak_activity_insufficient", "process_still_running"});
  payload["auto_terminated"] = false;
  payload["idle_timeout_seconds"] = kIdleTimeoutSeconds;
  payload["emergency_cap_seconds"] = kEmergencyCapSeconds;
  co_await emit(s, "detail", std::move(payload));
}

// The run's report at a heartbeat, and the stale verdict on it (which never
// ends the run).
asio::awaitable<void> heartbeat_tick(RunState& s) {
  touch_live(s);
  s.db_stamp.reset();
  const std::uint64_t elapsed = elapsed_seconds(s);
  const auto [snap, fresh] = co_await heartbeat_reads(s);
  if (fresh) co_await emit_last_meaningful(s, snap);
  if (const auto weak = weak_source(snap)) {
    const std::uint64_t weak_age = weak_age_of(snap).value_or(0);
    json::Value payload = json::Value::object();
    payload["kind"] = "weak_activity";
    payload["message"] = fmt::format(
        "weak activity: {} observed {}s ago; generic CPU/heartbeat activity is insufficient without model, tool, "
        "stdout, stderr, or session progress",
        *weak, weak_age);
    payload["weak"] = true;
    payload["source"] = *weak;
    payload["age_seconds"] = weak_age;
    payload["sufficient"] = false;
    co_await emit(s, "detail", std::move(payload));
  }
  co_await emit(s, "heartbeat", heartbeat_payload(s, snap, elapsed));
  switch (s.watch->judge_staleness(snap)) {
    case runs::WatchVerdict::recovered:
      co_await emit_recovery(s, snap);
      break;
    case runs::WatchVerdict::stale_suspected:
      co_await emit_suspected_stale(s, snap, elapsed);
      break;
    default:
      break;
  }
}

// ---- the ends that stay here ----

asio::awaitable<runs::ChatLaunchResult> explicit_stop(RunState& s) {
  s.chat->diag().line(fmt::format("[chat-cancel] phase=explicit_stop pid={} agent_id={} tovrin_session_id={}",
                                  diag_optional(s.pid ? std::optional<std::int64_t>(*s.pid) : std::nullopt),
                                  s.run.turn.agent_id, diag_optional(s.run.resume_session_id)));
  co_await kill_and_reap(s);
  drop_cancel(s);
  co_await cancel_approvals(s);
  co_return std::unexpected(core::Error{std::string(kExplicitStopMessage), core::ErrorCode::cancelled});
}

// The server stops: the child's group is ended, gently first, and the run
// fails saying why.
asio::awaitable<runs::ChatLaunchResult> service_stop(RunState& s) {
  s.chat->diag().line(fmt::format("[chat-shutdown] phase=service_stop pid={} agent_id={} terminate_grace_ms={}",
                                  diag_optional(s.pid ? std::optional<std::int64_t>(*s.pid) : std::nullopt),
                                  s.run.turn.agent_id, s.timings.terminate_grace.count()));
  co_await terminate_and_reap(s, s.timings.terminate_grace);
  drop_cancel(s);
  co_await cancel_approvals(s);
  co_return std::unexpected(core::Error{std::string(kChildEndedByServiceStop), core::ErrorCode::unavailable});
}

asio::awaitable<runs::ChatLaunchResult> emergency_cap(RunState& s) {
  const std::uint64_t elapsed = elapsed_seconds(s);
  const runs::ActivitySnapshot snap = s.watch->snapshot();
  s.chat->diag().line(
      fmt::format("[chat-timeout] phase=emergency_cap pid={} agent_id={} elapsed={} emergency_cap_seconds={}",
                  diag_optional(s.pid ? std::optional<std::int64_t>(*s.pid) : std::nullopt), s.run.turn.agent_id,
                  elapsed, kEmergencyCapSeconds));
  co_await kill_and_reap(s);
  drop_cancel(s);
  co_await cancel_approvals(s);
  const std::string message =
      fmt::format("emergency_timeout: agent process exceeded the {} second execution cap", kEmergencyCapSeconds);
  json::Value payload = json::Value::object();
  payload["kind"] = "agent_run_timeout";
  payload["phase"] = "emergency_timeout";
  payload["message"] = message;
  payload["pid"] = pid_value(s);
  payload["elapsed_seconds"] = elapsed;
  payload["emergency_cap_seconds"] = kEmergencyCapSeconds;
  put_last_meaningful(payload, snap);
  payload["auto_terminated"] = true;
  co_await emit(s, "detail", std::move(payload));
  co_return std::unexpected(core::Error{message, core::ErrorCode::cancelled});
}

// ---- completion ----

void append_block(std::string& details, std::string_view block) {
  if (!core::trim(details).empty()) details += "\n\n";
  details += block;
}

// The platform's last traces of the turn, read once the child is gone.
asio::awaitable<void> drain_last_traces(RunState& s) {
  // The last word of the session-id file; it binds nothing any more.
  auto [adopted, follower] = co_await core::blocking(
      s.chat->pool(), [file = s.run.session_id_file, log = s.run.agent_log_path, tracker = s.tracker,
                       follower = s.agent_log.value_or(LogFollower{})]() mutable {
        const bool fresh = adopt_session_id_from_file(file, log, *tracker, follower);
        return std::pair{fresh, std::move(follower)};
      });
  const auto native_id = runs::current_native_session_id(*s.tracker);
  if (adopted) {
    s.agent_log = std::move(follower);
    if (native_id) s.cursor = new_state_db_cursor(s.run.launch_mark, *native_id);
  }
  if (!s.cursor && native_id) s.cursor = new_state_db_cursor(s.run.launch_mark, *native_id);
  if (s.cursor) {
    auto records = co_await core::blocking(s.chat->pool(), [cursor = *s.cursor, home = s.run.profile_home]() mutable {
      return tail_state_db_activity(cursor, home);
    });
    for (auto& record : records) {
      runs::mark_run_activity(*s.tracker, now_seconds(s), kind_name(record).value_or("state_db"));
      co_await emit(s, "detail", std::move(record));
    }
  }
  if (s.agent_log) co_await emit_agent_log_event(s.run.turn.sink, *s.tracker, *s.agent_log, s.chat->context());
  if (s.run.reasoning_follower && s.run.turn.run_id) {
    co_await emit_reasoning_delta_event(s.run.turn.sink, *s.tracker, *s.run.reasoning_follower, s.chat->context());
  }
}

// The final answer from the agent's own records when they have one, else
// the text that says none was found.
asio::awaitable<void> recover_answer(RunState& s, runs::ChatLaunchOutcome& outcome, const std::string& stdout_text,
                                     const std::string& stderr_text) {
  // The run's own session: the id the child printed, else the one it wrote
  // to the session-id file (or tagged its log with).
  const auto native_id = runs::current_native_session_id(*s.tracker);
  auto retrieved = co_await core::blocking(
      s.chat->pool(), [agent = s.run.turn.agent_id, home = s.run.profile_home, parsed = outcome.session_id,
                       reported = native_id, resumed = s.run.resume_session_id, since = s.launch_time,
                       diag = &s.chat->diag()] {
        std::optional<std::string> preferred = reported;
        if (!core::trim(parsed).empty()) preferred = parsed;
        return tovrin::find_latest_assistant_answer(agent, home, preferred, resumed, since, *diag);
      });
  if (retrieved) {
    s.chat->diag().line(
        fmt::format("[chat-native-fallback] agent='{}' session='{}' recovered final assistant "
                    "content from {}",
                    s.run.turn.agent_id, retrieved->native_session_id, retrieved->source_path));
    outcome.content = retrieved->content;
    // The agent's records name no model for the answer.
    outcome.model.reset();
    if (retrieved->reasoning_summary) {
      const std::string_view reasoning = core::trim(*retrieved->reasoning_summary);
      if (!reasoning.empty()) append_block(outcome.execution_details, reasoning);
    }
    const bool resume_differs = s.run.requested_resume_session_id &&
                                core::trim(*s.run.requested_resume_session_id) != retrieved->native_session_id;
    if (core::trim(outcome.session_id).empty() || resume_differs) outcome.session_id = retrieved->native_session_id;
  } else if (core::trim(outcome.content).empty()) {
    auto text = format_no_final_answer(s.run.turn.agent_id, s.run.turn.session_id.value_or("unknown"), outcome.session_id,
                                       s.run.requested_resume_session_id, s.run.profile_home.string(), stdout_text,
                                       stderr_text, s.run.message);
    outcome.content = std::move(text.message);
    append_block(outcome.execution_details, text.details);
  }
}

// The selected route's rejection, as the run's events show it; reported.
asio::awaitable<std::optional<runs::ChatLaunchError>> route_rejection(RunState& s, const runs::ChatLaunchOutcome& outcome) {
  if (!s.run.turn.sink.recorder || !s.run.turn.run_id || !s.run.requested_provider || !s.run.requested_model) co_return std::nullopt;
  std::optional<runs::ChatLaunchError> rejected;
  {
    auto store = co_await s.run.turn.sink.recorder->store()->store()->read();
    if (auto found = store->chat_run_events.find(*s.run.turn.run_id); found != store->chat_run_events.end()) {
      rejected = classify_route_failure(found->second, *s.run.requested_provider, *s.run.requested_model,
                                        outcome.content);
    }
  }
  if (rejected) {
    json::Value payload = json::Value::object();
    payload["kind"] = "agent_run_error";
    payload["message"] = render_process_failure(*rejected);
    payload["provider"] = *s.run.requested_provider;
    payload["model"] = *s.run.requested_model;
    co_await emit(s, "detail", std::move(payload));
  }
  co_return rejected;
}

asio::awaitable<void> emit_completion(RunState& s, const runs::ChatLaunchOutcome& outcome) {
  const runs::ActivitySnapshot snap = s.watch->snapshot();
  const std::uint64_t ms = duration_ms(s);
  json::Value complete = json::Value::object();
  complete["kind"] = "agent_run_complete";
  complete["message"] = fmt::format("agent run completed in {}ms", ms);
  complete["provider"] = optional_text(s.run.route_provider);
  complete["model"] = optional_text(s.run.route_model);
  complete["duration_ms"] = ms;
  complete["session_id"] =
      core::trim(outcome.session_id).empty() ? json::Value(nullptr) : json::Value(outcome.session_id);
  put_last_meaningful(complete, snap);
  co_await emit(s, "detail", std::move(complete));
  co_await emit_last_meaningful(s, snap);
}

asio::awaitable<runs::ChatLaunchResult> complete_after_exit(RunState& s, ExitStatus status) {
  co_await cancel_approvals(s);
  co_await drain_last_traces(s);
  drop_cancel(s);

  auto [out_bytes, err_bytes] = co_await collect_pumps(s);
  const std::string stdout_text = core::utf8_lossy(out_bytes);
  const std::string stderr_text = core::utf8_lossy(err_bytes);

  auto result = child_exit_result(status.raw == 0, status.exited(), status.code(), stdout_text, stderr_text,
                                  s.run.message);
  if (!result) {
    const runs::ActivitySnapshot snap = s.watch->snapshot();
    json::Value payload = json::Value::object();
    payload["kind"] = "agent_run_error";
    payload["message"] = render_process_failure(result.error());
    payload["provider"] = optional_text(s.run.route_provider);
    payload["model"] = optional_text(s.run.route_model);
    payload["duration_ms"] = duration_ms(s);
    put_last_meaningful(payload, snap);
    co_await emit(s, "detail", std::move(payload));
    co_return std::unexpected(std::move(result.error()));
  }
  runs::ChatLaunchOutcome outcome = std::move(*result);
  outcome.model.reset();
  co_await recover_answer(s, outcome, stdout_text, stderr_text);
  if (auto rejected = co_await route_rejection(s, outcome)) co_return std::unexpected(std::move(*rejected));

  if (tovrin::is_unprocessed_request_placeholder(outcome.content)) {
    co_return std::unexpected(core::Error{
        fmt::format("Tovrin could not process the requested route {}/{}; its fallback chain did not produce an "
                    "answer. Check Execution Details for each provider failure.",
                    s.run.route_provider.value_or("unknown"), s.run.route_model.value_or("unknown")),
        core::ErrorCode::upstream});
  }
  co_await emit_completion(s, outcome);
  co_return outcome;
}

asio::awaitable<runs::ChatLaunchResult> complete_after_wait_failure(RunState& s, const std::string& error) {
  co_await cancel_approvals(s);
  drop_cancel(s);
  // The pumps are left to end with their pipes.
  co_return std::unexpected(
      core::Error{fmt::format("Agent process failed while running: {}", runs::display_safe_excerpt(error))});
}

// ---- start ----

void start_approvals(RunState& s, const asio::any_io_executor& executor) {
  SupervisedChild& run = s.run;
  if (!run.approval_socket) return;
  if (!run.approvals || !run.turn.actor || !run.turn.run_id || !run.turn.session_id || !s.pid) {
    run.approval_socket.reset();
    return;
  }
  const int copy = ::fcntl(run.approval_socket.get(), F_DUPFD_CLOEXEC, 3);
  if (copy < 0) {
    run.approval_socket.reset();
    return;
  }
  s.approvals.socket = core::UniqueFd(copy);
  auto channel = approvals::new_approval_channel();
  s.approvals.relay =
      approvals::spawn_approval_relay(executor, channel.receiver, runs::run_event_emitter(run.turn.sink), s.marks.get(),
                                      *s.timings.clock);
  s.approvals.reader = approvals::spawn_approval_reader(approvals::ApprovalLaunchContext{
      profile_name_of(run.turn.agent_id), *run.turn.session_id, *run.turn.run_id, *run.turn.actor, static_cast<std::uint32_t>(*s.pid),
      std::move(channel.sender), std::move(run.approval_socket)}, run.approvals, s.chat->context().blocking,
      s.chat->context().diag);
  s.gate->set_reader_wake(s.approvals.reader.wake_signal());
}

asio::awaitable<runs::ChatLaunchResult> after_exit(RunState& s, ExitOutcome done) {
  s.exit.reset();
  start_pump_grace(s, co_await asio::this_coro::executor);
  if (auto* status = std::get_if<ExitStatus>(&done)) co_return co_await complete_after_exit(s, *status);
  co_return co_await complete_after_wait_failure(s, std::get<std::string>(done));
}

// Until the child exits, the stop or the cap: what the watch finds due is
// handled to its end before the next look; in between the loop sleeps on
// the watch's clock until the next deadline or the exit.
asio::awaitable<runs::ChatLaunchResult> watch_child(RunState& s) {
  using namespace asio::experimental::awaitable_operators;
  runs::RunWatch& watch = *s.watch;
  while (true) {
    if (s.exit) {
      if (auto done = s.exit->try_receive()) co_return co_await after_exit(s, std::move(*done));
    }
    if (s.gate->end_requested()) co_return co_await service_stop(s);
    switch (watch.poll()) {
      case runs::WatchVerdict::cap_reached:
        co_return co_await emergency_cap(s);
      case runs::WatchVerdict::stop_requested:
        touch_live(s);
        co_return co_await explicit_stop(s);
      case runs::WatchVerdict::heartbeat_due:
        co_await heartbeat_tick(s);
        continue;
      case runs::WatchVerdict::tick_due:
        co_await fast_tick(s);
        continue;
      default:
        break;
    }
    (void)co_await (s.exited.receive() || s.gate->nudge().receive() ||
                    watch.clock().sleep_until(watch.next_deadline()));
  }
}

}  // namespace

asio::awaitable<runs::ChatLaunchResult> supervise_chat_child(ChatState& chat, SupervisedChild run,
                                                             SupervisionTimings timings) {
  const auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<RunState>();
  RunState& s = *state;
  s.chat = chat.shared_from_this();
  s.run = std::move(run);
  if (timings.clock == nullptr) timings.clock = &chat.clock();
  s.timings = timings;
  core::Clock& clock = *timings.clock;
  s.tracker = s.run.liveness ? s.run.liveness : std::make_shared<runs::RunActivityTracker>(runs::wall_seconds(clock));
  s.marks = std::make_shared<runs::TrackerActivityMarks>(s.tracker);
  s.agent_log = std::move(s.run.agent_log_follower);
  s.cursor = std::move(s.run.transcript_cursor);
  if (s.run.child.pid() > 0) s.pid = static_cast<int>(s.run.child.pid());
  // In the gate for as long as this frame lives, however it ends.
  s.gate = chat.turn_gate().enter();
  struct LeaveGate {
    TurnGate& gate;
    std::shared_ptr<TurnGate::Child> entry;
    ~LeaveGate() { gate.leave(entry); }
  } leave_gate{s.chat->turn_gate(), s.gate};
  touch_live(s);
  if (!s.run.liveness && s.run.resume_session_id) {
    runs::set_native_session_id(*s.tracker, *s.run.resume_session_id);
    s.agent_log =
        co_await core::blocking(s.chat->pool(), [path = s.run.agent_log_path] { return start_agent_log_tail(path); });
    s.cursor = new_state_db_cursor(s.run.launch_mark, *s.run.resume_session_id);
  }

  start_approvals(s, executor);
  s.stdout_pump = start_pump(executor, std::move(s.run.child.stdout_pipe), "stdout",
                             runs::run_event_emitter(s.run.turn.sink), s.marks, clock, s.chat->diag());
  s.stderr_pump = start_pump(executor, std::move(s.run.child.stderr_pipe), "stderr",
                             runs::run_event_emitter(s.run.turn.sink), s.marks, clock, s.chat->diag());
  s.watch.emplace(clock, supervision_watch_settings(timings), s.tracker);
  s.launch_time = now_seconds(s);
  s.watch->watch_process(timings.process_stats, s.pid);

  {
    json::Value payload = json::Value::object();
    payload["phase"] = "running";
    payload["message"] = fmt::format("{} is working…", s.run.display_label);
    payload["provider"] = optional_text(s.run.route_provider);
    payload["model"] = optional_text(s.run.route_model);
    payload["pid"] = pid_value(s);
    payload["elapsed_seconds"] = 0;
    payload["idle_seconds"] = 0;
    payload["idle_timeout_seconds"] = kIdleTimeoutSeconds;
    payload["emergency_cap_seconds"] = kEmergencyCapSeconds;
    co_await emit(s, "status", std::move(payload));
  }
  s.cancel = s.run.cancel;
  if (!s.cancel && s.run.turn.session_id) s.cancel = s.chat->cancels().register_flag(*s.run.turn.session_id);
  if (s.cancel) s.watch->watch_stop(s.cancel);

  auto [tx, rx] = core::make_oneshot<ExitOutcome>();
  s.exit.emplace(std::move(rx));
  asio::co_spawn(executor, watch_exit(state, std::move(tx)), asio::detached);
  co_return co_await watch_child(s);
}

}  // namespace ombrel::chat
