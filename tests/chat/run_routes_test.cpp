// The chat run routes and steering through a real HTTP server on loopback:
// the runs listing, one run's events replayed and followed live, and
// steering into a live run.

#include "chat/routes/run_routes.hpp"
#include "chat/route_errors.hpp"
#include "chat/routes/steer_route.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "core/crypto/crypto.hpp"
#include "core/runtime/runtime.hpp"
#include "http/server/server.hpp"
#include "records/auth/auth_session.hpp"
#include "runs/events/run_events.hpp"
#include "sessions/session_fixture.hpp"
#include "store/app_store.hpp"
#include "support/async.hpp"
#include "support/chat_service.hpp"
#include "support/http_client.hpp"
#include "store/store_writes.hpp"
#include "support/store_service.hpp"

namespace ombrel::chat {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using records::ChatRun;
using records::ChatRunEvent;
using records::ChatRunStatus;

const test::HeaderList kJsonHeaders = {{"content-type", "application/json"}};

core::DateTime run_at(std::int64_t s, std::uint32_t nanos = 0) {
  core::DateTime t = test::at_seconds(s);
  t.nanos = nanos;
  return t;
}

ChatRun make_run(std::string id, std::string session, ChatRunStatus status, core::DateTime started) {
  ChatRun run;
  run.run_id = std::move(id);
  run.ombrel_session_id = std::move(session);
  run.user_message_id = "m1";
  run.agent_id = "kivo";
  run.profile = "default";
  run.status = status;
  run.phase = "running";
  run.started_at = started;
  run.updated_at = started;
  return run;
}

ChatRunEvent make_event(const std::string& run_id, std::uint64_t id, std::string type = "status",
                        Json payload = Json{{"message", "working"}}) {
  return ChatRunEvent{id, run_id, std::move(type), run_at(1'700'000'000), std::move(payload)};
}

struct SseBlock {
  std::string name;
  std::optional<std::string> id;
  std::string data;
  bool keep_alive = false;
};

SseBlock parse_block(const std::string& text) {
  SseBlock block;
  if (text == ":\n\n") {
    block.keep_alive = true;
    return block;
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.starts_with("event: ")) block.name = line.substr(7);
    if (line.starts_with("id: ")) block.id = line.substr(4);
    if (line.starts_with("data: ")) block.data += line.substr(6);
  }
  return block;
}

class ChatRunRoutes : public ::testing::Test, public test::SessionsFixture {
 protected:
  ChatRunRoutes() {
    ChatRunsContext runs{chat, clock.get(), std::chrono::milliseconds(100)};
    register_chat_run_routes(router, runs);
    register_steering_route(router, std::shared_ptr<const runs::LiveRunRegistry>(chat, &chat->live_runs()), ctx,
                            chat->diag());
    // Stands in for the authentication layer: a signed-in operator unless
    // the request says it has no session or names a relaying broker actor.
    router.route_layer([](http::Request& request, http::Next next) -> asio::awaitable<http::Reply> {
      if (auto broker = request.headers.get("x-test-broker")) {
        request.insert_extension(records::BrokerActor{std::string(*broker), nullptr});
      } else if (!request.headers.contains("x-test-anonymous")) {
        records::AuthSession session;
        session.sub = "operator";
        request.insert_extension(std::move(session));
      }
      co_return co_await next(request);
    });
    server = std::make_unique<http::Server>(runtime, ombrel::core::real_clock(), http::Router(router));
    if (!server->listen("127.0.0.1", 0)) throw std::runtime_error("cannot listen");
    server->start();
    runtime.start();
    client = std::make_unique<test::HttpClient>("127.0.0.1", server->port());
  }
  ~ChatRunRoutes() override {
    client.reset();
    server->shutdown();
    server->wait();
    runtime.stop();
    runtime.join();
  }

  // Store changes from the test thread, under the write lock the server's
  // handlers also take.
  template <class F>
  void with_store(F&& f) {
    auto guard = test::run_sync(ctx.store->write(store::StoreWriteKey{}));
    f(*guard);
  }

  std::string unique(const std::string& prefix) { return prefix + "-" + core::uuid_v4().substr(0, 8); }

  // Every block of a stream that ends by itself.
  std::vector<SseBlock> read_all(test::HttpClient& c) {
    std::vector<SseBlock> blocks;
    while (auto block = c.read_sse_block()) {
      auto parsed = parse_block(*block);
      if (!parsed.keep_alive) blocks.push_back(std::move(parsed));
    }
    return blocks;
  }

  // Over the fixture's store handle; the routes only read it.
  std::shared_ptr<ChatService> chat =
      test::make_chat_service(ombrel::test::make_store_service(ctx.store, std::string()));
  http::Router router;
  core::Runtime runtime{2};
  std::unique_ptr<http::Server> server;
  std::unique_ptr<test::HttpClient> client;
};

TEST_F(ChatRunRoutes, ListOrderFilterAndOmittedMembers) {
  EXPECT_EQ(client->get("/api/chat-runs").body, "[]");
  with_store([&](store::AppStore& app) {
    app.chat_runs["older"] = make_run("older", "s1", ChatRunStatus::completed, run_at(1000, 999'999'999));
    app.chat_runs["newer"] = make_run("newer", "s1", ChatRunStatus::running, run_at(1001, 5));
    app.chat_runs["newest"] = make_run("newest", "s2", ChatRunStatus::running, run_at(1001, 6));
    app.chat_runs["newer"].quick_conversations = false;
    app.chat_runs["older"].exit_code = 3;
  });
  auto all = Json::parse(client->get("/api/chat-runs").body);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["run_id"], "newest");
  EXPECT_EQ(all[1]["run_id"], "newer");
  EXPECT_EQ(all[2]["run_id"], "older");
  EXPECT_EQ(all[1]["quick_conversations"], false);
  EXPECT_FALSE(all[0].contains("quick_conversations"));
  EXPECT_FALSE(all[0].contains("exit_code"));
  EXPECT_EQ(all[2]["exit_code"], 3);

  auto s1 = Json::parse(client->get("/api/chat-runs?session_id=s1&other=x").body);
  ASSERT_EQ(s1.size(), 2u);
  EXPECT_EQ(s1[0]["run_id"], "newer");
  EXPECT_EQ(client->get("/api/chat-runs?session_id=").body, "[]");
  EXPECT_EQ(client->get("/api/chat-runs?session_id=S1").body, "[]");

  auto twice = client->get("/api/chat-runs?session_id=s1&session_id=s2");
  EXPECT_EQ(twice.status, 400);
  EXPECT_TRUE(twice.body.starts_with("Failed to deserialize query string: ")) << twice.body;
}

TEST_F(ChatRunRoutes, EventQueryErrorsAndUnknownRun) {
  const std::string run = unique("done");
  with_store([&](store::AppStore& app) { app.chat_runs[run] = make_run(run, "s1", ChatRunStatus::completed, run_at(1)); });
  for (const char* after : {"abc", "-1", "", "18446744073709551616", "+", "1&after=2"}) {
    auto r = client->get("/api/chat-runs/" + run + "/events?after=" + after);
    EXPECT_EQ(r.status, 400) << after;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << after << " " << r.body;
  }
  test::HttpClient c("127.0.0.1", server->port());
  auto head = c.open_stream("GET", "/api/chat-runs/" + run + "/events?after=%2B5");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  EXPECT_EQ(head.header("cache-control"), "no-cache");
  auto blocks = read_all(c);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].id, "5");
  EXPECT_EQ(blocks[1].name, "done");
  EXPECT_EQ(blocks[1].id, "6");

  auto missing = client->get("/api/chat-runs/nope%20run/events");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"Chat run not found: nope run"})");
}

