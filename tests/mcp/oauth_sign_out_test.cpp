// Signing out cancels the operator's own pending MCP authorisations on their
// gateways before the redirect, leaves other operators' flows alone, and
// still ends the session when the gateway never answers.

#include "mcp/oauth/oauth_sweep.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/auth_fixture.hpp"
#include "auth/guard/middleware.hpp"
#include "auth/sessions/revoked_sessions.hpp"
#include "auth/routes.hpp"
#include "support/fake_tovrin.hpp"
#include "support/service_context.hpp"
#include "support/wait.hpp"
#include "tovrin/platform_env.hpp"

namespace ombrel::mcp {
namespace {

namespace ft = test::fake_tovrin;
using Json = nlohmann::json;

class McpOauthSignOut : public ::testing::Test {
 protected:
  McpOauthSignOut() : env_(fake_.env()), server_(fake_.home(), "remote") {
    http::ClientRequest warm;
    warm.url = server_.url() + "/settle";
    (void)http::fetch_blocking(warm, {});
    state_->revoked_sessions = std::make_shared<auth::RevokedSessions>(dir_.path() / "revoked.json");
  }

  http::Router app() {
    auto client = make_mcp_oauth_http_client();
    EXPECT_TRUE(client);
    http::Router r;
    auth::register_session_routes(
        r, state_, mcp_oauth_sign_out_hook(flows_, *client, {}, test::service_context_on(core::real_clock())));
    r.route_layer(auth::csrf_guard(state_));
    r.route_layer(auth::authenticate_request(state_));
    return r;
  }

  void add_flow(const std::string& owner, const std::string& prefix, const std::string& server,
                const std::string& remote) {
    const McpOauthFlowScope scope{"edge", "work", server, server_.url() + prefix};
    auto id = register_mcp_oauth_flow(*flows_, owner, scope, McpOauthCallbackMode::backend,
                                      core::real_clock().mono_now());
    ASSERT_TRUE(id);
    ASSERT_TRUE(attach_mcp_oauth_remote_flow(*flows_, *id, owner, scope, remote, "https://a.test/", std::nullopt));
  }

  http::Reply sign_out(const http::Router& r, const std::string& cookie) {
    auto s = auth::verify_session_cookie(test::kTestSecret, cookie.substr(cookie.find('=') + 1),
                                         state_->now_seconds());
    auto request = test::make_request("POST", "/auth/logout",
                                      {{"cookie", cookie},
                                       {"origin", "http://localhost:8080"},
                                       {"x-ombrel-csrf", auth::compute_csrf_token(test::kTestSecret, *s)}});
    return test::handle(r, request);
  }

  std::vector<std::string> cancelled_under(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& c : ft::read_calls(fake_.home(), "http")) {
      if (c["details"]["path"] != prefix + "/api/mcp/oauth/cancel") continue;
      out.push_back(Json::parse(c["details"]["body"].get<std::string>())["flow_id"]);
    }
    std::ranges::sort(out);
    return out;
  }

  ft::FakeTovrin fake_;
  test::PlatformEnv env_;
  ft::PlatformServer server_;
  test::TempDir dir_;
  std::shared_ptr<auth::AuthState> state_ = test::make_state(test::password_config(dir_), ombrel::core::real_clock());
  std::shared_ptr<McpOauthFlowTable> flows_ = std::make_shared<McpOauthFlowTable>();
};

TEST_F(McpOauthSignOut, CancelsTheCallersFlowsBeforeTheRedirect) {
  for (const char* remote : {"mine-1", "mine-2", "mine-3"}) add_flow("password:operator", "/gw", remote, remote);
  add_flow("password:someone-else", "/gw", "theirs", "theirs");
  const http::Router r = app();
  const http::Reply reply = sign_out(r, test::session_cookie());
  EXPECT_EQ(reply.status, 307);
  EXPECT_EQ(cancelled_under("/gw"), (std::vector<std::string>{"mine-1", "mine-2", "mine-3"}));
  EXPECT_EQ(flows_->size(), 1u);
}

TEST_F(McpOauthSignOut, HangingGatewayStillEndsTheSession) {
  ft::set_rules(fake_.home(), Json::array({{{"id", "hang"},
                                            {"surface", "http"},
                                            {"match", {{"path", "/hang/api/mcp/oauth/cancel"}}},
                                            {"do", {{"no_response", true}}}}}));
  add_flow("password:operator", "/hang", "srv", "stuck");
  const http::Router r = app();
  const std::string cookie = test::session_cookie();
  EXPECT_EQ(sign_out(r, cookie).status, 307);
  EXPECT_EQ(flows_->size(), 0u);
  // Sent before the sweep gave up on it.
  EXPECT_TRUE(test::wait_until([&] { return cancelled_under("/hang") == std::vector<std::string>{"stuck"}; }));
  auto me = test::make_request("GET", "/api/auth/me", {{"cookie", cookie}});
  EXPECT_EQ(test::handle(r, me).status, 401);
}

}  // namespace
}  // namespace ombrel::mcp
