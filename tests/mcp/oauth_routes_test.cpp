// The authorize, callback, status and cancel routes driven in-process over a
// flow table on a manual clock and a scripted gateway client: lookups in
// their order, the redirects and their headers, what reaches the gateway
// and what stays in the table.

#include "mcp/oauth/oauth_lookups.hpp"
#include "core/runtime/blocking.hpp"
#include "mcp/oauth/oauth_routes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include "records/auth/auth_session.hpp"
#include "oauth_gateway_fake.hpp"
#include "support/async.hpp"
#include "support/wait.hpp"

namespace ombrel::mcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string body_of(const http::Reply& reply) { return std::get<std::string>(reply.body); }

class McpOauthRoutes : public ::testing::Test {
 protected:
  McpOauthRoutes() {
    engine_->flows = table_;
    engine_->http = gateway_;
    engine_->directory.rpc_token = [](std::string_view, bool) -> std::optional<std::string> { return std::nullopt; };
    engine_->public_url = "https://ombrel.example";
    engine_->clock = &clock_;
    engine_->sweep.clock = &clock_;
    engine_->pool = &core::default_blocking_pool();
    engine_->sweep.pool = &core::default_blocking_pool();
  }

  // A flow the start would have left: registered now, the gateway's answer
  // attached unless `attach` is false.
  std::string add_flow(std::string owner, McpOauthCallbackMode mode, std::string state = "st-1",
                       std::string remote = "gw-1", bool attach = true, McpOauthFlowScope scope = {}) {
    if (scope.gateway_id.empty()) scope = scope_;
    auto id = register_mcp_oauth_flow(*table_, owner, scope, mode, clock_.mono_now());
    EXPECT_TRUE(id);
    if (attach) {
      std::optional<std::string> s;
      if (mode == McpOauthCallbackMode::relay) s = state;
      EXPECT_TRUE(attach_mcp_oauth_remote_flow(*table_, *id, owner, scope, remote,
                                               "https://idp.example/authorize?state=" + state, s));
    }
    return *id;
  }

  http::Reply call(asio::awaitable<http::Reply> (*handler)(std::shared_ptr<const McpOauthEngine>, http::Request&),
                   std::string method, std::string target, std::string owner = "op-1", std::string body = "",
                   const audit::SecurityAuditContext* audit = nullptr) {
    http::Request request(std::move(method), std::move(target));
    records::AuthSession session;
    session.sub = std::move(owner);
    request.insert_extension(std::move(session));
    if (audit != nullptr) request.insert_extension(*audit);
    if (!body.empty()) {
      request.headers.set("content-type", "application/json");
      request.body = std::move(body);
    }
    return test::run_sync(handler(engine_, request));
  }

  std::string flow_query(const std::string& id, std::string gateway = "edge") const {
    return "gateway_id=" + gateway + "&profile_name=work&server_name=srv&flow_id=" + id;
  }

  bool consumed(const std::string& id) {
    return table_->locked([&](McpOauthFlowMap& flows) { return flows.at(id).callback_consumed; });
  }

