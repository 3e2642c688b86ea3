#include "tovrin/agent_service/service_client.hpp"

#include "approvals/registry.hpp"
#include "approvals/service_approvals.hpp"
#include "support/async.hpp"
#include "support/wait.hpp"
#include "support/ws_peer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

namespace ombrel::tovrin {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using test::ContextThread;
using test::get;
using test::WsPeer;
using namespace std::chrono_literals;

// A connected client and the peer it talks to.
struct Link {
  WsPeer peer;
  ContextThread ctx;
  core::ManualClock clock;
  TovrinServicePtr service;
  std::optional<core::OneShotReceiver<bool>> ready;

  Link() {
    auto socket = get(ctx.spawn(http::WsClient::connect("127.0.0.1", peer.port(), "/api/ws?token=t")));
    if (!socket) throw std::runtime_error(socket.error().message);
    auto connection = get(ctx.spawn(start_service_client(std::move(*socket), clock)));
    service = std::move(connection.service);
    ready.emplace(std::move(connection.gateway_ready));
    if (!peer.wait_connections(1)) throw std::runtime_error("no connection");
  }
  ~Link() {
    // The handle's tasks live on the context: end them there.
    ctx.call([&] { service.reset(); });
  }

  std::future<ServiceReply> request(std::string method, Json params = Json::object(),
                                    std::chrono::milliseconds limit = 10s) {
    return ctx.spawn(service_request(service, std::move(method), std::move(params), limit));
  }
  // The next frame the client sent, parsed.
  Json next_frame() {
    auto text = peer.next_text();
    if (!text) throw std::runtime_error("no frame from the client");
    return Json::parse(*text);
  }
};

TEST(ServiceClient, RequestFramesAreCompactWithKeysInByteOrder) {
  Link link;
  const std::optional<std::string> work = "work";
  struct Case {
    std::function<asio::awaitable<ServiceReply>()> call;
    std::string frame;  // with id 0 where the id goes
  };
  auto s = link.service;
  std::vector<Case> cases = {
      {[&] { return announce_service_capabilities(s, 30s); },
       R"({"id":0,"jsonrpc":"2.0","method":"client.capabilities","params":{"server_requests":true}})"},
      {[&] { return enable_service_plugin(s, work, 60s); },
       R"({"id":0,"jsonrpc":"2.0","method":"plugins.manage","params":{"action":"toggle","enable":true,"key":"ombrel-service","name":"ombrel-service","profile":"work"}})"},
      {[&] { return enable_service_plugin(s, std::nullopt, 60s); },
       R"({"id":0,"jsonrpc":"2.0","method":"plugins.manage","params":{"action":"toggle","enable":true,"key":"ombrel-service","name":"ombrel-service"}})"},
      {[&] { return create_service_session(s, {"openai", "gpt-5", " ", work}); },
       R"({"id":0,"jsonrpc":"2.0","method":"session.create","params":{"model":"gpt-5","profile":"work","provider":"openai","source":"ombrel"}})"},
      {[&] { return create_service_session(s, {}); },
       R"({"id":0,"jsonrpc":"2.0","method":"session.create","params":{"source":"ombrel"}})"},
      {[&] { return resume_service_session(s, "s1", work); },
       R"({"id":0,"jsonrpc":"2.0","method":"session.resume","params":{"profile":"work","session_id":"s1","source":"ombrel"}})"},
      {[&] { return set_service_model(s, "s1", "m\u00e9", std::nullopt); },
       "{\"id\":0,\"jsonrpc\":\"2.0\",\"method\":\"config.set\",\"params\":{\"confirm_expensive_model\":true,\"key\":\"model\",\"scope\":\"session\",\"session_id\":\"s1\",\"value\":\"m\u00e9\"}}"},
      {[&] { return attach_service_image(s, "s1", "/tmp/a.png", work); },
       R"({"id":0,"jsonrpc":"2.0","method":"image.attach","params":{"path":"/tmp/a.png","profile":"work","session_id":"s1"}})"},
      {[&] { return list_service_tools(s, "s1", work); },
       R"({"id":0,"jsonrpc":"2.0","method":"tools.list","params":{"profile":"work","session_id":"s1"}})"},
      {[&] { return submit_service_prompt(s, "s1", "hi \"there\"\n", std::string("caller asks"), std::nullopt); },
       R"({"id":0,"jsonrpc":"2.0","method":"prompt.submit","params":{"session_id":"s1","surface":"voice-live","text":"hi \"there\"\n","voice_context":"caller asks"}})"},
      {[&] { return submit_service_prompt(s, "s1", "hi", std::string("  "), work); },
       R"({"id":0,"jsonrpc":"2.0","method":"prompt.submit","params":{"profile":"work","session_id":"s1","text":"hi"}})"},
      {[&] { return dispatch_service_command(s, "compress", "", "s1", std::nullopt); },
       R"({"id":0,"jsonrpc":"2.0","method":"command.dispatch","params":{"arg":"","name":"compress","session_id":"s1"}})"},
      {[&] { return interrupt_service_session(s, "s1", work); },
       R"({"id":0,"jsonrpc":"2.0","method":"session.interrupt","params":{"profile":"work","session_id":"s1"}})"},
  };
  std::uint64_t id = 1;
  for (auto& c : cases) {
    auto reply = link.ctx.spawn(c.call());
    auto text = link.peer.next_text();
    ASSERT_TRUE(text);
    std::string expected = c.frame;
    expected.replace(expected.find("\"id\":0"), 6, "\"id\":" + std::to_string(id));
    EXPECT_EQ(*text, expected);
    link.peer.send_text("{\"id\":" + std::to_string(id) + ",\"result\":true}");
    EXPECT_EQ(get(reply), ServiceReply(Json(true)));
    ++id;
  }
}

