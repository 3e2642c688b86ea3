// The run driver of an admitted chat send, turn by turn through a scripted
// launcher: the events a client sees, what the store keeps, provider
// recovery with an injected clock, and steering follow-ups.

#include "chat/drive/run_driver.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "chat_failure.hpp"
#include "chat/route_errors.hpp"
#include "chat/recovery/provider_recovery.hpp"
#include "chat/drive/run_completion.hpp"
#include "chat/finish/run_finalisation.hpp"
#include "chat/send/send_admission.hpp"
#include "chat/intake/steering.hpp"
#include "core/async/channel.hpp"
#include "core/runtime/runtime.hpp"
#include "http/server/server.hpp"
#include "json/codec.hpp"
#include "records/auth/auth_session.hpp"
#include "records/work/runs.hpp"
#include "runs/events/run_events.hpp"
#include "runs/events/run_stream.hpp"
#include "store/app_store.hpp"
#include "store/logs/run_events.hpp"
#include "store/store_fixture.hpp"
#include "support/async.hpp"
#include "support/chat_service.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/wait.hpp"
#include "store/store_writes.hpp"
#include "support/service_context.hpp"

namespace {

namespace asio = boost::asio;
namespace chat = ombrel::chat;
namespace runs = ombrel::runs;
namespace tovrin = ombrel::tovrin;
namespace core = ombrel::core;
namespace json = ombrel::json;
namespace records = ombrel::records;
namespace store = ombrel::store;
using namespace std::chrono_literals;
using ombrel::test::at;
using ombrel::test::ContextThread;
using ombrel::test::run_sync;
using ombrel::test::StoreEnv;

struct SeenEvent {
  std::string name;
  std::string data;
  json::Value json() const { return json::Value::parse(data, nullptr, false); }
};

std::vector<std::string> names(const std::vector<SeenEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

std::vector<json::Value> details(const std::vector<SeenEvent>& events) {
  std::vector<json::Value> out;
  for (const auto& e : events) {
    if (e.name == "detail") out.push_back(e.json());
  }
  return out;
}

asio::awaitable<std::vector<SeenEvent>> read_all(std::shared_ptr<runs::RunStream> stream) {
  std::vector<SeenEvent> out;
  while (auto event = co_await stream->receive()) {
    SeenEvent seen;
    for (const auto& [field, value] : event->fields()) {
      if (field == "event") seen.name = value;
      if (field == "data") seen.data += (seen.data.empty() ? "" : "\n") + value;
    }
    out.push_back(std::move(seen));
  }
  co_return out;
}

// One scripted turn: the events it sends while it runs, then its result.
struct Turn {
  runs::ChatLaunchResult result;
  std::vector<std::pair<std::string, json::Value>> events = {};
  std::function<void()> before_return = nullptr;
};

runs::ChatLaunchOutcome answer(std::string content, std::string native = "20260101_000000_abcdef") {
  runs::ChatLaunchOutcome outcome;
  outcome.content = std::move(content);
  outcome.session_id = std::move(native);
  return outcome;
}

runs::ChatLaunchResult failure(std::uint16_t status, std::string message) {
  return std::unexpected(chat::test_support::chat_failure(status, std::move(message)));
}

constexpr std::string_view kConnectionLost =
    "APIConnectionError: Connection error. Max retries exhausted after 3 attempts";

struct LaunchSeen {
  std::string content;
  std::optional<std::string> resume;
  std::vector<std::string> skills;
  bool had_attachments = false;
};

struct DriverEnv : StoreEnv {
  std::shared_ptr<chat::ChatService> chat = ombrel::test::make_chat_service(service);
  ContextThread runtime;
  core::ManualClock clock;
  std::mutex mutex;
  std::deque<Turn> turns;
  std::vector<LaunchSeen> launches;
  // The service's readings, the agent's records scripted below.
  chat::ProviderRecoveryReads reads = chat::provider_recovery_reads(chat->config().layout, ombrel::core::process_diag_output());
  std::vector<std::optional<tovrin::NativeFinalAnswer>> native_answers;  // one per lookup, then none

  DriverEnv() {
    auto s = run_sync(service->store()->write(store::StoreWriteKey{}));
    records::Session session;
    session.id = "s1";
    session.name = "New chat";
    session.agent_id = "kivo";
    session.created_at = at(1'000);
    session.updated_at = at(1'000);
    s->sessions["s1"] = session;
    records::AgentStatus agent;
    agent.id = "kivo";
    agent.message_count = 4;
    s->agents["kivo"] = agent;
    reads.checkpoint = [](std::string_view agent, std::string_view session, const std::optional<std::string>& native,
                          std::string_view) {
      auto checkpoint = chat::new_run_checkpoint(std::string(agent), native, std::string(session));
      return checkpoint;
    };
    reads.native_final_answer = [this](std::string_view, const records::ChatRun&, std::string_view)
        -> std::optional<tovrin::NativeFinalAnswer> {
      std::lock_guard lock(mutex);
      if (native_answers.empty()) return std::nullopt;
      auto next = native_answers.front();
      native_answers.erase(native_answers.begin());
      return next;
    };
  }

  runs::ChatLauncher launcher() {
    return [this](runs::ChatLaunchRequest request) -> asio::awaitable<runs::ChatLaunchResult> {
      Turn turn{failure(500, "no scripted turn left")};
      {
        std::lock_guard lock(mutex);
        launches.push_back({request.content, request.resume_session_id, request.skills,
                            request.attachments && !request.attachments->empty()});
        if (!turns.empty()) {
          turn = std::move(turns.front());
          turns.pop_front();
        }
      }
      runs::RunEventSink sink{request.turn.run_id, request.stream, chat, &clock};
      for (auto& [type, payload] : turn.events) co_await runs::emit_run_event(sink, type, payload);
      if (turn.before_return) turn.before_return();
      co_return turn.result;
    };
  }

  // After the test pointed HOME at a platform: the chat service and the
  // skills reading under it.
  void refresh_layout() {
    chat = ombrel::test::make_chat_service(service);
    reads.mentioned_skills = chat::provider_recovery_reads(chat->config().layout, ombrel::core::process_diag_output()).mentioned_skills;
  }

  chat::RunDriverDeps deps() {
    chat::RunDriverDeps d;
    d.launch = launcher();
    d.clock = &clock;
    d.launch_lock_limit = 100ms;
    d.reads = reads;
    return d;
  }

  chat::AdmittedSend admit(const chat::ChatSendRequest& request) {
    chat::AdmissionOptions options;
    options.clock = &clock;
    options.native_session_exists = [](const std::string&, const std::string&) { return true; };
    auto admission = run_sync(chat::admit_chat_send(*chat, request, options));
    return std::get<chat::AdmittedSend>(admission);
  }

  static chat::ChatSendRequest request(std::string content = "hello") {
    chat::ChatSendRequest r;
    r.session_id = "s1";
    r.agent_id = "kivo";
    r.content = std::move(content);
    return r;
  }

  // Starts the driver; the stream is read to its end unless the client
  // leaves at once.
  struct Running {
    std::future<void> driver;
    std::future<std::vector<SeenEvent>> events;
    std::string run_id;
  };
  Running start(chat::RunDriverDeps d, chat::ChatSendRequest r = request(), bool client_leaves = false,
                const std::function<void()>& before_driver = nullptr) {
    chat::AdmittedSend admitted = admit(r);
    if (before_driver) before_driver();
    const std::string run_id = admitted.run.run_id;
    auto [sender, receiver] = runs::make_run_stream(runs::kRunStreamCapacity, core::real_clock(), ombrel::core::process_diag_output());
    if (client_leaves) receiver->close();
    chat::SendPhaseTracker tracker(r.session_id, "", clock, chat->diag());
    const std::string prepared = r.content;
    chat::RunDriverStart start{tracker, std::move(admitted), std::move(r), prepared, "operator", std::nullopt,
                               std::move(sender), chat};
    Running running;
    running.run_id = run_id;
    running.events = runtime.spawn(read_all(receiver));
    running.driver = runtime.spawn(chat::send_message_stream(std::move(start), std::move(d)));
    return running;
  }

  // What the launch-state writer is handed for `admitted`: session "s1",
  // content "hello", with the stream's receiver, which must outlive it.
  std::pair<chat::RunDriverStart, std::shared_ptr<runs::RunStream>> launch_start(chat::AdmittedSend admitted,
                                                                                 const chat::ChatSendRequest& r) {
    auto [sender, receiver] =
        runs::make_run_stream(runs::kRunStreamCapacity, core::real_clock(), ombrel::core::process_diag_output());
    return {chat::RunDriverStart{chat::SendPhaseTracker("s1", "", clock, chat->diag()), std::move(admitted), r,
                                 "hello", "operator", std::nullopt, std::move(sender), chat},
            std::move(receiver)};
  }

  std::vector<SeenEvent> finish(Running& running) {
    ombrel::test::get(running.driver);
    return ombrel::test::get(running.events);
  }

  // Lets the clock run through every back-off the run sleeps, noting each.
  // Advances the clock to each sleeper the driver parks; sleepers more than
  // a minute away are guards the test lets the driver win.
  std::vector<std::chrono::milliseconds> finish_with_waits(Running& running, std::vector<SeenEvent>* events) {
    std::vector<std::chrono::milliseconds> waits;
    while (running.driver.wait_for(5ms) != std::future_status::ready) {
      if (clock.sleeper_count() == 0) continue;
      const auto wait = clock.next_deadline() - clock.mono_now();
      if (wait > std::chrono::minutes(1)) continue;
      waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
      clock.advance(wait);
    }
    *events = finish(running);
    return waits;
  }

  records::ChatRun run(const std::string& id) { return run_sync(service->store()->read())->chat_runs.at(id); }
  std::vector<records::Message> messages() { return run_sync(service->store()->read())->messages.at("s1"); }
  std::vector<std::string> logged_types(const std::string& run_id) {
    std::vector<std::string> out;
    auto loaded = store::load_run_events(store_path, run_id);
    if (loaded) {
      for (const auto& e : *loaded) out.push_back(e.type);
    }
    return out;
  }
};

using Names = std::vector<std::string>;

TEST(RunDriver, SuccessCommitsTheAnswerAndClosesTheStream) {
  DriverEnv env;
  runs::ChatLaunchOutcome outcome = answer("  the answer ");
  outcome.execution_details = "ran tools";
  outcome.reasoning = "  thought  ";
  outcome.tool_calls = {records::ToolCall{"t1", "read_file", json::Value::object(), std::nullopt},
                        records::ToolCall{"t2", "terminal", json::Value::object(), std::string("ok")}};
  env.turns.push_back({outcome, {{"status", json::Value{{"message", "working"}}}}});
  auto running = env.start(env.deps());
  auto events = env.finish(running);

  EXPECT_EQ(names(events), (Names{"user_message", "status", "chat_run", "chat_run", "status", "detail", "tool_call",
                                  "tool_call", "content", "chat_run", "complete", "done"}));
  EXPECT_EQ(events[1].json(), (json::Value{{"message", "Backend accepted and persisted user message"}, {"persisted", true}}));
  EXPECT_EQ(events[2].json()["status"], "queued");
  EXPECT_EQ(events[3].json()["status"], "running");
  EXPECT_EQ(events[3].json()["phase"], "launching");
  EXPECT_EQ(events[5].json(), (json::Value{{"kind", "execution_details"}, {"message", "ran tools"}, {"stream", "stdout"}}));
  EXPECT_EQ(events[8].data, "  the answer ");
  EXPECT_EQ(events[9].json()["status"], "completed");
  EXPECT_EQ(events.back().data, "{}");

  ASSERT_EQ(env.launches.size(), 1u);
  EXPECT_NE(env.launches[0].content.find("hello"), std::string::npos);

  const records::ChatRun run = env.run(running.run_id);
  EXPECT_EQ(run.status, records::ChatRunStatus::completed);
  EXPECT_TRUE(run.launch_attempted_at.has_value());
  EXPECT_EQ(run.native_session_id_actual, "20260101_000000_abcdef");
  const auto messages = env.messages();
  ASSERT_EQ(messages.size(), 2u);
  const records::Message& reply = messages[1];
  EXPECT_EQ(run.final_message_id, reply.id);
  EXPECT_EQ(reply.role, records::MessageRole::assistant);
  EXPECT_EQ(reply.content, "  the answer ");
  EXPECT_EQ(reply.reasoning, "thought");
  ASSERT_TRUE(reply.tool_calls.has_value());
  EXPECT_EQ(reply.tool_calls->size(), 2u);
  EXPECT_EQ(events[10].json()["id"], reply.id);
  {
    auto s = run_sync(env.service->store()->read());
    EXPECT_EQ(s->agents.at("kivo").message_count, 6u);
    EXPECT_EQ(s->sessions.at("s1").tovrin_session_id, "20260101_000000_abcdef");
  }
  EXPECT_FALSE(env.chat->live_runs().is_live(running.run_id, env.clock));
  const auto logged = env.logged_types(running.run_id);
  EXPECT_EQ(logged.back(), "done");
  EXPECT_NE(std::find(logged.begin(), logged.end(), "complete"), logged.end());
  EXPECT_TRUE(ombrel::test::file_exists(env.store_path));
}

TEST(RunDriver, BlankAnswersAndBlankDetails) {
  struct Case {
    std::string content;
    std::string details;
    std::string stored;
    bool detail_event;
  };
  for (const Case& c : {Case{" \n", "", std::string(chat::kEmptyTurnContent), false},
                        Case{"", "only details", "", true}, Case{"x", " \t", "x", false}}) {
    DriverEnv env;
    runs::ChatLaunchOutcome outcome = answer(c.content, "");
    outcome.execution_details = c.details;
    env.turns.push_back({outcome});
    auto running = env.start(env.deps());
    auto events = env.finish(running);
    const auto seen = names(events);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "detail"), c.detail_event ? 1 : 0) << c.content;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "tool_call"), 0);
    const records::Message reply = env.messages().back();
    EXPECT_EQ(reply.content, c.stored);
    EXPECT_FALSE(reply.tool_calls.has_value());
    EXPECT_EQ(reply.execution_details.has_value(), c.detail_event);
  }
}