  core::ManualClock clock_;
  std::shared_ptr<McpOauthFlowTable> table_ = std::make_shared<McpOauthFlowTable>();
  std::shared_ptr<test::ScriptedOauthGateway> gateway_ = std::make_shared<test::ScriptedOauthGateway>();
  std::shared_ptr<McpOauthEngine> engine_ = std::make_shared<McpOauthEngine>();
  McpOauthFlowScope scope_{"edge", "work", "srv", "http://127.0.0.1:9119"};
};

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(McpOauthRoutes, AuthorizeLooksUpInItsOrder) {
  const std::string mine = add_flow("op-1", McpOauthCallbackMode::relay);
  const std::string theirs = add_flow("op-2", McpOauthCallbackMode::relay, "st-2", "gw-2");
  const std::string bare = add_flow("op-1", McpOauthCallbackMode::backend, "", "", false);
  struct Case {
    std::string query;
    std::uint16_t status;
  };
  const std::vector<Case> cases = {
      {"flow_id=" + upper(mine), 404},
      {"flow_id={" + mine + "}", 404},
      {"flow_id=not-a-uuid", 400},
      {"flow_id=" + theirs, 404},
      {"flow_id=" + bare, 404},
      {"flow_id=" + mine + "&x=1", 400},
      {"", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(call(&authorize_mcp_oauth, "GET", "/api/mcp/oauth/authorize?" + c.query).status, c.status);
  }

  auto ok = call(&authorize_mcp_oauth, "GET", "/api/mcp/oauth/authorize?flow_id=" + mine);
  EXPECT_EQ(ok.status, 307);
  EXPECT_EQ(ok.headers.get("location"), std::optional<std::string_view>("https://idp.example/authorize?state=st-1"));
  EXPECT_EQ(ok.headers.get("cache-control"), std::optional<std::string_view>("no-store, max-age=0"));
  EXPECT_EQ(ok.headers.get("referrer-policy"), std::optional<std::string_view>("no-referrer"));

  // Expiry before ownership; a taken callback is 409.
  ASSERT_TRUE(take_mcp_oauth_relay_flow(*table_, "op-1", "st-1", clock_.mono_now()));
  EXPECT_EQ(call(&authorize_mcp_oauth, "GET", "/api/mcp/oauth/authorize?flow_id=" + mine).status, 409);
  clock_.advance(kMcpOauthFlowLife);
  EXPECT_EQ(call(&authorize_mcp_oauth, "GET", "/api/mcp/oauth/authorize?flow_id=" + theirs).status, 410);
  EXPECT_TRUE(gateway_->sent_to("/api/mcp/oauth/relay").empty());
}

TEST_F(McpOauthRoutes, CallbackFaultsEndOnTheFailedPageWithTheFlowUntouched) {
  const std::string relay = add_flow("op-1", McpOauthCallbackMode::relay, "st-1");
  add_flow("op-1", McpOauthCallbackMode::relay, "twin", "gw-2");
  add_flow("op-1", McpOauthCallbackMode::relay, "twin", "gw-3", true,
           McpOauthFlowScope{"edge", "home", "srv", "http://127.0.0.1:9119"});
  add_flow("op-1", McpOauthCallbackMode::backend, "back", "gw-4");
  const std::vector<std::string> targets = {
      "/api/mcp/oauth/callback",
      "/api/mcp/oauth/callback?code=c&state=st-1&" + std::string(8192 - 20, 'x'),
      "/api/mcp/oauth/callback?code=c&state=st-1&error=access_denied",
      "/api/mcp/oauth/callback?code=c&code=d&state=st-1",
      "/api/mcp/oauth/callback?code=&state=st-1",
      "/api/mcp/oauth/callback?code=c%01&state=st-1",
      "/api/mcp/oauth/callback?code=c&state=twin",
      "/api/mcp/oauth/callback?code=c&state=back",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target.substr(0, 80));
    auto reply = call(&complete_mcp_oauth_callback, "GET", target);
    EXPECT_EQ(reply.status, 303);
    EXPECT_EQ(reply.headers.get("location"), std::optional<std::string_view>("/#/mcp/oauth/callback?status=failed"));
    EXPECT_EQ(reply.headers.get("referrer-policy"), std::optional<std::string_view>("no-referrer"));
  }
  EXPECT_FALSE(consumed(relay));
  table_->locked([&](McpOauthFlowMap& flows) {
    for (const auto& [id, flow] : flows) EXPECT_FALSE(flow.callback_consumed) << flow.oauth_state.value_or("");
  });
  EXPECT_TRUE(gateway_->sent_to("/api/mcp/oauth/relay").empty());
}