// A reconnecting EventSource names its last event in Last-Event-ID: read as
// `after` when the query has none, refused as a bad `after` is, and ignored
// when the query names `after` itself.
TEST_F(ChatRunRoutes, LastEventIdStandsForAfter) {
  const std::string run = unique("reconnect");
  with_store([&](store::AppStore& app) {
    app.chat_runs[run] = make_run(run, "s1", ChatRunStatus::completed, run_at(1));
    for (std::uint64_t id = 1; id <= 3; ++id) app.chat_run_events[run].push_back(make_event(run, id, "status"));
  });
  struct Case {
    std::string query;
    std::string last_event_id;
    std::vector<std::string> expected;
  } cases[] = {
      {"", "2", {"snapshot:2", "status:3", "done:4"}},
      {"?after=1", "2", {"snapshot:1", "status:2", "status:3", "done:4"}},
      {"", "-1", {}},
      {"", "abc", {}},
  };
  for (const auto& c : cases) {
    test::HttpClient stream("127.0.0.1", server->port());
    auto head = stream.open_stream("GET", "/api/chat-runs/" + run + "/events" + c.query,
                                   {{"last-event-id", c.last_event_id}});
    if (c.expected.empty()) {
      auto plain = client->get("/api/chat-runs/" + run + "/events?after=" + c.last_event_id);
      EXPECT_EQ(head.status, 400) << c.last_event_id;
      EXPECT_EQ(plain.status, 400) << c.last_event_id;
      continue;
    }
    ASSERT_EQ(head.status, 200) << c.query << " " << c.last_event_id;
    std::vector<std::string> got;
    for (const auto& block : read_all(stream)) got.push_back(block.name + ":" + block.id.value_or("-"));
    EXPECT_EQ(got, c.expected) << c.query << " " << c.last_event_id;
  }
}