TEST(RunDriver, AClientThatLeavesDoesNotStopTheRun) {
  DriverEnv env;
  env.turns.push_back({answer("done anyway")});
  auto running = env.start(env.deps(), DriverEnv::request(), true);
  auto events = env.finish(running);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(env.run(running.run_id).status, records::ChatRunStatus::completed);
  EXPECT_EQ(env.messages().back().content, "done anyway");
  const auto logged = env.logged_types(running.run_id);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "complete"), logged.end());
  EXPECT_EQ(logged.back(), "done");
}

TEST(RunDriver, AFailedTurnIsWordedRedactedAndStored) {
  DriverEnv env;
  const std::string secret = "sk-ant-api03-" + std::string(40, 'Q');
  env.turns.push_back({failure(500, "Agent process exited with code 1\nstderr: boom key=" + secret)});
  auto running = env.start(env.deps());
  auto events = env.finish(running);

  EXPECT_EQ(names(events), (Names{"user_message", "status", "chat_run", "chat_run", "detail", "chat_run", "error",
                                  "complete", "done"}));
  EXPECT_EQ(events[4].json()["kind"], "provider_recovery_exhausted");
  EXPECT_EQ(events[4].json()["reason"], "not_provider_transient");
  EXPECT_EQ(events[4].json()["failure_classification"], "NotProviderTransient");
  EXPECT_EQ(events[5].json()["status"], "failed_visible");
  EXPECT_EQ(events[6].json()["code"], "agent_process_failed");
  for (const auto& e : events) EXPECT_EQ(e.data.find(secret), std::string::npos) << e.name;

  const records::ChatRun run = env.run(running.run_id);
  EXPECT_EQ(run.status, records::ChatRunStatus::failed_visible);
  EXPECT_EQ(run.phase, "failed_visible");
  const records::Message reply = env.messages().back();
  EXPECT_EQ(run.final_message_id, reply.id);
  EXPECT_EQ(reply.role, records::MessageRole::assistant);
  EXPECT_FALSE(reply.content.empty());
  EXPECT_EQ(reply.content.find(secret), std::string::npos);
  EXPECT_EQ(reply.execution_details.value_or("").find(secret), std::string::npos);
  EXPECT_EQ(ombrel::test::slurp(env.store_path).find(secret), std::string::npos);
  const auto log = ombrel::test::slurp(store::run_events_log_path(env.store_path, running.run_id));
  EXPECT_NE(log.find("\"complete\""), std::string::npos);
  EXPECT_EQ(log.find(secret), std::string::npos);
  auto s = run_sync(env.service->store()->read());
  EXPECT_EQ(s->agents.at("kivo").message_count, 6u);
  ASSERT_FALSE(s->activities.empty());
  EXPECT_EQ(s->activities.back().message, "Chat error in session s1");
  EXPECT_EQ(s->activities.back().activity_type, records::ActivityType::message);
  // A crashed agent needs a human: the session's Needs Attention task.
  ASSERT_EQ(s->tasks.size(), 1u);
  EXPECT_EQ(s->tasks.begin()->second.source, std::string(chat::kRecoveryTaskSource));
  EXPECT_EQ(s->tasks.begin()->second.session_id, "s1");
  bool stored_error = false;
  for (const auto& e : s->chat_run_events.at(running.run_id)) stored_error |= e.type == "error";
  EXPECT_TRUE(stored_error);
  EXPECT_FALSE(env.chat->live_runs().is_live(running.run_id, env.clock));
}