TEST_F(McpOauthRoutes, CallbackRelaysOnceAndShowsTheGatewaysOutcome) {
  struct Case {
    McpOauthSendResult relay;
    std::string page;
  };
  const std::vector<Case> cases = {
      {McpOauthHttpReply{200, R"({"status":"pending"})"}, "pending"},
      {McpOauthHttpReply{200, R"({"status":"succeeded"})"}, "succeeded"},
      {McpOauthHttpReply{200, R"(["succeeded"])"}, "succeeded"},
      {McpOauthHttpReply{200, R"({"status":"cancelled"})"}, "failed"},
      {McpOauthHttpReply{200, R"({"status":"succeeded","x":1})"}, "failed"},
      {McpOauthHttpReply{500, R"({"status":"succeeded"})"}, "failed"},
      {std::unexpected(McpOauthGatewayError::oversized), "failed"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    gateway_ = std::make_shared<test::ScriptedOauthGateway>();
    engine_->http = gateway_;
    gateway_->replies["/api/mcp/oauth/relay"] = cases[i].relay;
    const std::string state = "st-" + std::to_string(i);
    const std::string id = add_flow("op-1", McpOauthCallbackMode::relay, state, "gw-" + std::to_string(i));
    audit::SecurityAuditContext audit;
    const std::string target = "/api/mcp/oauth/callback?code=a%2Bb&state=" + state;
    auto reply = call(&complete_mcp_oauth_callback, "GET", target, "op-1", "", &audit);
    EXPECT_EQ(reply.headers.get("location"),
              std::optional<std::string_view>("/#/mcp/oauth/callback?status=" + cases[i].page));
    EXPECT_TRUE(consumed(id));
    auto stored = audit.audit_override();
    ASSERT_TRUE(stored);
    EXPECT_EQ(std::get<audit::McpOauthMetadata>(*stored->after).status, cases[i].page);
    // A second callback for the same state finds the flow taken.
    EXPECT_EQ(call(&complete_mcp_oauth_callback, "GET", target).headers.get("location"),
              std::optional<std::string_view>("/#/mcp/oauth/callback?status=failed"));
    const auto relays = gateway_->sent_to("/api/mcp/oauth/relay");
    ASSERT_EQ(relays.size(), 1u);
    EXPECT_EQ(relays[0].json_body->get().dump(), R"({"code":"a+b","flow_id":"gw-)" + std::to_string(i) +
                                               R"(","profile":"work","server":"srv","state":")" + state + R"("})");
  }
}

// A gateway whose relay answers "succeeded" only once the test lets it:
// the relay that got through stays in flight while the other callback runs.
class HeldRelayGateway final : public McpOauthHttpClient {
 public:
  asio::awaitable<McpOauthSendResult> send(McpOauthHttpRequest request,
                                           std::optional<http::FetchCancel>) const override {
    if (request.path != "/api/mcp/oauth/relay") co_return McpOauthHttpReply{200, "{}"};
    ++relays_;
    // Blocks only this callback's own thread; the deadline keeps a fault
    // from hanging the suite.
    (void)released_.wait_for(test::kWaitDeadline);
    co_return McpOauthHttpReply{200, R"({"status":"succeeded"})"};
  }
  void release() {
    if (!released_once_.exchange(true)) release_.set_value();
  }
  int relays() const { return relays_.load(); }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> released_once_{false};
  mutable std::atomic<int> relays_{0};
};

TEST_F(McpOauthRoutes, RacingCallbacksRelayExactlyOnce) {
  const std::string id = add_flow("op-1", McpOauthCallbackMode::relay, "st-race");
  auto held = std::make_shared<HeldRelayGateway>();
  engine_->http = held;
  std::latch both_ready(2);
  std::atomic<int> ended{0};
  std::array<std::string, 2> pages;
  auto callback = [&](std::size_t i) {
    both_ready.arrive_and_wait();
    auto reply = call(&complete_mcp_oauth_callback, "GET", "/api/mcp/oauth/callback?code=c&state=st-race");
    pages[i] = std::string(reply.headers.get("location").value_or(""));
    ++ended;
  };
  std::thread first(callback, 0);
  std::thread second(callback, 1);
  // One callback ends while the other's relay is still held at the gateway.
  const bool one_ended_during_relay = test::wait_until([&] { return ended.load() == 1 && held->relays() >= 1; });
  held->release();
  first.join();
  second.join();
  EXPECT_TRUE(one_ended_during_relay);
  EXPECT_EQ(held->relays(), 1);
  std::sort(pages.begin(), pages.end());
  EXPECT_EQ(pages, (std::array<std::string, 2>{"/#/mcp/oauth/callback?status=failed",
                                               "/#/mcp/oauth/callback?status=succeeded"}));
  EXPECT_TRUE(consumed(id));
}