TEST(ServiceClient, RepliesInTheOtherOrderReachTheirOwnCallers) {
  Link link;
  auto first = link.request("a");
  auto second = link.request("b");
  const Json f1 = link.next_frame();
  const Json f2 = link.next_frame();
  EXPECT_EQ(f2["id"].get<std::uint64_t>(), f1["id"].get<std::uint64_t>() + 1);
  const std::string id_a = f1["method"] == "a" ? f1["id"].dump() : f2["id"].dump();
  const std::string id_b = f1["method"] == "b" ? f1["id"].dump() : f2["id"].dump();
  link.peer.send_text("{\"id\":" + id_b + ",\"result\":\"for b\"}");
  link.peer.send_text("{\"id\":" + id_a + ",\"result\":\"for a\"}");
  EXPECT_EQ(get(first), ServiceReply(Json("for a")));
  EXPECT_EQ(get(second), ServiceReply(Json("for b")));
}

TEST(ServiceClient, ReplyTable) {
  Link link;
  struct Case {
    std::string frame;  // "#" stands for the request's id
    ServiceReply expected;
  };
  const ServiceError generic{"Tovrin service error", -32000};
  std::vector<Case> cases = {
      {R"({"id":#,"error":{"code":-32601,"message":"Method not found"}})", std::unexpected(ServiceError{"Method not found", -32601})},
      {R"({"id":#,"error":{"code":4004,"message":"x"},"result":1})", std::unexpected(ServiceError{"x", 4004})},
      {R"({"id":#,"error":null,"result":1})", std::unexpected(generic)},
      {R"({"id":#,"error":{"code":1.5,"message":3}})", std::unexpected(generic)},
      {R"({"id":#,"error":{"code":9223372036854775808,"message":"big"}})", std::unexpected(ServiceError{"big", -32000})},
      {R"({"id":#,"error":{"code":-9223372036854775808}})", std::unexpected(ServiceError{"Tovrin service error", INT64_MIN})},
      {R"({"id":#,"error":"text"})", std::unexpected(generic)},
      {R"({"id":#})", Json(nullptr)},
      {R"({"jsonrpc":"2.0","id":#,"result":{"b":[1,2],"a":null}})", Json::parse(R"({"a":null,"b":[1,2]})")},
      {R"({"id":#,"method":null,"result":"method null is absent"})", Json("method null is absent")},
  };
  for (auto& c : cases) {
    auto reply = link.request("m");
    const std::string id = link.next_frame()["id"].dump();
    std::string frame = c.frame;
    frame.replace(frame.find('#'), 1, id);
    link.peer.send_text(frame);
    EXPECT_EQ(get(reply), c.expected) << frame;
  }
  EXPECT_EQ(format_service_error({"Method not found", -32601}), "Method not found (code -32601)");

  // Frames that are not a reply to a waiting request leave it waiting.
  auto reply = link.request("m");
  const std::string id = link.next_frame()["id"].dump();
  for (std::string ignored : {"{\"id\":\"" + id + "\",\"result\":1}", std::string("{\"id\":-1,\"result\":1}"),
                              "{\"id\":" + id + ".0,\"result\":1}", std::string("{\"id\":999999,\"result\":1}"),
                              std::string("not json"), std::string("[1,2]"), std::string("{\"result\":1}")}) {
    link.peer.send_text(ignored);
  }
  link.peer.send_binary("{\"id\":" + id + ",\"result\":\"binary\"}");
  link.peer.send_text("{\"id\":" + id + ",\"result\":\"the real one\"}");
  EXPECT_EQ(get(reply), ServiceReply(Json("the real one")));
}