TEST(RunDriver, WithoutALauncherTheRunFailsVisibly) {
  DriverEnv env;
  chat::RunDriverDeps deps = env.deps();
  deps.launch = nullptr;
  auto running = env.start(deps);
  auto events = env.finish(running);
  EXPECT_EQ(names(events).back(), "done");
  EXPECT_EQ(env.run(running.run_id).status, records::ChatRunStatus::failed_visible);
  EXPECT_EQ(env.messages().size(), 2u);
}

TEST(RunDriver, AStopAlreadyFinalisedOnlyClosesTheStream) {
  DriverEnv env;
  std::string run_id;
  Turn stopped{failure(499, "Run cancelled by user")};
  stopped.before_return = [&] {
    auto s = run_sync(env.service->store()->write(store::StoreWriteKey{}));
    auto& run = s->chat_runs.begin()->second;
    run.status = records::ChatRunStatus::cancelled_by_user;
    run.phase = "explicit_stop";
    run.final_message_id = "stop-message";
  };
  env.turns.push_back(std::move(stopped));
  auto running = env.start(env.deps());
  auto events = env.finish(running);
  const Names seen = names(events);
  EXPECT_EQ(Names(seen.end() - 2, seen.end()), (Names{"chat_run", "done"}));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "error"), 0);
  EXPECT_EQ(env.messages().size(), 1u);
  EXPECT_EQ(env.run(running.run_id).final_message_id, "stop-message");
}

// The stale sweep settled the run while its turn worked (a turn of another
// process, or one whose hold was lost): whatever the turn comes back with,
// the sweep's end stands. The client is shown it; no second reply, no status
// flip, no events of the turn's end, and the refusal is one line.
TEST(RunDriver, ARunSettledMeanwhileKeepsItsEnd) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "failed");
    DriverEnv env;
    bool live_while_working = false;
    Turn turn{answered ? runs::ChatLaunchResult(answer("the late answer"))
                       : failure(500, "Agent process exited with code 1")};
    turn.before_return = [&] {
      // Minutes without a touch: the turn's hold keeps the run live.
      env.clock.advance(std::chrono::minutes(5));
      auto s = run_sync(env.service->store()->write(store::StoreWriteKey{}));
      live_while_working = env.chat->live_runs().is_live(s->chat_runs.begin()->first, env.clock);
      auto& run = s->chat_runs.begin()->second;
      run.status = records::ChatRunStatus::failed_visible;
      run.phase = "failed_visible";
      run.final_message_id = "sweep-reply";
      records::Message reply;
      reply.id = "sweep-reply";
      reply.session_id = "s1";
      reply.role = records::MessageRole::assistant;
      reply.content = "Ombrel could not recover a final assistant response";
      s->messages["s1"].push_back(reply);
    };
    env.turns.push_back(std::move(turn));
    testing::internal::CaptureStderr();
    auto running = env.start(env.deps());
    auto events = env.finish(running);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(live_while_working);
    const Names seen = names(events);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(Names(seen.end() - 2, seen.end()), (Names{"chat_run", "done"}));
    EXPECT_EQ(events[events.size() - 2].json()["status"], "failed_visible");
    for (const char* absent : {"content", "complete", "error"}) {
      EXPECT_EQ(std::count(seen.begin(), seen.end(), absent), 0) << absent;
    }
    const records::ChatRun run = env.run(running.run_id);
    EXPECT_EQ(run.status, records::ChatRunStatus::failed_visible);
    EXPECT_EQ(run.final_message_id, "sweep-reply");
    const auto messages = env.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages.back().id, "sweep-reply");
    {
      auto s = run_sync(env.service->store()->read());
      EXPECT_EQ(s->agents.at("kivo").message_count, 4u);
      EXPECT_TRUE(s->tasks.empty());
      EXPECT_TRUE(s->activities.empty());
    }
    std::size_t refusals = 0;
    for (auto at = err.find("[chat-run] finish refused"); at != std::string::npos;
         at = err.find("[chat-run] finish refused", at + 1)) {
      ++refusals;
    }
    EXPECT_EQ(refusals, 1u) << err;
    EXPECT_FALSE(env.chat->live_runs().is_live(running.run_id, env.clock));
  }
}