TEST_F(ChatRunRoutes, ReplayTable) {
  struct Case {
    const char* name;
    ChatRunStatus status;
    std::vector<std::pair<std::uint64_t, std::string>> stored;  // id, type
    std::optional<std::uint64_t> after;
    // What is sent, "type:id" each; "" ids for the synthetic done are checked by value too.
    std::vector<std::string> expected;
  } cases[] = {
      {"completed, no done stored", ChatRunStatus::completed, {{1, "status"}, {2, "complete"}}, std::nullopt,
       {"snapshot:0", "status:1", "complete:2", "done:3"}},
      {"done above after ends the replay", ChatRunStatus::completed, {{1, "status"}, {2, "done"}, {3, "detail"}}, 1,
       {"snapshot:1", "done:2"}},
      {"done at after", ChatRunStatus::failed_visible, {{1, "status"}, {2, "done"}, {3, "detail"}}, 2,
       {"snapshot:2", "detail:3", "done:4"}},
      {"cancelled with nothing after", ChatRunStatus::cancelled_by_user, {{4, "status"}}, 9, {"snapshot:9", "done:10"}},
      {"no stored events", ChatRunStatus::completed, {}, std::nullopt, {"snapshot:0", "done:1"}},
  };
  for (const auto& c : cases) {
    const std::string run = unique("replay");
    with_store([&](store::AppStore& app) {
      app.chat_runs[run] = make_run(run, "s1", c.status, run_at(1));
      for (const auto& [id, type] : c.stored) app.chat_run_events[run].push_back(make_event(run, id, type));
    });
    test::HttpClient stream("127.0.0.1", server->port());
    std::string target = "/api/chat-runs/" + run + "/events";
    if (c.after) target += "?after=" + std::to_string(*c.after);
    stream.open_stream("GET", target);
    std::vector<std::string> got;
    for (const auto& block : read_all(stream)) got.push_back(block.name + ":" + block.id.value_or("-"));
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST_F(ChatRunRoutes, SnapshotSyntheticDoneAndKeepAlive) {
  const std::string run = unique("live");
  with_store([&](store::AppStore& app) {
    app.chat_runs[run] = make_run(run, "s1", ChatRunStatus::recovering_provider, run_at(1));
    app.chat_run_events[run].push_back(make_event(run, 7, "status", Json{{"detail", "upstream said Authorization: Bearer sk-planted-secret-123"}}));
  });
  test::HttpClient stream("127.0.0.1", server->port());
  stream.open_stream("GET", "/api/chat-runs/" + run + "/events?after=7");
  auto snapshot = parse_block(*stream.read_sse_block());
  EXPECT_EQ(snapshot.name, "snapshot");
  EXPECT_EQ(snapshot.id, "7");
  auto snap = Json::parse(snapshot.data);
  EXPECT_EQ(snap["run_id"], run);
  EXPECT_EQ(snap["status"], "recovering_provider");
  // A recovering run gets no synthetic done: the stream waits, and says so.
  EXPECT_EQ(*stream.read_sse_block(), ":\n\n");

  // Live: another run's event and an id not above the cursor are skipped.
  chat->run_events().send("other-run", make_event("other-run", 50));
  chat->run_events().send(run, make_event(run, 7));
  chat->run_events().send(run, make_event(run, 8, "status", Json{{"detail", "upstream said Authorization: Bearer sk-planted-secret-123"}}));
  chat->run_events().send(run, make_event(run, 9, "done", Json::object()));
  chat->run_events().send(run, make_event(run, 10));
  std::vector<SseBlock> rest = read_all(stream);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].id, "8");
  EXPECT_EQ(rest[0].data.find("sk-planted-secret-123"), std::string::npos) << rest[0].data;
  EXPECT_EQ(rest[1].name, "done");
  EXPECT_EQ(rest[1].data, "{}");
}