TEST(ServiceClient, DeadlinePassesAndALateReplyIsIgnored) {
  Link link;
  auto reply = link.request("session.interrupt", Json::object(), 1s);
  const std::string id = link.next_frame()["id"].dump();
  test::wait_or_throw([&] { return link.clock.sleeper_count() > 0; }, "the request's deadline wait");
  link.clock.advance(999ms);
  EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout) << "not before its limit";
  link.clock.advance(1ms);
  EXPECT_EQ(get(reply), ServiceReply(std::unexpected(ServiceError{"Tovrin service did not answer session.interrupt in 1s", -32001})));
  link.peer.send_text("{\"id\":" + id + ",\"result\":1}");
  // The connection still works and nothing is left waiting.
  auto next = link.request("m");
  const std::string next_id = link.next_frame()["id"].dump();
  link.peer.send_text("{\"id\":" + next_id + ",\"result\":2}");
  EXPECT_EQ(get(next), ServiceReply(Json(2)));
  EXPECT_TRUE(link.ctx.call([&] { return link.service->client.pending->slots.empty(); }));
}

TEST(ServiceClient, ACancelledCallerRemovesItsEntryAtOnce) {
  Link link;
  auto service = link.service;
  auto outcome = link.ctx.spawn([](TovrinServicePtr s) -> asio::awaitable<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    co_await (service_request(s, "slow", Json::object(), 60s) || timer.async_wait(asio::use_awaitable));
    std::lock_guard lock(s->client.pending->mutex);
    co_return s->client.pending->slots.size();
  }(service));
  EXPECT_EQ(get(outcome), 0u);
}