TEST(RunDriver, AStopNotYetFinalisedBecomesACancelledRun) {
  DriverEnv env;
  env.turns.push_back({failure(499, "Run cancelled by user")});
  auto running = env.start(env.deps());
  auto events = env.finish(running);
  EXPECT_EQ(names(events).back(), "done");
  const records::ChatRun run = env.run(running.run_id);
  EXPECT_EQ(run.status, records::ChatRunStatus::cancelled_by_user);
  EXPECT_EQ(run.phase, "explicit_stop");
  EXPECT_EQ(env.messages().size(), 2u);
}

// A chat's second run waits, queued, for the first to end and then resumes
// the native session the first left bound; a run queued behind it ends as a
// stop ends a run when the chat is stopped, without a launch.
TEST(RunDriver, AChatsRunsWaitTheirTurnResumeTheEarlierSessionAndAStopEndsAQueuedOne) {
  DriverEnv env;
  std::vector<std::shared_ptr<core::Channel<bool>>> gates{std::make_shared<core::Channel<bool>>(1),
                                                          std::make_shared<core::Channel<bool>>(1)};
  auto deps = env.deps();
  deps.launch = [&env, gates](runs::ChatLaunchRequest request) -> asio::awaitable<runs::ChatLaunchResult> {
    std::size_t call = 0;
    {
      std::lock_guard lock(env.mutex);
      call = env.launches.size();
      env.launches.push_back({request.content, request.resume_session_id, request.skills, false});
    }
    if (call < gates.size()) (void)co_await gates[call]->receive();
    co_return answer("answer " + std::to_string(call), "20260101_000000_00000" + std::to_string(call));
  };
  auto launched = [&env] {
    std::lock_guard lock(env.mutex);
    return env.launches.size();
  };
  auto first = env.start(deps, DriverEnv::request("one"));
  auto second = env.start(deps, DriverEnv::request("two"));
  ASSERT_TRUE(ombrel::test::wait_until([&] { return launched() == 1; }));
  env.runtime.call([] {});
  EXPECT_EQ(launched(), 1u);
  EXPECT_EQ(env.run(second.run_id).status, records::ChatRunStatus::queued);
  EXPECT_EQ(env.run(second.run_id).phase, "queued");

  EXPECT_TRUE(gates[0]->try_send(true) == core::TrySend::kSent);
  env.finish(first);
  ASSERT_TRUE(ombrel::test::wait_until([&] { return launched() == 2; }));
  {
    std::lock_guard lock(env.mutex);
    EXPECT_EQ(env.launches[1].resume, "20260101_000000_000000");
  }
  EXPECT_EQ(env.run(second.run_id).native_session_id_requested, "20260101_000000_000000");

  auto third = env.start(deps, DriverEnv::request("three"));
  ASSERT_TRUE(ombrel::test::wait_until([&] { return env.chat->turns().line_length("s1") == 2; }));
  EXPECT_TRUE(env.chat->cancels().request_stop("s1"));
  env.finish(third);
  const records::ChatRun stopped = env.run(third.run_id);
  EXPECT_EQ(stopped.status, records::ChatRunStatus::cancelled_by_user);
  EXPECT_EQ(stopped.phase, "explicit_stop");
  EXPECT_FALSE(stopped.launch_attempted_at);
  EXPECT_EQ(launched(), 2u);

  EXPECT_TRUE(gates[1]->try_send(true) == core::TrySend::kSent);
  env.finish(second);
  EXPECT_EQ(env.run(second.run_id).status, records::ChatRunStatus::completed);
  EXPECT_EQ(env.chat->turns().line_length("s1"), 0u);
}

// A run whose turn does not come within the limit ends as never started.
TEST(RunDriver, ARunWaitingPastTheLimitEndsAsNeverStarted) {
  DriverEnv env;
  auto gate = std::make_shared<core::Channel<bool>>(1);
  auto deps = env.deps();
  deps.turn_wait_limit = std::chrono::seconds(30);
  deps.launch = [gate](runs::ChatLaunchRequest) -> asio::awaitable<runs::ChatLaunchResult> {
    (void)co_await gate->receive();
    co_return answer("late");
  };
  auto first = env.start(deps, DriverEnv::request("one"));
  auto second = env.start(deps, DriverEnv::request("two"));
  std::vector<SeenEvent> events;
  env.finish_with_waits(second, &events);
  EXPECT_EQ(names(events).back(), "done");
  const records::ChatRun run = env.run(second.run_id);
  EXPECT_EQ(run.status, records::ChatRunStatus::failed_visible);
  EXPECT_EQ(run.phase, "failed_visible_agent_never_started");
  EXPECT_EQ(run.failure_category, "agent_was_never_started");
  EXPECT_NE(env.messages().back().content.find("launch blocked after 1 launch attempt(s)"), std::string::npos);
  EXPECT_TRUE(gate->try_send(true) == core::TrySend::kSent);
  env.finish(first);
  EXPECT_EQ(env.run(first.run_id).status, records::ChatRunStatus::completed);
}

TEST(RunDriver, ABusyStoreLockSkipsTheLaunchState) {
  DriverEnv env;
  chat::ChatSendRequest request = DriverEnv::request();
  chat::AdmittedSend admitted = env.admit(request);
  const std::string run_id = admitted.run.run_id;
  auto [start, receiver] = env.launch_start(std::move(admitted), request);
  auto held = env.service->store()->try_write(store::StoreWriteKey{});
  ASSERT_TRUE(held.has_value());
  testing::internal::CaptureStderr();
  const records::ChatRun shown = ombrel::test::get(env.runtime.spawn(chat::write_launch_state(start, env.deps())));
  const std::string lines = testing::internal::GetCapturedStderr();
  held.reset();
  EXPECT_EQ(shown.status, records::ChatRunStatus::queued);
  EXPECT_EQ(env.run(run_id).status, records::ChatRunStatus::queued);
  EXPECT_FALSE(env.run(run_id).launch_attempted_at.has_value());
  EXPECT_NE(lines.find("phase=store_lock_wait_bounded"), std::string::npos) << lines;
  EXPECT_NE(lines.find("limit_ms=2000 run_id=" + run_id + " step=launch_status\n"), std::string::npos) << lines;

  // With the lock free the run moves on and keeps its first launch time.
  const records::ChatRun launched = ombrel::test::get(env.runtime.spawn(chat::write_launch_state(start, env.deps())));
  EXPECT_EQ(launched.status, records::ChatRunStatus::running);
  EXPECT_EQ(launched.phase, "launching");
  const auto first = env.run(run_id).launch_attempted_at;
  ASSERT_TRUE(first.has_value());
  env.clock.advance(5s);
  (void)ombrel::test::get(env.runtime.spawn(chat::write_launch_state(start, env.deps())));
  EXPECT_EQ(env.run(run_id).launch_attempted_at, first);
}