TEST_F(ChatRunRoutes, EveryEventExactlyOnceWhileAppending) {
  const std::string run = unique("busy");
  with_store([&](store::AppStore& app) { app.chat_runs[run] = make_run(run, "s1", ChatRunStatus::running, run_at(1)); });
  constexpr int kEvents = 300;
  std::thread appender([&] {
    for (int i = 0; i < kEvents; ++i) {
      with_store([&](store::AppStore& app) {
        runs::store_run_event(app, chat->run_events(), run, i + 1 == kEvents ? "done" : "status", Json{{"i", i}},
                              run_at(2));
      });
    }
  });
  std::vector<std::vector<std::uint64_t>> seen;
  for (int k = 0; k < 4; ++k) {
    test::HttpClient stream("127.0.0.1", server->port());
    stream.open_stream("GET", "/api/chat-runs/" + run + "/events");
    std::vector<std::uint64_t> ids;
    for (const auto& block : read_all(stream)) {
      if (block.name != "snapshot") ids.push_back(std::stoull(*block.id));
    }
    seen.push_back(std::move(ids));
  }
  appender.join();
  std::vector<std::uint64_t> stored;
  with_store([&](store::AppStore& app) {
    for (const auto& e : app.chat_run_events[run]) stored.push_back(e.event_id);
  });
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kEvents));
  for (const auto& ids : seen) EXPECT_EQ(ids, stored);
}

TEST(RunEventsStream, LagNoticeThenTheEventsStillHeld) {
  core::Broadcast<ChatRunEvent> channel(4);
  auto stream = run_events_sse_stream("r", {make_event("r", 2, "snapshot")}, channel.subscribe());
  for (std::uint64_t id = 1; id <= 10; ++id) channel.send(make_event(id == 6 ? "other" : "r", id));
  std::vector<std::string> got;
  for (int i = 0; i < 5; ++i) {
    auto event = test::run_sync(stream());
    ASSERT_TRUE(event);
    auto block = parse_block(event->encode());
    got.push_back(block.name + ":" + block.id.value_or("-"));
    if (!block.id) {
      EXPECT_EQ(block.data, R"({"message":"Run event stream lagged; reload to replay durable events","recoverable":true})");
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"snapshot:2", "status:-", "status:7", "status:8", "status:9"}));
  channel.send(make_event("r", 11, "done", Json::object()));
  EXPECT_EQ(parse_block(test::run_sync(stream())->encode()).id, "10");
  EXPECT_EQ(parse_block(test::run_sync(stream())->encode()).name, "done");
  EXPECT_FALSE(test::run_sync(stream()));
}

