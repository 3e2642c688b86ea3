// The approvers' routes called in process, without layers: who may act and
// for whom, the decision's refusals in the order the route tests them, the
// run event every decision leaves, and the approvals stream on a manual
// clock. A real server on loopback shows that streams leave nothing behind
// and that no worker waits on the registry's lock.

#include "approvals/routes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <mutex>
#include <thread>

#include "approvals/approval_fixture.hpp"
#include "auth/auth_fixture.hpp"
#include "auth/guard/middleware.hpp"
#include "core/runtime/runtime.hpp"
#include "http/routing/router.hpp"
#include "http/server/server.hpp"
#include "json/codec.hpp"
#include "store/store_fixture.hpp"
#include "support/async.hpp"
#include "support/chat_service.hpp"
#include "support/http_client.hpp"
#include "support/wait.hpp"

namespace ombrel::approvals {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kOperatorEmail = "ops@example.com";

records::AuthSession session_of(std::string sub, std::string email) {
  records::AuthSession s;
  s.sub = std::move(sub);
  s.email = std::move(email);
  s.provider = "password";
  return s;
}

records::AuthSession dev_bypass_session() {
  return session_of(std::string(auth::kDevBypassSubject), std::string(auth::kDevBypassEmail));
}

TEST(ApprovalApprovers, AllowListAndDevelopmentBypass) {
  const records::AuthSession ops = session_of("password:ops", std::string(kOperatorEmail));
  struct Case {
    std::string name;
    std::optional<std::string> allowlist;  // the variable's raw value
    bool bypass_active;
    records::AuthSession session;
    std::optional<std::string_view> refusal;  // none: allowed
  } cases[] = {
      {"list in capitals", " OPS@EXAMPLE.COM , other@x", false, ops, std::nullopt},
      {"session address with a leading blank", "ops@example.com", false,
       session_of("password:ops", " ops@example.com"), kApproverRoleRequired},
      {"commas and blanks only", ", , ", false, ops, kApproverAllowlistMissing},
      {"unset", std::nullopt, false, ops, kApproverAllowlistMissing},
      {"not valid UTF-8", "ops@example.com\xff", false, ops, kApproverAllowlistMissing},
      {"not on the list", "other@x", false, ops, kApproverRoleRequired},
      {"bypass session while the bypass runs", std::nullopt, true, dev_bypass_session(), std::nullopt},
      {"bypass address in capitals", std::nullopt, true, session_of("dev-bypass", "DEV-BYPASS@LOCALHOST"),
       std::nullopt},
      {"another session while the bypass runs", std::nullopt, true, ops, kApproverAllowlistMissing},
      {"bypass subject of another address", std::nullopt, true, session_of("dev-bypass", "ops@example.com"),
       kApproverAllowlistMissing},
      {"bypass subject and address on a password-mode server", std::nullopt, false, dev_bypass_session(),
       kApproverAllowlistMissing},
      {"the same with a list that lacks it", "ops@example.com", false, dev_bypass_session(), kApproverRoleRequired},
  };
  for (const auto& c : cases) {
    ApproverPolicy policy{parse_approver_allowlist(c.allowlist), c.bypass_active};
    auto verdict = require_approval_approver(policy, c.session);
    if (!c.refusal) {
      EXPECT_TRUE(verdict.has_value()) << c.name << ": " << verdict.error().message;
      continue;
    }
    ASSERT_FALSE(verdict.has_value()) << c.name;
    EXPECT_EQ(verdict.error().code, core::ErrorCode::forbidden) << c.name;
    EXPECT_EQ(verdict.error().message, *c.refusal) << c.name;
  }
  EXPECT_EQ(parse_approver_allowlist(" a@x ,,\tb@y , "), (std::vector<std::string>{"a@x", "b@y"}));
}

// The registry, a chat service whose store records the run events, and the
// three routes over them, called without layers.
class ApprovalRoutesTest : public ::testing::Test {
 protected:
  ApprovalRoutesTest() {
    routes.registry = registry;
    routes.approvers.allowed_emails = {std::string(kOperatorEmail)};
    routes.auth = test::make_state(test::password_config(dir), ombrel::core::real_clock());
    routes.run_events = chat;
    // The registry's stamps are on the real clock; the events appended on a
    // decision are stamped on the same.
    routes.clock = &ombrel::core::real_clock();
    routes.pool = &ombrel::core::default_blocking_pool();
  }