// The chat's stop may record a run's end before its driver writes the
// launch state: the run keeps the stop, and the launch finds it.
TEST(RunDriver, ARunStoppedBeforeItsLaunchKeepsTheStop) {
  DriverEnv env;
  chat::ChatSendRequest request = DriverEnv::request();
  chat::AdmittedSend admitted = env.admit(request);
  const std::string run_id = admitted.run.run_id;
  {
    auto s = run_sync(env.service->store()->write(store::StoreWriteKey{}));
    auto& run = s->chat_runs.at(run_id);
    run.status = records::ChatRunStatus::cancelled_by_user;
    run.phase = "explicit_stop";
  }
  auto [start, receiver] = env.launch_start(std::move(admitted), request);
  const records::ChatRun shown = ombrel::test::get(env.runtime.spawn(chat::write_launch_state(start, env.deps())));
  EXPECT_EQ(shown.status, records::ChatRunStatus::cancelled_by_user);
  EXPECT_EQ(env.run(run_id).status, records::ChatRunStatus::cancelled_by_user);
  EXPECT_EQ(env.run(run_id).phase, "explicit_stop");
  EXPECT_FALSE(env.run(run_id).launch_attempted_at.has_value());
}

TEST(RunDriver, ASilentPersistWorkerIsWaitedForTwoSecondsOnly) {
  DriverEnv env;
  chat::ChatSendRequest request = DriverEnv::request();
  chat::AdmittedSend admitted = env.admit(request);
  const std::string run_id = admitted.run.run_id;
  // A worker whose executor never runs takes requests and answers none.
  asio::io_context idle;
  env.service->start_persist_worker(idle.get_executor(), env.clock);
  auto [start, receiver] = env.launch_start(std::move(admitted), request);
  const chat::RunDriverDeps deps = env.deps();  // the coroutine keeps references to both
  testing::internal::CaptureStderr();
  auto shown = env.runtime.spawn(chat::write_launch_state(start, deps));
  while (env.clock.sleeper_count() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(env.clock.next_deadline() - env.clock.mono_now(), std::chrono::steady_clock::duration(2s));
  env.clock.advance(2s);
  EXPECT_EQ(ombrel::test::get(shown).status, records::ChatRunStatus::running);
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("ms=2000 limit_ms=2000 run_id=" + run_id + " step=launch_status_flush"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("[ERROR] send_message_stream: launch state write for run_id '" + run_id +
                       "' exceeded 2s; continuing the launch and letting the sweeper classify the run"),
            std::string::npos)
      << lines;
}

TEST(RunDriver, ALockedPlatformDatabaseHoldsNoStoreLockWhileTheRunCompletes) {
  ombrel::test::fake_tovrin::FakeTovrin platform(
      ombrel::test::fake_tovrin::Json{{"root", {{"state_db", {{"preset", "full"}}}}}});
  DriverEnv env;
  for (const auto& [name, value] : platform.env()) env.env.set(name, value);
  env.env.set("HOME", platform.home().home.string());
  env.refresh_layout();
  // Shorter than the reader's 5 s busy wait: the answer's route is read
  // once the platform lets go.
  auto lock = ombrel::test::fake_tovrin::lock_db(platform.home().tovrin_home / "state.db", 2s);
  env.turns.push_back({answer("fine")});
  auto running = env.start(env.deps());
  // The answer's "content" is stored before its route is read.
  for (int i = 0; i < 200; ++i) {
    bool content = false;
    {
      auto s = run_sync(env.service->store()->read());
      if (auto events = s->chat_run_events.find(running.run_id); events != s->chat_run_events.end()) {
        for (const auto& e : events->second) content |= e.type == "content";
      }
    }
    if (content) break;
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(running.driver.wait_for(0s), std::future_status::timeout);
  // The driver holds no lock while the route is read: it goes on only once
  // the test finishes the turn, so a lock it held would never come free.
  const bool written = run_sync([](store::StoreServicePtr service) -> asio::awaitable<bool> {
    auto write = co_await service->store()->write_within(store::StoreWriteKey{}, 10s, ombrel::core::real_clock());
    if (!write) co_return false;
    (*write)->sessions.at("s1").name = "renamed meanwhile";
    co_return true;
  }(env.service));
  EXPECT_TRUE(written) << "the driver holds the store while the route is read";
  EXPECT_EQ(running.driver.wait_for(0s), std::future_status::timeout);
  env.finish(running);
  EXPECT_EQ(env.run(running.run_id).status, records::ChatRunStatus::completed);
  EXPECT_EQ(env.messages().back().content, "fine");
}

TEST(RunDriver, TransientProviderFailuresRetryTheSameNativeSession) {
  DriverEnv env;
  const std::string native = "20260101_000000_abcdef";
  env.turns.push_back({failure(500, std::string(kConnectionLost) + "\nsession_id: " + native)});
  env.turns.push_back({failure(500, std::string(kConnectionLost))});
  env.turns.push_back({answer("recovered", native)});
  env.reads.checkpoint = [native](std::string_view agent, std::string_view session, const std::optional<std::string>&,
                                  std::string_view) {
    return chat::new_run_checkpoint(std::string(agent), native, std::string(session));
  };
  auto deps = env.deps();
  // The launch state's write races a guard on the same clock; on a busy
  // machine the test could otherwise advance past the guard first.
  deps.launch_persist_limit = std::chrono::hours(1);
  auto running = env.start(deps);
  std::vector<SeenEvent> events;
  const auto waits = env.finish_with_waits(running, &events);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1500ms, 3000ms}));

  ASSERT_EQ(env.launches.size(), 3u);
  EXPECT_EQ(env.launches[1].content, chat::kProviderContinuationPrompt);
  EXPECT_EQ(env.launches[1].resume, native);
  EXPECT_EQ(env.launches[2].resume, native);
  const auto seen = details(events);
  std::vector<std::string> kinds;
  for (const auto& d : seen) kinds.push_back(d["kind"]);
  EXPECT_EQ(kinds, (Names{"provider_recovery_scheduled", "provider_recovery_retrying", "provider_recovery_scheduled",
                          "provider_recovery_retrying"}));
  EXPECT_EQ(seen[0]["message"],
            "Provider connection failed after Tovrin retries; retrying native session " + native +
                " in 1500ms (attempt 1/2)");
  EXPECT_EQ(seen[2]["delay_ms"], 3000);
  EXPECT_EQ(seen[3]["attempt"], 2);
  EXPECT_EQ(seen[1]["reason"], "provider_connection_lost_after_tovrin_retries");

  const records::ChatRun run = env.run(running.run_id);
  EXPECT_EQ(run.status, records::ChatRunStatus::completed);
  EXPECT_EQ(run.provider_recovery_attempts, 2u);
  auto s = run_sync(env.service->store()->read());
  const json::Value* scheduled = nullptr;
  for (const auto& e : s->chat_run_events.at(running.run_id)) {
    if (e.type == "provider_recovery_scheduled") scheduled = &e.payload.get();
  }
  ASSERT_NE(scheduled, nullptr);
  const std::string due = (*scheduled)["next_retry_at"];
  EXPECT_EQ(due.back(), 'Z') << due;
  EXPECT_EQ((*scheduled)["attempt"], 2);
}