TEST_F(McpOauthRoutes, StatusPollsTheGatewayAndEndsFinishedFlows) {
  const std::string id = add_flow("op-1", McpOauthCallbackMode::backend);
  gateway_->replies["/api/mcp/oauth/status"] = McpOauthHttpReply{200, R"({"status":"pending"})"};
  audit::SecurityAuditContext audit;
  auto pending = call(&get_mcp_oauth_status, "GET", "/api/mcp/oauth/status?" + flow_query(id), "op-1", "", &audit);
  EXPECT_EQ(pending.status, 200);
  EXPECT_EQ(body_of(pending), R"({"schema_version":"mcp_oauth_flow_v1","status":"pending"})");
  EXPECT_EQ(std::get<audit::McpOauthMetadata>(*audit.audit_override()->after).callback_mode, "backend");
  const auto polls = gateway_->sent_to("/api/mcp/oauth/status");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].query, (std::vector<std::pair<std::string, std::string>>{
                                {"profile", "work"}, {"server", "srv"}, {"flow_id", "gw-1"}}));

  EXPECT_EQ(call(&get_mcp_oauth_status, "GET", "/api/mcp/oauth/status?" + flow_query(id, "%20edge")).status, 404);
  EXPECT_EQ(call(&get_mcp_oauth_status, "GET", "/api/mcp/oauth/status?" + flow_query(id, "Edge")).status, 400);
  EXPECT_EQ(call(&get_mcp_oauth_status, "GET", "/api/mcp/oauth/status?" + flow_query(id), "op-2").status, 404);

  gateway_->replies["/api/mcp/oauth/status"] = McpOauthHttpReply{404, ""};
  EXPECT_EQ(call(&get_mcp_oauth_status, "GET", "/api/mcp/oauth/status?" + flow_query(id)).status, 501);
  EXPECT_EQ(table_->size(), 1u);

  gateway_->replies["/api/mcp/oauth/status"] = McpOauthHttpReply{200, R"({"status":"succeeded"})"};
  EXPECT_EQ(body_of(call(&get_mcp_oauth_status, "GET", "/api/mcp/oauth/status?" + flow_query(id))),
            R"({"schema_version":"mcp_oauth_flow_v1","status":"succeeded"})");
  EXPECT_EQ(call(&get_mcp_oauth_status, "GET", "/api/mcp/oauth/status?" + flow_query(id)).status, 404);
}

TEST_F(McpOauthRoutes, UnavailableGatewayWithdrawsEveryFlowOfIt) {
  const std::string id = add_flow("op-1", McpOauthCallbackMode::backend);
  add_flow("op-2", McpOauthCallbackMode::backend, "", "gw-2");
  add_flow("op-1", McpOauthCallbackMode::backend, "", "gw-3", true,
           McpOauthFlowScope{"other", "work", "srv", "http://127.0.0.1:9"});
  gateway_->replies["/api/mcp/oauth/status"] = McpOauthHttpReply{500, ""};
  auto reply = call(&get_mcp_oauth_status, "GET", "/api/mcp/oauth/status?" + flow_query(id));
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(table_->size(), 1u);
  std::set<std::string> cancelled;
  for (const auto& r : gateway_->sent_to("/api/mcp/oauth/cancel")) cancelled.insert(r.json_body->get()["flow_id"]);
  EXPECT_EQ(cancelled, (std::set<std::string>{"gw-1", "gw-2"}));
}

