// Run events: payload bounding, the store-side append, the live-run
// registry, the run stream and the durable log under concurrent producers.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "chat/finish/run_persistence.hpp"
#include "core/time/clock.hpp"
#include "core/text/text.hpp"
#include "http/sse.hpp"
#include "json/codec.hpp"
#include "redaction/json_redaction.hpp"
#include "runs/events/run_event_append.hpp"
#include "runs/events/run_events.hpp"
#include "runs/events/run_stream.hpp"
#include "runs/store_lock_wait.hpp"
#include "sessions/service.hpp"
#include "sessions/listing/session_tables.hpp"
#include "store/app_store.hpp"
#include "store/persist/load.hpp"
#include "store/logs/run_events.hpp"
#include "store/store_fixture.hpp"
#include "support/async.hpp"
#include "support/chat_service.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"

namespace {

namespace chat = ombrel::chat;
namespace runs = ombrel::runs;
namespace sessions = ombrel::sessions;
namespace core = ombrel::core;
namespace http = ombrel::http;
namespace json = ombrel::json;
namespace records = ombrel::records;
namespace store = ombrel::store;
using ombrel::test::at;
using ombrel::test::chat_run;
using ombrel::test::ContextThread;
using ombrel::test::run_sync;
using ombrel::test::StoreEnv;
using ombrel::test::unique_id;
using records::ChatRunStatus;

// Spaced words: nothing a redaction rule takes for an encoded payload.
std::string words(std::size_t n) {
  std::string out;
  while (out.size() < n) out += "lorem ipsum ";
  out.resize(n);
  return out;
}

std::size_t chars_of(const json::Value& v) { return core::count_scalars(ombrel::redaction::write_compact_json(v)); }

TEST(RunEventPayload, BoundingKeepsSmallPayloadsAndCompactsLargeOnes) {
  // A string's JSON text is its characters plus two quotes; "é" counts once.
  const json::Value exact = words(11997) + "\u00e9";
  ASSERT_EQ(chars_of(exact), 12000u);
  EXPECT_EQ(runs::normalize_run_event_payload(exact), exact);

  const json::Value over = words(11999);
  ASSERT_EQ(chars_of(over), 12001u);
  const json::Value compacted = runs::normalize_run_event_payload(over);
  ASSERT_TRUE(compacted.is_object());
  EXPECT_EQ(compacted["truncated"], true);
  const std::string preview = compacted["preview"];
  EXPECT_EQ(core::count_scalars(preview), 4000u);
  EXPECT_EQ(preview.front(), '"') << "the preview is of the JSON text";
  EXPECT_EQ(compacted.size(), 2u);

  json::Value tool = {{"kind", "tool"}, {"tool_call_id", "call-1"}, {"result", 42},
                      {"arguments", {{"blob", words(13000)}}}, {"unlisted", "dropped"}};
  const json::Value c = runs::normalize_run_event_payload(tool);
  EXPECT_EQ(c["kind"], "tool");
  EXPECT_EQ(c["tool_call_id"], "call-1");
  EXPECT_EQ(c["result"], "42") << "a number becomes its text";
  EXPECT_EQ(c["arguments"]["truncated"], true);
  EXPECT_EQ(core::count_scalars(c["arguments"]["preview"].get<std::string>()), 4000u);
  EXPECT_FALSE(c.contains("unlisted"));
  EXPECT_EQ(c["truncated"], true);
}

TEST(RunEventPayload, MinimalFormWhenTheCompactOneIsStillTooLong) {
  const std::string long_text = words(5000);
  json::Value huge = {{"kind", "odd kind$\u00e9"}, {"id", 7},       {"message", long_text}, {"result", long_text},
                      {"summary", long_text},        {"detail", long_text}, {"note", "\u00e9 tail"}};
  const json::Value m = runs::normalize_run_event_payload(huge);
  EXPECT_EQ(m["kind"], "odd kind??") << "characters outside the safe set become ?";
  EXPECT_EQ(m["id"], "7");
  EXPECT_FALSE(m.contains("message"));
  EXPECT_EQ(m["truncated"], true);
  const std::string preview = m["preview"];
  EXPECT_EQ(preview.size(), 4000u);
  EXPECT_EQ(preview.find_first_not_of(" !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
                                      "abcdefghijklmnopqrstuvwxyz{|}~"),
            std::string::npos);
}

TEST(RunEventPayload, SecretsAreRedactedBeforeBounding) {
  const json::Value p = runs::normalize_run_event_payload({{"message", "Authorization: Bearer abcdefghijklmnop"}});
  EXPECT_EQ(p["message"], "Authorization: [REDACTED]");
}

TEST(SseFraming, DataLinesSplitAtEveryLineBreak) {
  struct Case {
    std::string data;
    std::string framed;
  };
  const Case cases[] = {
      {"a\nb", "event: content\ndata: a\ndata: b\n\n"},
      {"a\r\nb", "event: content\ndata: a\ndata: b\n\n"},
      {"a\rb", "event: content\ndata: a\ndata: b\n\n"},
      {"a\r\rb", "event: content\ndata: a\ndata: \ndata: b\n\n"},
      {"", "event: content\ndata: \n\n"},
      {"x\r", "event: content\ndata: x\ndata: \n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runs::sse_text_event("content", c.data).encode(), c.framed) << json::Value(c.data).dump();
  }
  EXPECT_EQ(http::kSseKeepAliveText, ":\n\n");
  EXPECT_EQ(runs::sse_json_event("detail", json::Value{{"b", 1}, {"a", "x\ny"}}).encode(),
            "event: detail\ndata: {\"a\":\"x\\ny\",\"b\":1}\n\n");
}

TEST(StoreRunEvent, IdsCapAndSignsOfLife) {
  store::AppStore s;
  runs::RunEventBroadcast live(1024);
  auto published_r1 = live.subscribe("r1");
  auto published_r2 = live.subscribe("r2");
  auto published_r3 = live.subscribe("r3");
  const auto now = at(1'700'000'100);
  EXPECT_EQ(runs::store_run_event(s, live, "r1", "queued", json::Value::object(), now).event_id, 1u);
  for (int i = 0; i < 6; ++i) runs::store_run_event(s, live, "r1", "status", json::Value::object(), now);
  EXPECT_EQ(runs::store_run_event(s, live, "r2", "status", json::Value::object(), now).event_id, 8u);
  // Each stored event was published to its own run's listeners, in id order.
  for (std::uint64_t id = 1; id <= 8; ++id) {
    auto event = (id <= 7 ? published_r1 : published_r2).try_receive();
    ASSERT_TRUE(event && std::holds_alternative<records::ChatRunEvent>(*event)) << id;
    EXPECT_EQ(std::get<records::ChatRunEvent>(*event).event_id, id);
  }
  EXPECT_FALSE(published_r1.try_receive());
  EXPECT_FALSE(published_r2.try_receive());
  EXPECT_FALSE(published_r3.try_receive());

  // The 801st event of a run drops its oldest.
  store::AppStore big;
  for (int i = 0; i < 801; ++i) runs::store_run_event(big, live, "r", "queued", json::Value::object(), now);
  ASSERT_EQ(big.chat_run_events["r"].size(), 800u);
  EXPECT_EQ(big.chat_run_events["r"].front().event_id, 2u);
  EXPECT_EQ(big.chat_run_events["r"].back().event_id, 801u);

  store::AppStore life;
  life.chat_runs["run"] = chat_run("run", ChatRunStatus::running, at(1'000));
  life.chat_runs["done"] = chat_run("done", ChatRunStatus::completed, at(1'000));
  auto e = runs::store_run_event(life, live, "run", "detail", json::Value{{"kind", "x"}}, now);
  EXPECT_EQ(e.payload.get()["activity_at"], core::format_rfc3339(now));
  EXPECT_EQ(life.chat_runs["run"].updated_at, now);
  e = runs::store_run_event(life, live, "run", "detail", json::Value{{"activity_at", "earlier"}}, now);
  EXPECT_EQ(e.payload.get()["activity_at"], "earlier");
  e = runs::store_run_event(life, live, "run", "detail", "plain", now);
  EXPECT_EQ(e.payload, "plain");
  e = runs::store_run_event(life, live, "run", "queued", json::Value::object(), now);
  EXPECT_FALSE(e.payload->contains("activity_at")) << "not a sign of life";
  runs::store_run_event(life, live, "done", "detail", json::Value::object(), now);
  EXPECT_EQ(life.chat_runs["done"].updated_at, at(1'000)) << "a finished run is not stamped";
}

TEST(StoreRunEvent, IdsContinueAboveEventsOnlyTheLogStillHolds) {
  StoreEnv env;
  const std::string run = unique_id("crash");
  std::vector<records::ChatRunEvent> logged;
  for (std::uint64_t i = 1; i <= 7; ++i) logged.push_back(ombrel::test::run_event(run, i));
  std::filesystem::create_directories(store::run_events_dir(env.store_path));
  ASSERT_TRUE(store::append_run_event_lines(store::run_events_log_path(env.store_path, run), logged));
  // The store file still holds events 1 to 3 of the run: its log is not
  // read back over them.
  store::AppStore before;
  before.chat_runs[run] = chat_run(run, ChatRunStatus::running, at(1'700'000'000));
  before.chat_run_events[run] = {logged[0], logged[1], logged[2]};
  std::filesystem::create_directories(env.data);
  std::ofstream(env.store_path) << json::to_text(before);

  store::RunEventRegistry registry(ombrel::test::service_context_on(core::real_clock()));
  auto loaded = store::load_store_at(env.store_path, core::real_clock(), registry);
  ASSERT_TRUE(loaded) << loaded.error().message;
  ASSERT_EQ(loaded->chat_run_events[run].size(), 3u);
  EXPECT_EQ(runs::next_run_event_id(*loaded), 8u);
}

TEST(LiveRuns, ActiveRunIsTheLatestLiveRunningOne) {
  core::ManualClock clock;
  const auto now = runs::now_date_time(clock);
  const std::string a = unique_id("a"), b = unique_id("b"), q = unique_id("q");
  runs::LiveRunRegistry live;
  records::ChatRunMap runs;
  runs[a] = chat_run(a, ChatRunStatus::running, at(100));
  runs[b] = chat_run(b, ChatRunStatus::recovering_provider, at(200));
  runs[q] = chat_run(q, ChatRunStatus::queued, now);
  live.touch(a, clock);
  live.touch(b, clock);
  live.touch(q, clock);
  EXPECT_EQ(runs::find_active_run_for_session(runs, "s1", live, clock), b);
  EXPECT_EQ(runs::find_active_run_for_session(runs, "s2", live, clock), std::nullopt);

  clock.advance(std::chrono::seconds(60));
  EXPECT_TRUE(live.is_live(b, clock)) << "60 s is still live";
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(live.is_live(b, clock));
  EXPECT_EQ(runs::find_active_run_for_session(runs, "s1", live, clock), std::nullopt);

  live.touch(a, clock);
  EXPECT_EQ(runs::find_active_run_for_session(runs, "s1", live, clock), a);
  live.release(a);
  EXPECT_FALSE(live.is_live(a, clock));
  live.release(a);  // nothing to release: no effect
}

TEST(StoreLockWait, SlowLineFrom250Ms) {
  EXPECT_EQ(runs::store_lock_wait_lines("append_run_event", std::string_view("r1"), 249),
            std::vector<std::string>{"[chat-send-phase] phase=store_lock_wait ms=249 run_id=r1 step=append_run_event"});
  EXPECT_EQ(runs::store_lock_wait_lines("admit_run", std::nullopt, 250),
            (std::vector<std::string>{
                "[chat-send-phase] phase=store_lock_wait ms=250 run_id=- step=admit_run",
                "[chat-send-phase] phase=store_lock_wait_slow ms=250 threshold_ms=250 run_id=- step=admit_run"}));
  // A run id from a request cannot split the line.
  testing::internal::CaptureStderr();
  runs::log_store_lock_wait("x", std::string_view("r\nphase=forged"), core::real_clock().mono_now(),
                            core::real_clock(), core::process_diag_output());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(RunState, UpdatesKeepWhatIsNotGiven) {
  store::AppStore s;
  runs::RunEventBroadcast live(16);
  auto run = chat_run("r", ChatRunStatus::running, at(100));
  run.error_summary = "earlier";
  run.next_provider_recovery_at = at(500);
  s.chat_runs["r"] = run;

  auto changed = chat::update_run_state(s, live, "r", ChatRunStatus::running, "working", std::string("  nat-1 "), std::nullopt,
                                        std::nullopt, at(200));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->native_session_id_actual, "nat-1");
  EXPECT_FALSE(changed->completed_at);
  EXPECT_EQ(changed->next_provider_recovery_at, at(500));

  changed = chat::update_run_state(s, live, "r", ChatRunStatus::failed_visible, "failed", std::nullopt, std::string("  "),
                                   std::nullopt, at(300));
  EXPECT_EQ(changed->error_summary, "earlier");
  EXPECT_EQ(changed->completed_at, at(300));
  EXPECT_FALSE(changed->next_provider_recovery_at);
  const auto& events = s.chat_run_events["r"];
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events.back().type, "run_state");
  EXPECT_EQ(events.back().payload.get()["status"], "failed_visible");
  EXPECT_EQ(events.back().payload.get()["phase"], "failed");

  EXPECT_FALSE(chat::update_run_state(s, live, "missing", ChatRunStatus::running, "x", {}, {}, {}, at(1)));
  EXPECT_FALSE(runs::record_native_session_actual(s, live, "r", "nat-1", at(400))) << "already bound";
  EXPECT_EQ(s.chat_run_events["r"].size(), 2u);
  auto bound = runs::record_native_session_actual(s, live, "r", "nat-2", at(400));
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->payload.get()["native_session_id_actual"], "nat-2");
}

TEST(SessionSummary, LastMessageByTimeThenId) {
  store::AppStore s;
  records::Session session;
  session.id = "s1";
  s.sessions["s1"] = session;
  EXPECT_FALSE(sessions::refresh_session_summary(s, "s1")) << "no messages: nothing to change";
  EXPECT_EQ(s.sessions["s1"].message_count, 0u);

  auto msg = [](std::string id, records::MessageRole role, std::int64_t secs) {
    records::Message m;
    m.id = std::move(id);
    m.session_id = "s1";
    m.role = role;
    m.content = "text of " + m.id;
    m.created_at = at(secs);
    return m;
  };
  s.messages["s1"] = {msg("b", records::MessageRole::assistant, 50), msg("a", records::MessageRole::user, 50),
                      msg("z", records::MessageRole::user, 10)};
  EXPECT_TRUE(sessions::refresh_session_summary(s, "s1"));
  EXPECT_EQ(s.sessions["s1"].message_count, 3u);
  EXPECT_EQ(s.sessions["s1"].last_message_role, "assistant");
  EXPECT_EQ(s.sessions["s1"].last_message_at, at(50));
  EXPECT_FALSE(sessions::refresh_session_summary(s, "s1"));

  s.messages["s1"].push_back(msg("c", records::MessageRole::user, 60));
  sessions::touch_session_for_message(s, s.messages["s1"].back());
  EXPECT_EQ(s.sessions["s1"].updated_at, at(60));
  EXPECT_EQ(s.sessions["s1"].last_message_role, "user");
}

TEST(SessionMessages, AMessageJoinsItsSessionAndTheAgentCountsIt) {
  store::AppStore s;
  records::Session session;
  session.id = "s1";
  session.updated_at = at(10);
  s.sessions["s1"] = session;
  records::AgentStatus agent;
  agent.id = "kivo";
  s.agents["kivo"] = agent;

  records::Message m;
  m.id = "m1";
  m.session_id = "s1";
  m.role = records::MessageRole::assistant;
  m.created_at = at(20);
  sessions::add_session_message(s, m);
  ASSERT_EQ(s.messages["s1"].size(), 1u);
  EXPECT_EQ(s.sessions["s1"].updated_at, at(20));
  EXPECT_EQ(s.sessions["s1"].message_count, 1u);
  EXPECT_EQ(s.sessions["s1"].last_message_role, "assistant");

  chat::count_agent_messages(s, "kivo", 2);
  EXPECT_EQ(s.agents["kivo"].message_count, 2u);
  s.agents["kivo"].message_count = std::numeric_limits<std::uint64_t>::max() - 1;
  chat::count_agent_messages(s, "kivo", 2);
  EXPECT_EQ(s.agents["kivo"].message_count, std::numeric_limits<std::uint64_t>::max()) << "held, not wrapped";
  chat::count_agent_messages(s, "nobody", 2);
  EXPECT_EQ(s.agents.count("nobody"), 0u) << "a missing agent is not made up";

  sessions::record_message_activity(s, "kivo", "Chat error in session s1", at(30));
  ASSERT_FALSE(s.activities.empty());
  EXPECT_EQ(s.activities.back().activity_type, records::ActivityType::message);
  EXPECT_EQ(s.activities.back().message, "Chat error in session s1");
}

// The session listing is cached by the sessions service, which the chat
// road does not reach: a message committed through the store service empties
// the list slot of every sessions service on that store at once, and a
// commit that leaves every summary as it was keeps it.
TEST(SessionMessages, ACommittedMessageEmptiesTheSessionListSlot) {
  StoreEnv env;
  core::ManualClock clock;
  std::vector<std::shared_ptr<ombrel::sessions::SessionsService>> services;
  for (int i = 0; i < 2; ++i) {
    services.push_back(std::make_shared<ombrel::sessions::SessionsService>(
        env.service, ombrel::test::sessions_config_from_environment(), ombrel::test::service_context_on(clock)));
  }
  const ombrel::sessions::SessionListKey key{std::nullopt, std::nullopt, false};
  auto fill = [&] {
    for (auto& service : services) {
      service->list_cache().store(key, {}, clock.mono_now() + std::chrono::seconds(5),
                                  service->list_cache().generation());
    }
  };
  auto cached = [&](std::size_t i) { return services[i]->list_cache().lookup(key, clock.mono_now()).has_value(); };
  records::Session session;
  session.id = "s1";
  records::Message m;
  m.id = "m1";
  m.session_id = "s1";
  m.role = records::MessageRole::user;
  m.content = "hello";
  m.created_at = at(20);

  run_sync(env.service->commit([&](store::AppStore& s) { s.sessions["s1"] = session; }, store::Durability::deferred));
  fill();
  run_sync(env.service->commit([](store::AppStore& s) { sessions::refresh_session_summary(s, "s1"); },
                               store::Durability::deferred));
  EXPECT_TRUE(cached(0) && cached(1)) << "no summary changed";

  run_sync(env.service->commit([&](store::AppStore& s) { sessions::add_session_message(s, m); },
                               store::Durability::deferred));
  EXPECT_FALSE(cached(0));
  EXPECT_FALSE(cached(1));

  // A service gone is no longer told; the others still are.
  services.erase(services.begin());
  fill();
  m.id = "m2";
  run_sync(env.service->commit([&](store::AppStore& s) { sessions::add_session_message(s, m); },
                               store::Durability::deferred));
  EXPECT_FALSE(cached(0));
}

TEST(RunStream, StalledReaderIsLetGoWithoutBlockingTheProducer) {
  core::ManualClock clock;
  ContextThread producer;
  auto [tx, rx] = runs::make_run_stream(1, clock, ombrel::core::process_diag_output(), std::chrono::seconds(60));
  EXPECT_TRUE(producer.spawn(tx->stream().send(runs::sse_json_event("a", 1))).get());
  auto second = producer.spawn(tx->stream().send(runs::sse_json_event("b", 2)));
  while (clock.sleeper_count() == 0) std::this_thread::yield();
  clock.advance(std::chrono::seconds(59));
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(ombrel::test::get(second));
  EXPECT_TRUE(rx->stalled());
  EXPECT_FALSE(producer.spawn(tx->stream().send(runs::sse_json_event("c", 3))).get()) << "later sends fail at once";
  // What was already buffered still reaches the reader, then the stream ends.
  auto first = run_sync(rx->receive());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->encode(), "event: a\ndata: 1\n\n");
  EXPECT_FALSE(run_sync(rx->receive()));
}

TEST(RunStream, EndsWhenEverySenderIsGone) {
  auto [tx, rx] = runs::make_run_stream(runs::kRunStreamCapacity, core::real_clock(), ombrel::core::process_diag_output());
  auto copy = tx;
  tx.reset();
  EXPECT_FALSE(rx->is_closed());
  copy.reset();
  EXPECT_TRUE(rx->is_closed());
}

TEST(RunStream, ADroppedReplyClosesTheStream) {
  auto [tx, rx] = runs::make_run_stream(1, core::real_clock(), ombrel::core::process_diag_output());
  {
    auto reply = runs::run_stream_reply(rx);
    EXPECT_TRUE(run_sync(tx->stream().send(runs::sse_json_event("a", 1))));
  }
  EXPECT_FALSE(run_sync(tx->stream().send(runs::sse_json_event("b", 2)))) << "no waiting on a reply that is gone";
}

TEST(EmitRunEvent, StoresLogsAndStreamsAsTheSinkAllows) {
  StoreEnv env;
  auto chat = ombrel::test::make_chat_service(env.service);
  const std::string run = unique_id("emit");
  auto published = chat->run_events().subscribe(run);
  auto [tx, rx] = runs::make_run_stream(runs::kRunStreamCapacity, core::real_clock(), ombrel::core::process_diag_output());

  runs::RunEventSink streamed_only{std::nullopt, tx, chat, &chat->clock()};
  run_sync(runs::emit_run_event(streamed_only, "status", json::Value{{"phase", "x"}}));
  runs::RunEventSink stored_only{run, nullptr, chat, &chat->clock()};
  run_sync(runs::emit_run_event(stored_only, "detail", json::Value{{"kind", "k"}}));
  runs::RunEventSink both{run, tx, chat, &chat->clock()};
  run_sync(runs::emit_run_event(both, "status", json::Value{{"status", "running"}}));

  auto a = run_sync(rx->receive());
  auto b = run_sync(rx->receive());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->encode(), "event: status\ndata: {\"phase\":\"x\"}\n\n");
  EXPECT_EQ(b->encode(), "event: status\ndata: {\"status\":\"running\"}\n\n");

  // The emitter is gone before its event runs: the event keeps its own sink.
  auto pending = runs::run_event_emitter(both)("detail", json::Value{{"kind", "late"}});
  run_sync(std::move(pending));
  auto c = run_sync(rx->receive());
  ASSERT_TRUE(c);
  EXPECT_NE(c->encode().find("\"kind\":\"late\""), std::string::npos);

  auto view = run_sync(env.service->store()->read());
  const auto& events = view->chat_run_events.at(run);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, "detail");
  EXPECT_TRUE(events[0].payload->contains("activity_at"));
  auto logged = store::load_run_events(env.store_path, run);
  ASSERT_TRUE(logged);
  ASSERT_EQ(logged->size(), 3u);
  EXPECT_EQ((*logged)[1].event_id, events[1].event_id);
  // What was stored was published on the service's broadcast, and only that.
  for (const auto& stored : events) {
    auto event = published.try_receive();
    ASSERT_TRUE(event && std::holds_alternative<records::ChatRunEvent>(*event));
    EXPECT_EQ(std::get<records::ChatRunEvent>(*event).event_id, stored.event_id);
  }
  EXPECT_FALSE(published.try_receive());
}

TEST(AppendRunEvent, ATerminalEventWaitsForAForcedSave) {
  StoreEnv env;
  ContextThread worker;
  ASSERT_TRUE(env.service->start_persist_worker(worker.executor(), ombrel::core::real_clock()));
  const std::string run = unique_id("terminal");
  auto chat = ombrel::test::make_chat_service(env.service);
  testing::internal::CaptureStderr();
  run_sync(runs::append_run_event(*chat, run, "done", json::Value{{"status", "completed"}}, core::real_clock()));
  EXPECT_TRUE(ombrel::test::file_exists(env.store_path)) << "on disk when the append returns";
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("reason=chat_run_terminal forced=true"), std::string::npos) << err;
  auto logged = store::load_run_events(env.store_path, run);
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->size(), 1u);
}

TEST(AppendRunEvent, TwoProducersLeaveEveryIdInTheLogInOrder) {
  StoreEnv env;
  const std::string run = unique_id("race");
  auto chat = ombrel::test::make_chat_service(env.service);
  ContextThread one, two;
  constexpr int kEach = 150;
  auto produce = [&](ContextThread& t, std::string who) {
    return t.spawn([](std::shared_ptr<chat::ChatService> chat, std::string run,
                      std::string who) -> boost::asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        co_await runs::append_run_event(*chat, run, "detail", json::Value{{"who", who}, {"i", i}}, core::real_clock());
      }
    }(chat, run, std::move(who)));
  };
  testing::internal::CaptureStderr();
  auto f1 = produce(one, "one");
  auto f2 = produce(two, "two");
  ombrel::test::get(f1);
  ombrel::test::get(f2);
  testing::internal::GetCapturedStderr();

  auto logged = store::load_run_events(env.store_path, run);
  ASSERT_TRUE(logged);
  ASSERT_EQ(logged->size(), 2u * kEach);
  for (std::size_t i = 0; i < logged->size(); ++i) EXPECT_EQ((*logged)[i].event_id, i + 1) << i;
}

}  // namespace