  static http::Request request(std::string method, std::string target, test::HeaderList headers = {},
                               std::string body = {}) {
    return test::make_request(std::move(method), std::move(target), std::move(headers), std::move(body));
  }

  static http::Request decision(const std::string& id, const std::string& run, const std::string& choice,
                                test::HeaderList headers = {{"content-type", "application/json"},
                                                            {"origin", "http://localhost:8080"}}) {
    const Json body = {{"approval_id", id}, {"profile", "p1"}, {"session_id", "s1"}, {"run_id", run},
                       {"decision", choice}};
    return request("POST", "/api/tovrin/approvals/resolve", std::move(headers), body.dump());
  }

  http::Reply resolve(const http::Request& r, const records::AuthSession* session,
                      std::optional<std::string> broker = std::nullopt) {
    return test::run_sync(resolve_tovrin_approval(routes, session, std::move(broker), r));
  }
  http::Reply list(const std::string& target, const records::AuthSession* session,
                   std::optional<std::string> broker = std::nullopt) {
    return test::run_sync(list_tovrin_approvals(routes, session, std::move(broker), request("GET", target)));
  }

  // The run's stored events of one type.
  std::vector<records::ChatRunEvent> run_events(const std::string& run, std::string_view type) {
    auto view = test::run_sync(store_env.service->store()->read());
    std::vector<records::ChatRunEvent> found;
    if (auto it = view->chat_run_events.find(run); it != view->chat_run_events.end()) {
      for (const auto& event : it->second) {
        if (event.type == type) found.push_back(event);
      }
    }
    return found;
  }

  test::StoreEnv store_env;
  test::TempDir dir;
  std::shared_ptr<Registry> registry = std::make_shared<Registry>(ombrel::core::real_clock());
  std::shared_ptr<chat::ChatService> chat = test::make_chat_service(store_env.service);
  ApprovalRoutes routes;
  const records::AuthSession ops = session_of("password:ops", std::string(kOperatorEmail));
};

TEST_F(ApprovalRoutesTest, ActorTableOverTheThreeRoutes) {
  const records::AuthSession* none = nullptr;
  struct Case {
    std::string name;
    const records::AuthSession* session;
    std::optional<std::string> broker;
    bool admitted;
  } cases[] = {
      {"session", &ops, std::nullopt, true},
      {"broker actor", none, "broker:acct", true},
      {"both", &ops, "broker:acct", false},
      {"neither", none, std::nullopt, false},
  };
  for (const auto& c : cases) {
    http::Reply replies[] = {
        list("/api/tovrin/approvals", c.session, c.broker),
        test::run_sync(stream_tovrin_approval_events(routes, c.session, c.broker,
                                                     request("GET", "/api/tovrin/approvals/events"))),
        resolve(decision("unknown", "r1", "deny"), c.session, c.broker),
    };
    const int admitted_status[] = {200, 200, 404};
    for (std::size_t i = 0; i < std::size(replies); ++i) {
      if (c.admitted) {
        EXPECT_EQ(replies[i].status, admitted_status[i]) << c.name << " route " << i;
      } else {
        EXPECT_EQ(replies[i].status, 401) << c.name << " route " << i;
        EXPECT_EQ(replies[i].buffered_body(), R"({"error":"authenticated actor required"})") << c.name << " " << i;
      }
    }
    if (c.admitted) {
      EXPECT_EQ(replies[1].content_type(), "text/event-stream");
      EXPECT_EQ(replies[1].headers.get("cache-control"), "no-cache");
    }
  }
  // A session that is no approver is refused on the reads as well.
  routes.approvers.allowed_emails.clear();
  auto refused = list("/api/tovrin/approvals", &ops);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.buffered_body(), R"({"error":"approval operator allowlist is not configured"})");
}