TEST_F(McpOauthRoutes, StartRefusesABodyBeforeAnythingIsAsked) {
  for (const auto& [body, status] : std::vector<std::pair<std::string, std::uint16_t>>{
           {R"({"gateway_id":"edge","profile_name":"work"})", 422},
           {"{", 400},
       }) {
    const http::Reply reply = call(&start_mcp_oauth, "POST", "/api/mcp/oauth/start", "op-1", body);
    EXPECT_EQ(reply.status, status) << body;
    EXPECT_EQ(nlohmann::json::parse(reply.buffered_body())["error"], "The MCP authorization request was rejected.");
  }
  EXPECT_TRUE(gateway_->sent_to("/api/capabilities").empty());
}

TEST_F(McpOauthRoutes, CancelRemovesTheFlowWhateverTheGatewaySays) {
  const std::string id = add_flow("op-1", McpOauthCallbackMode::relay);
  const std::string body = nlohmann::json{{"gateway_id", "edge"},
                                          {"profile_name", "work"},
                                          {"server_name", "srv"},
                                          {"flow_id", id}}
                               .dump();
  EXPECT_EQ(call(&cancel_mcp_oauth, "POST", "/api/mcp/oauth/cancel", "op-2", body).status, 404);
  EXPECT_EQ(call(&cancel_mcp_oauth, "POST", "/api/mcp/oauth/cancel", "op-1",
                 R"({"gateway_id":"edge","profile_name":"work","flow_id":")" + id + R"("})")
                .status,
            422);
  gateway_->replies["/api/mcp/oauth/cancel"] = std::unexpected(McpOauthGatewayError::unavailable);
  audit::SecurityAuditContext audit;
  auto reply = call(&cancel_mcp_oauth, "POST", "/api/mcp/oauth/cancel", "op-1", body, &audit);
  EXPECT_EQ(reply.status, 204);
  EXPECT_EQ(table_->size(), 0u);
  ASSERT_EQ(gateway_->sent_to("/api/mcp/oauth/cancel").size(), 1u);
  EXPECT_EQ(std::get<audit::McpOauthMetadata>(*audit.audit_override()->after).status, "canceled");
  EXPECT_EQ(call(&cancel_mcp_oauth, "POST", "/api/mcp/oauth/cancel", "op-1", body).status, 404);
}

TEST_F(McpOauthRoutes, RemovalTestsExpiryAgainAndKeepsAnExpiredFlow) {
  const std::string id = add_flow("op-1", McpOauthCallbackMode::backend);
  auto found = find_mcp_oauth_flow(*table_, id, "op-1", "edge", "work", "srv", clock_.mono_now());
  ASSERT_TRUE(found);
  clock_.advance(kMcpOauthFlowLife);
  auto removed = remove_mcp_oauth_flow(*table_, id, "op-1", found->scope(), clock_.mono_now());
  ASSERT_FALSE(removed);
  EXPECT_EQ(mcp_oauth_flow_error_response(removed.error()).status, 410);
  EXPECT_EQ(table_->size(), 1u);
  // The cancel route on the expired flow: 410 and nothing sent.
  const std::string body = nlohmann::json{{"gateway_id", "edge"},
                                          {"profile_name", "work"},
                                          {"server_name", "srv"},
                                          {"flow_id", id}}
                               .dump();
  EXPECT_EQ(call(&cancel_mcp_oauth, "POST", "/api/mcp/oauth/cancel", "op-1", body).status, 410);
  EXPECT_TRUE(gateway_->sent_to("/api/mcp/oauth/cancel").empty());
}

TEST(McpOauthStatusEnvelope, OnlyOneStatusString) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"status":"pending"})", "pending"},
      {"[\"failed\"] \n", "failed"},
      {R"({"status":"pending","x":1})", std::nullopt},
      {R"({"status":"pending","status":"failed"})", std::nullopt},
      {R"({"status":1})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"status":"pending"} x)", std::nullopt},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(parse_status_envelope(body), want) << body;
}

}  // namespace
}  // namespace ombrel::mcp