TEST(ServiceClient, NotificationTable) {
  Link link;
  auto events = std::make_shared<std::optional<core::BroadcastReceiver<ServiceEvent>>>();
  link.ctx.call([&] { events->emplace(subscribe_service_events(*link.service, "s1")); });
  const std::vector<std::string> frames = {
      // No session: for no turn, but it fires the ready signal.
      R"({"jsonrpc":"2.0","method":"event","id":null,"params":{"type":"gateway.ready"}})",
      R"({"method":"event","params":{"type":"gateway.ready","session_id":"s1","payload":{"n":2}}})",
      R"({"method":"event","params":[1,2]})",
      R"({"method":"event"})",
      R"({"method":"event","params":{"type":7,"session_id":5,"payload":null}})",
      R"({"method":"event","params":{"type":7,"session_id":"s1","payload":null}})",
      R"({"method":"event","params":{"session_id":"s1"}})",
      R"({"method":"event","params":{"type":"message.delta","session_id":"s2","payload":{"text":"not s1's"}}})",
      R"({"method":"event","params":{"type":"message.delta","session_id":"s1","payload":{"text":"hi"}}})",
      R"({"method":"other","params":{"type":"message.delta","session_id":"s1"}})",
      R"({"method":"Event","params":{"type":"message.delta","session_id":"s1"}})",
      R"({"params":{"type":"no method","session_id":"s1"}})",
      "not json",
      R"("a string")",
      R"({"method":"event","params":{"type":"end","session_id":"s1"}})",
  };
  for (const auto& f : frames) link.peer.send_text(f);

  struct Seen {
    std::string type;
    std::optional<std::string> session;
    Json payload;
  };
  std::vector<Seen> seen;
  while (seen.empty() || seen.back().type != "end") {
    auto next = get(link.ctx.spawn([](auto events) -> asio::awaitable<core::BroadcastEvent<ServiceEvent>> {
      co_return co_await (**events).receive();
    }(events)));
    ASSERT_TRUE(std::holds_alternative<ServiceEvent>(next));
    auto& e = std::get<ServiceEvent>(next);
    seen.push_back({e.type, e.session_id, e.payload});
  }
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].type, "gateway.ready");
  EXPECT_EQ(seen[0].payload, Json::parse(R"({"n":2})"));  // a second ready is still offered
  for (int i : {1, 2}) {
    EXPECT_EQ(seen[i].type, "");
    EXPECT_TRUE(seen[i].payload.is_null());
  }
  EXPECT_EQ(seen[3].type, "message.delta");
  EXPECT_EQ(seen[3].payload, Json::parse(R"({"text":"hi"})"));
  for (const auto& e : seen) EXPECT_EQ(e.session, "s1");

  // The ready signal fired once.
  auto fired = get(link.ctx.spawn(link.ready->receive()));
  EXPECT_EQ(fired, true);
  link.ctx.call([&] { events->reset(); });
}

// Twenty turns' sessions on one connection, the first flooding past its
// backlog: every other session gets exactly its own events in order and no
// lag; the flooder is told what it lost; once all have gone, no session
// keeps a channel.
TEST(ServiceClient, EachSessionGetsItsOwnEventsAndLagsAlone) {
  Link link;
  constexpr int kSessions = 20;
  constexpr int kEach = 50;
  auto events = std::make_shared<std::vector<core::BroadcastReceiver<ServiceEvent>>>();
  link.ctx.call([&] {
    for (int s = 0; s < kSessions; ++s) events->push_back(subscribe_service_events(*link.service, "s" + std::to_string(s)));
  });
  auto marker = link.request("marker");
  const std::string id = link.next_frame()["id"].dump();
  auto event_frame = [](int session, int n) {
    return R"({"method":"event","params":{"type":"t","session_id":"s)" + std::to_string(session) +
           R"(","payload":)" + std::to_string(n) + "}}";
  };
  const int flood = static_cast<int>(kServiceEventBacklog) + 10;
  for (int n = 0; n < flood; ++n) {
    link.peer.send_text(event_frame(0, n));
    if (n < kEach) {
      for (int s = 1; s < kSessions; ++s) link.peer.send_text(event_frame(s, n));
    }
  }
  link.peer.send_text("{\"id\":" + id + ",\"result\":null}");
  ASSERT_TRUE(get(marker));  // every event before the reply has been offered
  link.ctx.call([&] {
    auto& flooded = (*events)[0];
    auto lag = flooded.try_receive();
    ASSERT_TRUE(lag && std::holds_alternative<core::Lagged>(*lag));
    EXPECT_EQ(std::get<core::Lagged>(*lag).missed, 10u);
    auto oldest = flooded.try_receive();
    ASSERT_TRUE(oldest && std::holds_alternative<ServiceEvent>(*oldest));
    EXPECT_EQ(std::get<ServiceEvent>(*oldest).payload, Json(10));
    for (int s = 1; s < kSessions; ++s) {
      SCOPED_TRACE(s);
      std::vector<int> got;
      while (auto e = (*events)[s].try_receive()) {
        ASSERT_TRUE(std::holds_alternative<ServiceEvent>(*e)) << "only events, never a lag";
        const auto& event = std::get<ServiceEvent>(*e);
        EXPECT_EQ(event.session_id, "s" + std::to_string(s));
        got.push_back(event.payload->get<int>());
      }
      std::vector<int> expected(kEach);
      for (int n = 0; n < kEach; ++n) expected[n] = n;
      EXPECT_EQ(got, expected);
    }
    EXPECT_EQ(link.service->client.events->channel_count(), static_cast<std::size_t>(kSessions));
    events->clear();
    EXPECT_EQ(link.service->client.events->channel_count(), 0u);
  });
}