TEST_F(ApprovalRoutesTest, BrowserAndBrokerSeeAndDecideOnlyTheirOwnRuns) {
  ASSERT_TRUE(insert_approval(*registry, live("mine", binding("r1", ops.sub))).has_value());
  ASSERT_TRUE(insert_approval(*registry, live("relayed", binding("r2", "broker:acct"))).has_value());
  ASSERT_TRUE(insert_approval(*registry, live("other-profile", binding("r3", ops.sub, "s1", "p2"))).has_value());

  auto ids = [](const http::Reply& reply) {
    std::vector<std::string> out;
    for (const auto& record : Json::parse(reply.buffered_body())) out.push_back(record["approval_id"]);
    return out;
  };
  EXPECT_EQ(ids(list("/api/tovrin/approvals", &ops)), (std::vector<std::string>{"mine", "other-profile"}));
  EXPECT_EQ(ids(list("/api/tovrin/approvals?profile=p1&session_id=s1&other=1&other=2", &ops)),
            (std::vector<std::string>{"mine"}));
  EXPECT_EQ(ids(list("/api/tovrin/approvals?session_id=", &ops)), std::vector<std::string>{});
  EXPECT_EQ(ids(list("/api/tovrin/approvals", nullptr, "broker:acct")), (std::vector<std::string>{"relayed"}));
  auto twice = list("/api/tovrin/approvals?profile=p1&profile=p1", &ops);
  EXPECT_EQ(twice.status, 400);
  EXPECT_TRUE(std::string(twice.buffered_body()).starts_with("Failed to deserialize query string: "));

  auto cross = resolve(decision("relayed", "r2", "approve"), &ops);
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(cross.buffered_body(), R"({"error":"approval request belongs to another authenticated operator"})");
  auto cross_back = resolve(decision("mine", "r1", "approve", {{"content-type", "application/json"}}), nullptr,
                            "broker:acct");
  EXPECT_EQ(cross_back.status, 403);
  EXPECT_EQ(registry->entries.at("mine").record.status, ApprovalStatus::pending);
  EXPECT_EQ(registry->entries.at("relayed").record.status, ApprovalStatus::pending);
}

TEST_F(ApprovalRoutesTest, DecisionRefusalsInTheRouteOrder) {
  ASSERT_TRUE(insert_approval(*registry, live("a1", binding("r1", "someone-else"))).has_value());
  ASSERT_TRUE(insert_approval(*registry, live("a2", binding("r1", ops.sub))).has_value());
  const records::AuthSession stranger = session_of("password:x", "x@example.com");
  const test::HeaderList json_only = {{"content-type", "application/json"}};
  const test::HeaderList same_origin = {{"content-type", "application/json"}, {"origin", "http://localhost:8080"}};
  struct Case {
    std::string name;
    http::Request request;
    const records::AuthSession* session;
    std::optional<std::string> broker;
    int status;
    std::string body_start;
  } cases[] = {
      {"no JSON content type", request("POST", "/api/tovrin/approvals/resolve", {}, "{}"), nullptr, std::nullopt, 415,
       "Expected request with `Content-Type: application/json`"},
      {"not JSON", request("POST", "/x", json_only, "{"), nullptr, std::nullopt, 400,
       "Failed to parse the request body as JSON"},
      {"an extra member",
       request("POST", "/x", json_only,
               R"({"approval_id":"a2","profile":"p1","session_id":"s1","run_id":"r1","decision":"deny","comment":"x"})"),
       nullptr, std::nullopt, 422, "Failed to deserialize the JSON body into the target type"},
      {"another decision word", request("POST", "/x", json_only,
                                        R"({"approval_id":"a2","profile":"p1","session_id":"s1","run_id":"r1","decision":"maybe"})"),
       nullptr, std::nullopt, 422, "Failed to deserialize the JSON body into the target type"},
      {"no actor", decision("a2", "r1", "deny"), nullptr, std::nullopt, 401, R"({"error":"authenticated actor required"})"},
      {"no approver, no Origin either", decision("a2", "r1", "deny", json_only), &stranger, std::nullopt, 403,
       R"({"error":"approval operator role required"})"},
      {"no Origin", decision("a2", "r1", "deny", json_only), &ops, std::nullopt, 403,
       R"({"error":"Approval decision requires same-origin Origin or Referer header"})"},
      {"foreign Origin", decision("a2", "r1", "deny", {{"content-type", "application/json"}, {"origin", "http://evil.test"}}),
       &ops, std::nullopt, 403, R"({"error":"Approval decision origin host is not allowed"})"},
      {"unknown id", decision("nope", "r1", "deny", same_origin), &ops, std::nullopt, 404,
       R"({"error":"approval request not found"})"},
      {"another principal's, wrong run too", decision("a1", "r9", "deny", same_origin), &ops, std::nullopt, 403,
       R"({"error":"approval request belongs to another authenticated operator"})"},
      {"another run id", decision("a2", "r9", "deny", same_origin), &ops, std::nullopt, 409,
       R"({"error":"approval request binding does not match"})"},
      {"no channel left", decision("a2", "r1", "deny", same_origin), &ops, std::nullopt, 410,
       R"({"error":"approval channel is closed"})"},
  };
  for (auto& c : cases) {
    auto reply = resolve(c.request, c.session, c.broker);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_TRUE(std::string(reply.buffered_body()).starts_with(c.body_start)) << c.name << ": " << reply.buffered_body();
  }
  // Only the decision that reached the registry's checks... none of them
  // changed anything, and none was recorded on the run.
  EXPECT_EQ(registry->entries.at("a2").record.status, ApprovalStatus::pending);
  EXPECT_TRUE(run_events("r1", "approval.resolved").empty());
}