// Two runs, one reader each, on a backlog of four per run: the reader of
// "a" stops while both runs go on. The reader of "b" gets every event of its
// run and never a notice; "a" is told of its own lag only, then reads the
// newest four of its run.
TEST(RunEventsStream, AStoppedReaderLagsAloneBehindItsOwnRun) {
  store::AppStore app;
  runs::RunEventBroadcast live(4);
  auto a = run_events_sse_stream("a", {make_event("a", 0, "snapshot")}, live.subscribe("a"));
  auto b = run_events_sse_stream("b", {make_event("b", 0, "snapshot")}, live.subscribe("b"));
  auto next = [](http::EventStream& stream) {
    auto block = parse_block(test::run_sync(stream())->encode());
    return block.name + ":" + block.id.value_or("-");
  };
  EXPECT_EQ(next(a), "snapshot:0");
  EXPECT_EQ(next(b), "snapshot:0");
  std::vector<std::string> a_expected = {"status:-"}, b_expected, b_seen;
  for (int i = 0; i < 30; ++i) {
    const bool for_a = i % 5 == 0;
    auto e = runs::store_run_event(app, live, for_a ? "a" : "b", "status", Json::object(), run_at(1));
    const std::string seen = "status:" + std::to_string(e.event_id);
    if (for_a) {
      if (a_expected.size() < 5 && e.event_id > 10) a_expected.push_back(seen);
    } else {
      b_expected.push_back(seen);
      b_seen.push_back(next(b));
    }
  }
  EXPECT_EQ(b_seen, b_expected);
  std::vector<std::string> a_seen;
  for (int i = 0; i < 5; ++i) a_seen.push_back(next(a));
  EXPECT_EQ(a_seen, a_expected);
}

// --- steering ---