TEST(ServiceClient, TheBroadcastClosesWithTheConnection) {
  Link link;
  std::optional<core::BroadcastReceiver<ServiceEvent>> events;
  link.ctx.call([&] { events.emplace(subscribe_service_events(*link.service, "s")); });
  link.peer.send_text(R"({"method":"event","params":{"type":"last","session_id":"s"}})");
  link.peer.drop();
  auto got = get(link.ctx.spawn([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    for (;;) {
      auto e = co_await events->receive();
      if (std::holds_alternative<core::Closed>(e)) break;
      if (auto* event = std::get_if<ServiceEvent>(&e)) seen.push_back(event->type);
    }
    co_return seen;
  }()));
  EXPECT_EQ(got, std::vector<std::string>{"last"});
  link.ctx.call([&] { events.reset(); });
}

TEST(ServiceClient, RequestsFromTheServiceGoToTheirSessionRoute) {
  Link link;
  auto queue = make_service_request_queue();
  auto blank = make_service_request_queue();
  std::optional<SessionRoute> route;
  link.ctx.call([&] { route.emplace(link.service, "s1", queue); });

  link.peer.send_text(R"({"id":"a1","jsonrpc":"2.0","method":"approval","params":{"command":"ls","session_id":"s1"}})");
  link.peer.send_text(R"({"id":7,"method":"approval","params":{"session_id":"nobody"}})");
  link.peer.send_text(R"({"id":{"k":1},"method":"question"})");
  EXPECT_EQ(link.peer.next_text(),
            R"({"error":{"code":4004,"message":"No Ombrel client is answering this session's questions."},"id":7,"jsonrpc":"2.0"})");
  EXPECT_EQ(link.peer.next_text(),
            R"({"error":{"code":4004,"message":"No Ombrel client is answering this session's questions."},"id":{"k":1},"jsonrpc":"2.0"})");
  auto got = queue->try_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->method, "approval");
  EXPECT_EQ(got->id, Json("a1"));
  EXPECT_EQ(got->params, Json::parse(R"({"command":"ls","session_id":"s1"})"));

  // A request without a session is routed by the empty text.
  link.ctx.call([&] { register_session_route(*link.service, "", blank); });
  link.peer.send_text(R"({"id":8,"method":"question","params":{}})");
  link.peer.send_text(R"({"method":"event","params":{"type":"sync"}})");
  ASSERT_TRUE(test::wait_until([&] { return blank->size() == 1; }));

  // Answers go back with the service's id as received.
  EXPECT_TRUE(send_jsonrpc_error(*link.service->client.outgoing, got->id, "Ombrel cannot answer this question here."));
  EXPECT_EQ(link.peer.next_text(),
            R"({"error":{"code":4004,"message":"Ombrel cannot answer this question here."},"id":"a1","jsonrpc":"2.0"})");

  // Dropping the route closes its queue; the session's requests are then refused.
  link.ctx.call([&] { route.reset(); });
  EXPECT_TRUE(queue->is_closed());
  link.peer.send_text(R"({"id":9,"method":"approval","params":{"session_id":"s1"}})");
  EXPECT_EQ(link.peer.next_text(),
            R"({"error":{"code":4004,"message":"No Ombrel client is answering this session's questions."},"id":9,"jsonrpc":"2.0"})");
}

TEST(ServiceClient, ApprovalResponderAnswersOnceOnALiveConnection) {
  Link link;
  approvals::Registry reg{ombrel::core::real_clock()};
  approvals::ApprovalBinding binding{"work", "svc-s", "run-1", "alice", 0};
  ASSERT_TRUE(approvals::register_service_approval(reg, "ap-1", binding, "Run", "ls", approvals::kServiceApprovalClass,
                                                   approvals::service_approval_responder(link.service, Json("req-1"))));
  ASSERT_TRUE(approvals::register_service_approval(reg, "ap-2", binding, "Run", "rm", approvals::kServiceApprovalClass,
                                                   approvals::service_approval_responder(link.service, Json(42))));
  // Another operator may not decide.
  auto foreign = approvals::apply_approval_decision(reg, "mallory", "ap-1", "work", "svc-s", "run-1",
                                                    approvals::ApprovalDecision::approve);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind, approvals::ApprovalErrorKind::operator_mismatch);

  auto approved = approvals::apply_approval_decision(reg, "alice", "ap-1", "work", "svc-s", "run-1",
                                                     approvals::ApprovalDecision::approve);
  ASSERT_TRUE(approved) << approved.error().text();
  EXPECT_EQ(approved->status, approvals::ApprovalStatus::approved);
  EXPECT_EQ(link.peer.next_text(), R"({"id":"req-1","jsonrpc":"2.0","result":{"choice":"once"}})");
  auto denied = approvals::apply_approval_decision(reg, "alice", "ap-2", "work", "svc-s", "run-1",
                                                   approvals::ApprovalDecision::deny);
  ASSERT_TRUE(denied);
  EXPECT_EQ(link.peer.next_text(), R"({"id":42,"jsonrpc":"2.0","result":{"choice":"deny"}})");

  // Once the connection is gone the decision fails and the approval stays pending.
  ASSERT_TRUE(approvals::register_service_approval(reg, "ap-3", binding, "Run", "x", approvals::kServiceApprovalClass,
                                                   approvals::service_approval_responder(link.service, Json("req-3"))));
  link.peer.drop();
  ASSERT_TRUE(test::wait_until([&] { return !link.service->is_alive(); }));
  auto late = approvals::apply_approval_decision(reg, "alice", "ap-3", "work", "svc-s", "run-1",
                                                 approvals::ApprovalDecision::approve);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, approvals::ApprovalErrorKind::channel_closed);
  auto listed = approvals::list_approvals(reg, "alice");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[2].status, approvals::ApprovalStatus::pending);
}