TEST_F(ApprovalRoutesTest, DecisionReachesTheChildAndEveryDecisionIsRecorded) {
  SocketPair socket;
  ApprovalEntry pending = live("a1", binding("r1", "broker:acct"));
  pending.channel = socket.service;
  ASSERT_TRUE(insert_approval(*registry, std::move(pending)).has_value());

  // A relayed broker request carries no Origin and needs none.
  auto first = resolve(decision("a1", "r1", "deny", {{"content-type", "application/json"}}), nullptr, "broker:acct");
  ASSERT_EQ(first.status, 200) << first.buffered_body();
  EXPECT_EQ(socket.drain(),
            R"({"approval_id":"a1","choice":"deny","profile":"p1","protocol":"tovrin.approval.v1","run":"r1",)"
            R"("session":"s1","type":"approval.decision","version":1})"
            "\n");
  // The record form: members in declaration order.
  const std::string body(first.buffered_body());
  EXPECT_TRUE(body.starts_with(R"({"approval_id":"a1","protocol":"tovrin.approval.v1","version":1,)")) << body;
  const auto record = Json::parse(body);
  EXPECT_EQ(record["status"], "denied");
  EXPECT_TRUE(record["resolved_at"].is_string());

  // Repeated: the same record, nothing written, one more event.
  auto again = resolve(decision("a1", "r1", "approve", {{"content-type", "application/json"}}), nullptr, "broker:acct");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.buffered_body(), body);
  EXPECT_EQ(socket.drain(), "");
  auto events = run_events("r1", "approval.resolved");
  ASSERT_EQ(events.size(), 2u);
  // The value form: ascending keys, the same values.
  EXPECT_EQ(events[0].payload, record);
  EXPECT_EQ(events[1].payload, record);
  EXPECT_EQ(events[0].payload->begin().key(), "approval_class");

  // Past its deadline: 200 "expired", nothing written, still recorded.
  SocketPair late_socket;
  ApprovalEntry late = entry("late", binding("r2", ops.sub), now_plus(-10s), now_plus(-1s));
  late.channel = late_socket.service;
  ASSERT_TRUE(insert_approval(*registry, std::move(late)).has_value());
  auto expired = resolve(decision("late", "r2", "approve"), &ops);
  ASSERT_EQ(expired.status, 200);
  EXPECT_EQ(Json::parse(expired.buffered_body())["status"], "expired");
  EXPECT_EQ(late_socket.drain(), "");
  EXPECT_EQ(run_events("r2", "approval.resolved").size(), 1u);
}