TEST(ProviderRecovery, DelaysAndClassificationText) {
  std::vector<long> delays;
  for (std::uint32_t n = 1; n <= 7; ++n) {
    delays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(chat::provider_recovery_delay(n)).count());
  }
  EXPECT_EQ(delays, (std::vector<long>{1500, 3000, 6000, 12000, 24000, 24000, 24000}));
  EXPECT_EQ(chat::provider_failure_debug_text(chat::ProviderFailureClass{}), "NotProviderTransient");
  EXPECT_EQ(chat::provider_failure_debug_text(chat::ProviderFailureClass::transient(chat::kProviderTimeout)),
            "RetryableTransient { kind: \"provider_timeout_after_tovrin_retries\" }");
  EXPECT_EQ(chat::provider_failure_debug_text(chat::ProviderFailureClass::permanent(chat::kProviderAuthConfigOrBilling)),
            "NonRetryable { reason: \"provider_auth_config_or_billing\" }");
}

TEST(ProviderRecovery, TheServiceBackOffFollowsTheTestScale) {
  chat::ChatConfig config;
  config.duration_scale = 0.01;
  EXPECT_EQ(chat::service_run_driver_deps(nullptr, config, ombrel::core::process_diag_output()).provider_retry_base_delay,
            std::chrono::steady_clock::duration(15ms));
  config.duration_scale = 1.0;
  EXPECT_EQ(chat::service_run_driver_deps(nullptr, config, ombrel::core::process_diag_output()).provider_retry_base_delay,
            std::chrono::steady_clock::duration(1500ms));
}

// Recovery alone, on a run stored with the given counters.
struct RecoveryEnv : DriverEnv {
  records::ChatRun stored_run(std::uint32_t attempts, std::uint32_t max_attempts,
                              records::ChatRunStatus status = records::ChatRunStatus::running) {
    auto run = ombrel::test::chat_run("r1", status, at(1'700'000'000));
    run.provider_recovery_attempts = attempts;
    run.provider_recovery_max_attempts = max_attempts;
    run_sync(service->store()->write(store::StoreWriteKey{}))->chat_runs["r1"] = run;
    return run;
  }
  runs::ChatLaunchResult recover(const records::ChatRun& run, std::vector<std::chrono::milliseconds>* waits,
                                 std::vector<SeenEvent>* events,
                                 std::optional<std::string> resume = "20260101_000000_abcdef") {
    runs::ChatLaunchRequest request;
    request.turn.agent_id = "kivo";
    request.content = "first prompt";
    request.turn.session_id = "s1";
    request.resume_session_id = std::move(resume);
    request.turn.run_id = run.run_id;
    auto [sender, receiver] = runs::make_run_stream(runs::kRunStreamCapacity, core::real_clock(), ombrel::core::process_diag_output());
    request.stream = sender;
    runs::RunEventSink sink{run.run_id, sender, chat, &clock};
    chat::ProviderRecoveryOptions options{launcher(), &clock, chat::kProviderRecoveryBaseDelay, reads, std::nullopt};
    options.pool = &core::default_blocking_pool();
    options.diag = &chat->diag();
    auto read = runtime.spawn(read_all(receiver));
    auto done = runtime.spawn(chat::schedule_provider_recovery(std::move(request), run, std::move(sink), options));
    sender.reset();
    while (done.wait_for(5ms) != std::future_status::ready) {
      if (clock.sleeper_count() == 0) continue;
      const auto wait = clock.next_deadline() - clock.mono_now();
      if (waits) waits->push_back(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
      clock.advance(wait);
    }
    auto result = ombrel::test::get(done);
    *events = ombrel::test::get(read);
    return result;
  }
};

TEST(ProviderRecovery, StopReasons) {
  struct Case {
    const char* what;
    std::uint16_t status;
    std::string message;
    std::uint32_t attempts;
    std::uint32_t max_attempts;
    bool side_effects;
    bool native;
    std::string reason;
    std::string classification;
  };
  const std::string transient = "RetryableTransient { kind: \"provider_connection_lost_after_tovrin_retries\" }";
  const std::vector<Case> cases{
      {"side effects win over attempts left", 500, std::string(kConnectionLost), 0, 2, true, true,
       "confirmed_side_effects_before_retry", transient},
      {"authentication", 401, "provider said 401 Unauthorized: invalid api key", 0, 2, false, true,
       "provider_auth_config_or_billing", "NonRetryable { reason: \"provider_auth_config_or_billing\" }"},
      {"a refused request", 413, "payload too large", 0, 2, false, true, "ombrel_preflight",
       "NonRetryable { reason: \"ombrel_preflight\" }"},
      {"not the provider", 500, "something else broke", 0, 2, false, true, "not_provider_transient",
       "NotProviderTransient"},
      {"no native session", 500, std::string(kConnectionLost), 0, 2, false, false, "missing_native_session_for_retry",
       transient},
      {"attempts used up", 500, std::string(kConnectionLost), 2, 2, false, true,
       "max_provider_recovery_attempts_exhausted", transient},
  };
  for (const Case& c : cases) {
    RecoveryEnv env;
    const auto run = env.stored_run(c.attempts, c.max_attempts);
    env.turns.push_back({failure(c.status, c.message)});
    const bool side_effects = c.side_effects;
    env.reads.checkpoint = [side_effects](std::string_view agent, std::string_view session,
                                          const std::optional<std::string>& native, std::string_view) {
      auto checkpoint = chat::new_run_checkpoint(std::string(agent), native, std::string(session));
      if (side_effects) checkpoint.tool_summaries = {"write_file completed"};
      return checkpoint;
    };
    std::vector<SeenEvent> events;
    auto result = env.recover(run, nullptr, &events,
                              c.native ? std::optional<std::string>("20260101_000000_abcdef") : std::nullopt);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().message, c.message) << c.what;
    EXPECT_EQ(chat::kChatErrors.status(result.error().code), c.status) << c.what;
    const auto seen = details(events);
    ASSERT_EQ(seen.size(), 1u) << c.what;
    EXPECT_EQ(seen[0]["kind"], "provider_recovery_exhausted") << c.what;
    EXPECT_EQ(seen[0]["reason"], c.reason) << c.what;
    EXPECT_EQ(seen[0]["failure_classification"], c.classification) << c.what;
    EXPECT_EQ(seen[0]["attempts"], c.attempts) << c.what;
    EXPECT_EQ(seen[0]["native_session_id"].is_null(), !c.native) << c.what;
    EXPECT_EQ(env.launches.size(), 1u) << c.what;
  }
}

TEST(ProviderRecovery, SixAttemptsWaitUpTo24Seconds) {
  RecoveryEnv env;
  const auto run = env.stored_run(0, 6);
  for (int i = 0; i < 6; ++i) env.turns.push_back({failure(500, std::string(kConnectionLost))});
  env.turns.push_back({answer("at last")});
  std::vector<std::chrono::milliseconds> waits;
  std::vector<SeenEvent> events;
  auto result = env.recover(run, &waits, &events);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->content, "at last");
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1500ms, 3000ms, 6000ms, 12000ms, 24000ms, 24000ms}));
  EXPECT_EQ(env.run("r1").provider_recovery_attempts, 6u);
}