TEST(ServiceClient, AnAnswerToAClosedWriterIsNotReportedAsDelivered) {
  Link link;
  link.ctx.call([&] { link.service->client.outgoing->close(); });
  EXPECT_EQ(approvals::answer_service_approval(*link.service, Json(1), approvals::ApprovalDecision::approve),
            std::unexpected(approvals::ApprovalError{approvals::ApprovalErrorKind::channel_closed}));
}

TEST(ServiceClient, ClosingWithRequestsWaitingFailsThemAllAndTheNextSendsNothing) {
  Link link;
  std::vector<std::future<ServiceReply>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(link.request("m" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) link.next_frame();
  link.peer.send_close(1001);
  const ServiceReply closed = std::unexpected(ServiceError{"Tovrin service connection closed", -32000});
  for (auto& w : waiting) EXPECT_EQ(get(w), closed);
  EXPECT_FALSE(link.service->is_alive());
  EXPECT_EQ(get(link.request("after")),
            ServiceReply(std::unexpected(ServiceError{"Tovrin service is not running", -32000})));
  EXPECT_FALSE(link.peer.try_next_text());
  // The ready signal closes unfired.
  EXPECT_EQ(get(link.ctx.spawn(link.ready->receive())), std::nullopt);
}

TEST(ServiceClient, DroppingTheLastHandleEndsTheConnection) {
  Link link;
  link.ctx.call([&] { link.service.reset(); });
  EXPECT_TRUE(link.peer.wait_disconnected());
}

TEST(ServiceClient, ProfileArguments) {
  EXPECT_EQ(service_profile_arg("kivo"), std::nullopt);
  EXPECT_EQ(service_profile_arg("default"), std::nullopt);
  EXPECT_EQ(service_profile_arg("work"), "work");
  const Json params = Json::parse(R"({"session_id":"s1","profile":"old"})");
  EXPECT_EQ(with_profile_param(params, "p"), Json::parse(R"({"profile":"p","session_id":"s1"})"));
  EXPECT_EQ(with_profile_param(params, std::nullopt), params);
  EXPECT_EQ(with_profile_param(Json::array({1}), "p"), Json::array({1}));
}

}  // namespace
}  // namespace ombrel::tovrin