// Drives one stream on its own thread; each read is a future the test waits
// for or finds still pending once the stream sleeps again.
class ApprovalStreamTest : public ::testing::Test {
 protected:
  std::future<std::optional<http::SseEvent>> read() {
    return worker.spawn([](http::EventStream* s) -> boost::asio::awaitable<std::optional<http::SseEvent>> {
      co_return co_await (*s)();
    }(&stream));
  }
  // Moves the clock one tick at a time, each time waiting until the stream
  // has looked and gone back to sleep; stops early when `pending` is ready.
  void tick(std::future<std::optional<http::SseEvent>>& pending, int ticks = 1) {
    for (int i = 0; i < ticks; ++i) {
      test::wait_or_throw([&] { return clock.sleeper_count() == 1; }, "the stream to sleep");
      clock.advance(kApprovalStreamTick);
      test::wait_or_throw(
          [&] {
            return clock.sleeper_count() == 1 ||
                   pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
          },
          "the stream to look");
      if (pending.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
    }
  }
  static bool ready(std::future<std::optional<http::SseEvent>>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  static std::string data_of(const http::SseEvent& event) {
    for (const auto& [name, value] : event.fields()) {
      if (name == "data") return value;
    }
    return {};
  }

  core::ManualClock clock;
  std::shared_ptr<Registry> registry = std::make_shared<Registry>(ombrel::core::real_clock());
  test::ContextThread worker;
  http::EventStream stream = approval_event_stream(registry, clock, ombrel::core::default_blocking_pool(), "alice",
                                                   std::nullopt, std::nullopt);
};

TEST_F(ApprovalStreamTest, SendsChangesKeepAlivesAndNothingElse) {
  auto first = read();
  auto opened = test::get(first);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->encode(), "event: approvals\ndata: []\n\n");

  // Nothing changes for 15 s: only the keep-alive, exactly then.
  auto next = read();
  tick(next, 14);
  EXPECT_FALSE(ready(next));
  tick(next);
  ASSERT_TRUE(ready(next));
  EXPECT_TRUE(next.get()->is_keep_alive());

  // A new approval shows at the next tick, members in declaration order.
  next = read();
  ASSERT_TRUE(insert_approval(*registry, live("a1", binding("r1", "alice"))).has_value());
  ASSERT_TRUE(insert_approval(*registry, live("b1", binding("r1", "bob"))).has_value());
  tick(next);
  ASSERT_TRUE(ready(next));
  const std::string data = data_of(*next.get());
  auto listed = json::parse_ordered(data);
  ASSERT_TRUE(listed) << data;
  ASSERT_EQ(listed->size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : (*listed)[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"approval_id", "protocol", "version", "profile", "session_id", "run_id",
                                            "child_pid", "label", "description", "choices", "created_at",
                                            "expires_at", "approval_class", "status", "resolved_at"}));

  // One decision, exactly one event; then quiet again.
  std::atomic<int> calls = 0;
  registry->entries.at("a1").channel = counting(calls);
  ASSERT_TRUE(apply_approval_decision(*registry, "alice", "a1", "p1", "s1", "r1", ApprovalDecision::approve));
  next = read();
  tick(next);
  ASSERT_TRUE(ready(next));
  EXPECT_EQ((*json::parse_ordered(data_of(*next.get())))[0]["status"], "approved");
  next = read();
  tick(next, 3);
  EXPECT_FALSE(ready(next));

  // A deadline that passes unseen shows as expired within one tick (the
  // registry's deadlines are on the system clock).
  const core::DateTime deadline = now_plus(1s);
  ASSERT_TRUE(insert_approval(*registry, entry("a2", binding("r1", "alice"), now_plus(-5s), deadline)));
  tick(next);
  ASSERT_TRUE(ready(next));
  EXPECT_EQ((*json::parse_ordered(data_of(*next.get())))[0]["status"], "pending");
  next = read();
  test::wait_or_throw([&] { return now_plus(0s) > deadline; }, "the deadline to pass");
  tick(next);
  ASSERT_TRUE(ready(next));
  auto after = json::parse_ordered(data_of(*next.get()));
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ((*after)[0]["approval_id"], "a2");
  EXPECT_EQ((*after)[0]["status"], "expired");
}