TEST(ProviderRecovery, AnAnswerAlreadyThereEndsTheRecovery) {
  records::Message reply;
  {  // the session already holds the run's final message
    RecoveryEnv env;
    auto run = env.stored_run(0, 2);
    reply.id = "reply-1";
    reply.session_id = "s1";
    reply.role = records::MessageRole::assistant;
    reply.content = "stored answer";
    reply.created_at = at(1'700'000'100);
    {
      auto s = run_sync(env.service->store()->write(store::StoreWriteKey{}));
      s->messages["s1"].push_back(reply);
      s->chat_runs["r1"].final_message_id = "reply-1";
    }
    env.turns.push_back({failure(500, std::string(kConnectionLost))});
    std::vector<SeenEvent> events;
    auto result = env.recover(run, nullptr, &events);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->content, "stored answer");
    EXPECT_EQ(result->session_id, "20260101_000000_abcdef");
    const auto seen = details(events);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["kind"], "provider_recovery_reused_persisted_final");
    EXPECT_EQ(seen[0]["final_message_id"], "reply-1");
  }
  {  // the chat's stop gave the run its answer as the reply: the stop stands
    RecoveryEnv env;
    auto run = env.stored_run(0, 2);
    {
      auto s = run_sync(env.service->store()->write(store::StoreWriteKey{}));
      s->messages["s1"].push_back(reply);
      s->chat_runs["r1"].final_message_id = "reply-1";
      s->chat_runs["r1"].status = records::ChatRunStatus::cancelled_by_user;
    }
    env.turns.push_back({failure(408, "explicit_stop: agent process canceled by user")});
    std::vector<SeenEvent> events;
    auto result = env.recover(run, nullptr, &events);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(chat::kChatErrors.status(result.error().code), 408);
    EXPECT_EQ(env.launches.size(), 1u);
    EXPECT_TRUE(details(events).empty());
  }
  {  // the agent platform wrote its answer during the wait
    RecoveryEnv env;
    auto run = env.stored_run(0, 2);
    env.turns.push_back({failure(500, std::string(kConnectionLost))});
    tovrin::NativeFinalAnswer native{"native answer", "", "20260101_000000_abcdef", "/x/state.db", std::nullopt};
    env.native_answers = {std::nullopt, native};
    std::vector<SeenEvent> events;
    auto result = env.recover(run, nullptr, &events);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->content, "native answer");
    EXPECT_EQ(env.launches.size(), 1u);
    const auto seen = details(events);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]["kind"], "provider_recovery_recovered_final");
    EXPECT_EQ(seen[1]["message"], "Provider recovery found a native final assistant response before retrying.");
    EXPECT_EQ(seen[1]["source"], "state.db");  // the stream shows paths by their base name
  }
}

TEST(ProviderRecovery, ACancelDuringTheWaitStopsTheRetry) {
  RecoveryEnv env;
  auto run = env.stored_run(0, 2);
  env.turns.push_back({failure(500, std::string(kConnectionLost))});
  // The native lookup after the wait is the moment the operator's stop has
  // landed.
  env.reads.native_final_answer = [&env](std::string_view, const records::ChatRun&, std::string_view)
      -> std::optional<tovrin::NativeFinalAnswer> {
    auto s = run_sync(env.service->store()->write(store::StoreWriteKey{}));
    auto& stored = s->chat_runs.at("r1");
    if (stored.status == records::ChatRunStatus::recovering_provider) stored.status = records::ChatRunStatus::cancelled_by_user;
    return std::nullopt;
  };
  std::vector<SeenEvent> events;
  auto result = env.recover(run, nullptr, &events);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, kConnectionLost);
  EXPECT_EQ(env.launches.size(), 1u);
  for (const auto& d : details(events)) EXPECT_NE(d["kind"], "provider_recovery_retrying");
}

TEST(ProviderRecovery, ARunWithAttemptsStartsWithTheContinuationPrompt) {
  RecoveryEnv env;
  auto run = env.stored_run(1, 2);
  env.turns.push_back({answer("ok")});
  std::vector<SeenEvent> events;
  ASSERT_TRUE(env.recover(run, nullptr, &events).has_value());
  EXPECT_EQ(env.launches.at(0).content, chat::kProviderContinuationPrompt);
}

// Steering stored for the run while its turn works.
void add_steering(DriverEnv& env, const std::string& run_id, const std::string& text) {
  auto s = run_sync(env.service->store()->write(store::StoreWriteKey{}));
  records::Message m;
  m.id = ombrel::test::unique_id("steer");
  m.session_id = "s1";
  m.role = records::MessageRole::user;
  m.content = text;
  m.client_message_id = "steer-" + m.id;
  m.created_at = at(1'700'000'500);
  s->messages["s1"].push_back(m);
  s->chat_steering[m.id] = records::attached_steering(run_id);
}

std::string current_run_id(DriverEnv& env) {
  auto s = run_sync(env.service->store()->read());
  return s->chat_runs.begin()->second.run_id;
}

TEST(RunDriver, SteeringFollowUpsMergeIntoTheAnswer) {
  DriverEnv env;
  runs::ChatLaunchOutcome first = answer("draft");
  first.reasoning = "first thought";
  first.execution_details = "first details";
  first.tool_calls = {records::ToolCall{"t1", "read_file", json::Value::object(), std::nullopt}};
  Turn main{first};
  main.before_return = [&] { add_steering(env, current_run_id(env), "be brief"); };
  env.turns.push_back(std::move(main));

  runs::ChatLaunchOutcome second = answer("  ", "other-native");
  second.reasoning = "second thought";
  second.tool_calls = {records::ToolCall{"t2", "terminal", json::Value::object(), std::nullopt}};
  Turn follow{second};
  follow.before_return = [&] { add_steering(env, current_run_id(env), "and polite"); };
  env.turns.push_back(std::move(follow));

  runs::ChatLaunchOutcome third = answer("final words", "");
  third.execution_details = "third details";
  env.turns.push_back({third});

  auto running = env.start(env.deps());
  auto events = env.finish(running);

  ASSERT_EQ(env.launches.size(), 3u);
  EXPECT_EQ(env.launches[1].resume, "20260101_000000_abcdef");
  EXPECT_NE(env.launches[1].content.find("1. be brief"), std::string::npos);
  EXPECT_NE(env.launches[1].content.find("draft"), std::string::npos);
  EXPECT_FALSE(env.launches[1].had_attachments);
  EXPECT_NE(env.launches[2].content.find("1. and polite"), std::string::npos);

  const records::Message reply = env.messages().back();
  EXPECT_EQ(reply.content, "final words");
  EXPECT_EQ(reply.reasoning, "first thought\n\nsecond thought");
  EXPECT_EQ(reply.execution_details, "first details\n\nthird details");
  ASSERT_TRUE(reply.tool_calls.has_value());
  ASSERT_EQ(reply.tool_calls->size(), 2u);
  EXPECT_EQ((*reply.tool_calls)[1].id, "t2");
  EXPECT_EQ(env.run(running.run_id).native_session_id_actual, "20260101_000000_abcdef");

  std::vector<json::Value> statuses;
  for (const auto& e : events) {
    if (e.name == "status" && e.json().contains("steering")) statuses.push_back(e.json());
  }
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], (json::Value{{"count", 1}, {"message", "Applying steering message"}, {"steering", true}}));
  auto s = run_sync(env.service->store()->read());
  for (const auto& [id, state] : s->chat_steering) {
    EXPECT_TRUE(state.consumed) << id;
    EXPECT_FALSE(state.failed_run_id.has_value());
  }
  EXPECT_FALSE(env.chat->live_runs().is_live(running.run_id, env.clock));
}