class SteerRoute : public ChatRunRoutes {
 protected:
  SteerRoute() {
    with_store([&](store::AppStore& app) {
      app.sessions["s1"] = test::make_session("s1", "Chat", 100);
      app.sessions["s2"] = test::make_session("s2", "Other", 100, "work");
      app.chat_runs["r1"] = make_run("r1", "s1", ChatRunStatus::running, run_at(1'700'000'000));
    });
    chat->live_runs().touch("r1", *clock);
  }

  test::HttpResponse steer(Json body, const test::HeaderList& headers = kJsonHeaders) {
    return client->post("/api/messages/steer", body.dump(), headers);
  }
  std::size_t message_count(const std::string& session) {
    std::size_t n = 0;
    with_store([&](store::AppStore& app) { n = app.messages[session].size(); });
    return n;
  }
};

Json attachment(std::size_t data_bytes = 4) {
  return Json{{"id", "a"}, {"filename", "a.png"}, {"content_type", "image/png"},
              {"data_url", "data:image/png;base64," + std::string(data_bytes, 'A')}};
}

TEST_F(SteerRoute, StoresTheMessageForTheLiveRun) {
  auto r = steer(Json{{"session_id", "s1"}, {"content", "  also check b  "}, {"agent_id", "kivo"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto msg = Json::parse(r.body);
  EXPECT_EQ(msg["role"], "user");
  EXPECT_EQ(msg["session_id"], "s1");
  EXPECT_EQ(msg["content"], "  also check b  ");
  EXPECT_EQ(msg["execution_details"], std::string(kSteeringExecutionDetails));
  EXPECT_TRUE(msg["tool_calls"].is_null());
  EXPECT_FALSE(msg.contains("attachments"));
  EXPECT_EQ(msg["id"].get<std::string>().size(), 36u);
  EXPECT_TRUE(msg["client_message_id"].get<std::string>().starts_with("steer-"));
  with_store([&](store::AppStore& app) {
    const auto& state = app.chat_steering.at(msg["id"].get<std::string>());
    EXPECT_EQ(state.run_id, "r1");
    EXPECT_FALSE(state.consumed);
    EXPECT_FALSE(state.failed_run_id);
    EXPECT_EQ(app.messages["s1"].back().id, msg["id"].get<std::string>());
    EXPECT_EQ(app.sessions["s1"].message_count, 1u);
    ASSERT_FALSE(app.activities.empty());
    EXPECT_EQ(app.activities.back().message, "Steering message in active chat session s1");
    EXPECT_EQ(app.activities.back().activity_type, records::ActivityType::message);
  });
  EXPECT_EQ(*saves, 1);
}

TEST_F(SteerRoute, ARelayedSteerActsForItsBrokerActor) {
  auto r = steer(Json{{"session_id", "s1"}, {"content", "x"}, {"agent_id", "kivo"}},
                 {{"content-type", "application/json"}, {"x-test-broker", "broker:owner:acct"}});
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(SteerRoute, ClientIds) {
  struct Case {
    std::optional<std::string> given;
    std::string stored;  // empty: "steer-" and a new UUID
  } cases[] = {{"abc", "steer-abc"}, {" steer-abc ", "steer-abc"}, {"", ""}, {"   ", ""}, {"steer-", ""},
               {std::nullopt, ""}};
  for (const auto& c : cases) {
    const std::string id = steering_client_id(c.given);
    if (c.stored.empty()) {
      EXPECT_TRUE(id.starts_with("steer-") && id.size() == 42) << id;
    } else {
      EXPECT_EQ(id, c.stored);
    }
  }
}

TEST_F(SteerRoute, DuplicateAnsweredFromTheStoreAfterTheRunEnded) {
  Json body{{"session_id", "s1"}, {"content", "x"}, {"agent_id", "kivo"}, {"client_message_id", "abc"}};
  auto first = steer(body);
  ASSERT_EQ(first.status, 200) << first.body;
  chat->live_runs().release("r1");
  auto again = steer(body);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Json::parse(again.body)["id"], Json::parse(first.body)["id"]);
  EXPECT_EQ(message_count("s1"), 1u);
  EXPECT_EQ(*saves, 1);
  // Without a client id each request is a new message.
  chat->live_runs().touch("r1", *clock);
  steer(Json{{"session_id", "s1"}, {"content", "x"}, {"agent_id", "kivo"}});
  steer(Json{{"session_id", "s1"}, {"content", "x"}, {"agent_id", "kivo"}});
  EXPECT_EQ(message_count("s1"), 3u);
}

TEST_F(SteerRoute, NoLiveRunStoresNothing) {
  const Json body{{"session_id", "s1"}, {"content", "x"}, {"agent_id", "kivo"}};
  struct Case {
    const char* name;
    std::function<void()> setup;
  } cases[] = {
      {"no run", [&] { with_store([](store::AppStore& app) { app.chat_runs.clear(); }); }},
      {"queued run", [&] { with_store([](store::AppStore& app) { app.chat_runs["r1"].status = ChatRunStatus::queued; }); }},
      {"mark 61 s old", [&] { clock->advance(std::chrono::seconds(61)); }},
  };
  for (const auto& c : cases) {
    with_store([](store::AppStore& app) {
      app.chat_runs["r1"] = make_run("r1", "s1", ChatRunStatus::running, run_at(1'700'000'000));
    });
    chat->live_runs().touch("r1", *clock);
    c.setup();
    auto r = steer(body);
    EXPECT_EQ(r.status, 409) << c.name;
    EXPECT_EQ(r.body, R"({"error":"No active chat run is available to accept steering"})") << c.name;
    EXPECT_EQ(message_count("s1"), 0u) << c.name;
    with_store([&](store::AppStore& app) { EXPECT_TRUE(app.chat_steering.empty()) << c.name; });
  }
  EXPECT_EQ(*saves, 0);
}

TEST_F(SteerRoute, TheLaterUpdatedOfTwoLiveRuns) {
  with_store([&](store::AppStore& app) {
    app.chat_runs["r2"] = make_run("r2", "s1", ChatRunStatus::recovering_provider, run_at(1'700'000'000));
    app.chat_runs["r2"].updated_at = run_at(1'700'000'000, 1);
  });
  chat->live_runs().touch("r2", *clock);
  auto r = steer(Json{{"session_id", "s1"}, {"content", "x"}, {"agent_id", "kivo"}});
  ASSERT_EQ(r.status, 200);
  with_store([&](store::AppStore& app) { EXPECT_EQ(app.chat_steering.at(Json::parse(r.body)["id"].get<std::string>()).run_id, "r2"); });
}

TEST_F(SteerRoute, RefusalsInOrder) {
  std::vector<Json> six(6, attachment());
  struct Case {
    Json body;
    test::HeaderList headers;
    int status;
    std::string error;
  } cases[] = {
      {Json{{"session_id", "unknown"}, {"content", "x"}, {"agent_id", "kivo"}, {"attachments", six}}, kJsonHeaders, 413,
       "Ombrel supports up to 5 attachments per chat message; received 6."},
      {Json{{"session_id", "unknown"}, {"content", "x"}, {"agent_id", "kivo"}}, kJsonHeaders, 404, "Session not found: unknown"},
      {Json{{"session_id", "s2"}, {"content", "x"}, {"agent_id", "kivo"}}, kJsonHeaders, 409,
       "Session s2 belongs to agent work, not kivo"},
      {Json{{"session_id", "s1"}, {"content", " \n "}, {"agent_id", "kivo"}}, kJsonHeaders, 400,
       "Steering message cannot be empty"},
      {Json{{"session_id", "s1"}, {"content", " "}, {"agent_id", "kivo"}, {"attachments", Json::array()}}, kJsonHeaders, 400,
       "Steering message cannot be empty"},
      {Json{{"session_id", "s1"}, {"agent_id", "kivo"}}, kJsonHeaders, 400, "Invalid chat message payload: "},
      {Json{{"session_id", "s1"}, {"content", "x"}, {"agent_id", "kivo"}},
       {{"content-type", "application/json"}, {"x-test-anonymous", "1"}}, 401, "authenticated actor required"},
  };
  for (const auto& c : cases) {
    auto r = steer(c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    EXPECT_TRUE(Json::parse(r.body)["error"].get<std::string>().starts_with(c.error)) << r.body;
  }
  EXPECT_EQ(message_count("s1"), 0u);

  // Blank content with one attachment is accepted, its content cleaned.
  auto image = steer(Json{{"session_id", "s1"}, {"content", " "}, {"agent_id", "kivo"}, {"attachments", {attachment()}}});
  ASSERT_EQ(image.status, 200) << image.body;
  EXPECT_EQ(Json::parse(image.body)["content"], "");
  EXPECT_EQ(Json::parse(image.body)["attachments"].size(), 1u);
}

TEST_F(SteerRoute, FailedSaveThenRetry) {
  *fail = true;
  Json body{{"session_id", "s1"}, {"content", "x"}, {"agent_id", "kivo"}, {"client_message_id", "retry"}};
  auto failed = steer(body);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"disk full while saving store.json"})");
  *fail = false;
  auto retry = steer(body);
  ASSERT_EQ(retry.status, 200) << retry.body;
  EXPECT_EQ(Json::parse(retry.body)["client_message_id"], "steer-retry");
  EXPECT_EQ(message_count("s1"), 1u);
}

TEST(RequireActiveRun, ExpectedRun) {
  EXPECT_TRUE(require_active_run(std::nullopt, std::nullopt));
  EXPECT_TRUE(require_active_run(std::string("r1"), std::nullopt));
  EXPECT_TRUE(require_active_run(std::string("r1"), std::string("r1")));
  for (auto active : {std::optional<std::string>(), std::optional<std::string>("r2")}) {
    auto r = require_active_run(active, std::string("r1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(chat::kChatErrors.status(r.error().code), 409);
    EXPECT_EQ(r.error().message, "The requested run is no longer active; refresh its status before steering.");
  }
}

}  // namespace
}  // namespace ombrel::chat