// Registers the routes on a real server whose authentication stand-in signs
// every request in as an approver.
class ApprovalServerTest : public ::testing::Test {
 protected:
  void start(std::size_t threads, http::Router extra = {}) {
    runtime = std::make_unique<core::Runtime>(threads);
    ApprovalRoutes routes;
    routes.registry = registry;
    routes.approvers.allowed_emails = {std::string(kOperatorEmail)};
    routes.auth = test::make_state(test::password_config(dir), ombrel::core::real_clock());
    routes.clock = &clock;
    routes.pool = &ombrel::core::default_blocking_pool();
    http::Router router = std::move(extra);
    register_routes(router, std::move(routes));
    router.route_layer([](http::Request& request, http::Next next) -> boost::asio::awaitable<http::Reply> {
      request.insert_extension(session_of("password:ops", std::string(kOperatorEmail)));
      co_return co_await next(request);
    });
    server = std::make_unique<http::Server>(*runtime, ombrel::core::real_clock(), std::move(router));
    ASSERT_TRUE(server->listen("127.0.0.1", 0));
    server->start();
    runtime->start();
  }
  void TearDown() override {
    if (!server) return;
    server->shutdown();
    server->wait();
    runtime->stop();
    runtime->join();
  }

  test::TempDir dir;
  core::ManualClock clock;
  std::shared_ptr<Registry> registry = std::make_shared<Registry>(ombrel::core::real_clock());
  std::unique_ptr<core::Runtime> runtime;
  std::unique_ptr<http::Server> server;
};

TEST_F(ApprovalServerTest, ClosedStreamsLeaveNoTaskBehind) {
  start(2);
  constexpr std::size_t kStreams = 100;
  std::vector<std::unique_ptr<test::HttpClient>> clients;
  for (std::size_t i = 0; i < kStreams; ++i) {
    clients.push_back(std::make_unique<test::HttpClient>("127.0.0.1", server->port()));
    auto head = clients.back()->open_stream("GET", "/api/tovrin/approvals/events");
    ASSERT_EQ(head.status, 200);
    ASSERT_EQ(clients.back()->read_sse_block(), "event: approvals\ndata: []\n\n");
  }
  test::wait_or_throw([&] { return clock.sleeper_count() == kStreams; }, "every stream to wait for its tick");
  clients.clear();
  EXPECT_TRUE(test::wait_until([&] { return clock.sleeper_count() == 0; }))
      << clock.sleeper_count() << " streams still wait after their clients left";
}

// A decision holds the registry's lock while it reaches the requester (up
// to its write bound); neither it nor a listing waiting for that lock may
// take a worker with it.
TEST_F(ApprovalServerTest, ADecisionHoldingTheLockStopsNoWorker) {
  http::Router extra;
  extra.get("/ping", [](http::Request&) -> boost::asio::awaitable<http::Reply> {
    co_return http::text_reply(200, "pong");
  });
  start(1, std::move(extra));
  std::promise<void> entered;
  std::promise<void> release;
  ApprovalEntry held = live("a1", binding("r1", "password:ops"));
  held.channel = DecisionCallback([&entered, wait = release.get_future().share()](ApprovalDecision) {
    entered.set_value();
    wait.wait();
    return std::expected<void, ApprovalError>{};
  });
  ASSERT_TRUE(insert_approval(*registry, std::move(held)).has_value());

  const auto port = server->port();
  auto decided = std::async(std::launch::async, [port] {
    test::HttpClient c("127.0.0.1", port, std::chrono::seconds(60));
    const Json body = {{"approval_id", "a1"}, {"profile", "p1"}, {"session_id", "s1"}, {"run_id", "r1"},
                       {"decision", "approve"}};
    return c.post("/api/tovrin/approvals/resolve", body.dump(),
                  {{"content-type", "application/json"}, {"origin", "http://localhost:8080"}});
  });
  test::get(entered.get_future());
  auto listing = std::async(std::launch::async, [port] {
    test::HttpClient c("127.0.0.1", port, std::chrono::seconds(60));
    return c.get("/api/tovrin/approvals").body;
  });
  // The one worker still answers while the decision holds the lock.
  test::HttpClient other("127.0.0.1", port);
  EXPECT_EQ(other.get("/ping").body, "pong");
  EXPECT_EQ(other.get("/ping").body, "pong");
  release.set_value();
  auto reply = test::get(decided);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(Json::parse(test::get(listing))[0]["status"], "approved");
}

}  // namespace
}  // namespace ombrel::approvals