TEST(RunDriver, AtMostThreeSteeringPasses) {
  DriverEnv env;
  Turn main{answer("v0")};
  main.before_return = [&] { add_steering(env, current_run_id(env), "s1"); };
  env.turns.push_back(std::move(main));
  for (int i = 1; i <= 3; ++i) {
    Turn follow{answer("v" + std::to_string(i))};
    follow.before_return = [&env, i] { add_steering(env, current_run_id(env), "s" + std::to_string(i + 1)); };
    env.turns.push_back(std::move(follow));
  }
  auto running = env.start(env.deps());
  env.finish(running);
  EXPECT_EQ(env.launches.size(), 4u);
  EXPECT_EQ(env.messages().back().content, "v3");
  // What arrived during the last pass is no longer the run's: it goes to the
  // chat's next run, and the run takes no more steering.
  EXPECT_FALSE(env.chat->live_runs().is_live(running.run_id, env.clock));
  auto s = run_sync(env.service->store()->write(store::StoreWriteKey{}));
  std::vector<std::string> pending;
  for (const auto& [id, state] : s->chat_steering) {
    if (state.consumed) continue;
    pending.push_back(id);
    EXPECT_TRUE(state.run_id.empty());
    EXPECT_EQ(state.failed_run_id, running.run_id);
  }
  ASSERT_EQ(pending.size(), 1u);
  runs::LiveRunRegistry next_live;
  next_live.touch("run-next", env.clock);
  const auto claimed = chat::apply_steering(*s, next_live, "s1", "run-next");
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0].content, "s4");
  EXPECT_EQ(claimed[0].id, pending[0]);
}

TEST(RunDriver, AFailingFollowUpReleasesItsSteering) {
  DriverEnv env;
  Turn main{answer("kept answer")};
  main.before_return = [&] { add_steering(env, current_run_id(env), "change it"); };
  env.turns.push_back(std::move(main));
  env.turns.push_back({failure(504, "Tovrin timed out")});
  auto running = env.start(env.deps());
  auto events = env.finish(running);
  int steering_errors = 0;
  for (const auto& d : details(events)) {
    if (d["kind"] == "steering_error") {
      ++steering_errors;
      EXPECT_EQ(d["stream"], "stderr");
      EXPECT_FALSE(std::string(d["message"]).empty());
    }
  }
  EXPECT_EQ(steering_errors, 1);
  EXPECT_EQ(env.messages().back().content, "kept answer");
  EXPECT_EQ(env.run(running.run_id).status, records::ChatRunStatus::completed);
  auto s = run_sync(env.service->store()->read());
  ASSERT_EQ(s->chat_steering.size(), 1u);
  const auto& state = s->chat_steering.begin()->second;
  EXPECT_FALSE(state.consumed);
  EXPECT_TRUE(state.run_id.empty());
  EXPECT_EQ(state.failed_run_id, running.run_id);
}

TEST(RunDriver, TheFinalSaveFailingAnswersWithAnError) {
  DriverEnv env;
  Turn turn{answer("lost to the disk")};
  // The store's folder becomes a file, so the completion's save fails.
  turn.before_return = [&] {
    std::filesystem::remove_all(env.data);
    std::ofstream(env.data) << "not a folder";
  };
  env.turns.push_back(std::move(turn));
  auto running = env.start(env.deps());
  auto events = env.finish(running);
  const Names seen = names(events);
  EXPECT_EQ(Names(seen.end() - 3, seen.end()), (Names{"content", "error", "done"}));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "complete"), 0);
  EXPECT_EQ(events[events.size() - 2].json(),
            chat::chat_error_payload_json(chat::map_chat_error_kind(core::Error{"Failed to persist completed chat session"})));
  EXPECT_EQ(env.run(running.run_id).status, records::ChatRunStatus::completed);
}

TEST(RunDriver, AVisibleFailureWhoseSaveFailsStillClosesTheStream) {
  DriverEnv env;
  Turn turn{failure(500, "something else broke")};
  turn.before_return = [&] {
    std::filesystem::remove_all(env.data);
    std::ofstream(env.data) << "not a folder";
  };
  env.turns.push_back(std::move(turn));
  testing::internal::CaptureStderr();
  auto running = env.start(env.deps());
  auto events = env.finish(running);
  const std::string lines = testing::internal::GetCapturedStderr();
  const Names seen = names(events);
  EXPECT_EQ(Names(seen.end() - 4, seen.end()), (Names{"chat_run", "error", "complete", "done"}));
  EXPECT_NE(lines.find("[ERROR] send_message_stream: failed to persist visible chat error: "), std::string::npos);
  EXPECT_EQ(env.run(running.run_id).status, records::ChatRunStatus::failed_visible);
}

// The route through a real server on loopback, its driver on a scripted
// turn whose answer holds carriage returns that look like event fields.
TEST(MessagesStreamRoute, StreamsAnAdmittedRunToItsEnd) {
  DriverEnv env;
  env.turns.push_back({answer("a\rdata: x\revent: done")});
  chat::RunDriverDeps deps = env.deps();
  deps.clock = &core::real_clock();
  chat::ChatSendDeps send;
  send.chat = env.chat;
  send.driver = chat::make_run_driver(deps);
  send.native_session_exists = [](const std::string&, const std::string&) { return true; };
  ombrel::http::Router router;
  chat::register_messages_stream_route(router, send);
  router.route_layer([](ombrel::http::Request& request, ombrel::http::Next next) -> asio::awaitable<ombrel::http::Reply> {
    records::AuthSession session;
    session.sub = "operator";
    request.insert_extension(std::move(session));
    co_return co_await next(request);
  });
  core::Runtime runtime{2};
  ombrel::http::Server server(runtime, ombrel::test::service_context_on(ombrel::core::real_clock()), std::move(router));
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  server.start();
  runtime.start();
  {
    ombrel::test::HttpClient client("127.0.0.1", server.port());
    auto head = client.open_stream("POST", "/api/messages/stream", {{"content-type", "application/json"}},
                                   R"({"session_id":"s1","content":"hi there","agent_id":"kivo"})");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "text/event-stream");
    // Read with the event-stream rules: CR, LF and CR LF all end a line.
    std::vector<std::pair<std::string, std::string>> events;
    while (auto block = client.read_sse_block()) {
      std::string name, data;
      std::size_t pos = 0;
      while (pos < block->size()) {
        std::size_t end = block->find_first_of("\r\n", pos);
        if (end == std::string::npos) end = block->size();
        const std::string line = block->substr(pos, end - pos);
        pos = end + ((*block)[end] == '\r' && end + 1 < block->size() && (*block)[end + 1] == '\n' ? 2 : 1);
        if (line.starts_with("event: ")) name = line.substr(7);
        if (line.starts_with("data: ")) data += (data.empty() ? "" : "\n") + line.substr(6);
      }
      if (!name.empty()) events.emplace_back(name, data);
    }
    std::vector<std::string> seen;
    for (const auto& [name, data] : events) seen.push_back(name);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "content"), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "done"), 1);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "done");
    for (const auto& [name, data] : events) {
      if (name == "content") EXPECT_EQ(data, "a\ndata: x\nevent: done");
    }
  }
  EXPECT_EQ(env.messages().back().content, "a\rdata: x\revent: done");
  server.shutdown();
  server.wait();
  runtime.stop();
  runtime.join();
}

}  // namespace
