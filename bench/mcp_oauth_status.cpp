// The MCP OAuth status poll under load, for bench/mcp_oauth_status.sh. Two
// uses:
//   bench_mcp_oauth_status --gateway --port P
//        a gateway answering GET /api/mcp/oauth/status at once with
//        {"status":"pending"} (anything else: 404).
//   bench_mcp_oauth_status --serve --port P --home DIR --gateway URL
//        the application as the service assembles it (layers, password
//        sessions, the security audit ledger under DIR unless
//        OMBREL_SECURITY_AUDIT_LOG names another, the MCP OAuth routes), with
//        one pending flow of the signed-in operator on the gateway at URL,
//        which DIR's gateway registry lists as "edge". Prints the session
//        cookie, then the status route's query for the flow, then the
//        listening line. Ends on SIGINT/SIGTERM.
// HOME should be DIR: the platform layout is resolved from it.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/application.hpp"
#include "audit/activity_log.hpp"
#include "audit/middleware.hpp"
#include "audit/service.hpp"
#include "audit/startup.hpp"
#include "auth/session.hpp"
#include "auth/state.hpp"
#include "core/env.hpp"
#include "http/reply.hpp"
#include "mcp/oauth_client.hpp"
#include "mcp/oauth_flows.hpp"
#include "serve.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/platform.hpp"

namespace {

using namespace ombrel;
namespace asio = boost::asio;

constexpr std::string_view kSecret = "bench-session-secret-of-32-bytes";
constexpr std::string_view kOperator = "password:operator";

int serve_gateway(std::uint16_t port) {
  http::Router app;
  app.get("/api/mcp/oauth/status", [](http::Request&) -> asio::awaitable<http::Reply> {
    co_return http::json_reply(R"({"status":"pending"})");
  });
  return bench::serve_until_signal("bench_mcp_oauth_status gateway", std::move(app), port,
                                   [](std::uint16_t bound, std::size_t threads) {
                                     std::printf("listening on 127.0.0.1:%u with %zu worker threads\n", bound, threads);
                                   });
}

std::optional<std::string> operator_cookie() {
  auth::SignedSession session;
  session.sub = std::string(kOperator);
  session.provider = "password";
  session.iat = auth::unix_seconds(std::chrono::system_clock::now());
  session.exp = session.iat + 86400;
  auto cookie = auth::sign_session_cookie(kSecret, session);
  if (!cookie) return std::nullopt;
  return *cookie;
}

// The operator's flow on "edge", attached as a start would leave it; its
// status query.
std::optional<std::string> add_pending_flow(mcp::McpOauthFlowTable& flows, const std::string& gateway_url) {
  const mcp::McpOauthFlowScope scope{"edge", "work", "srv", gateway_url};
  auto id = mcp::register_mcp_oauth_flow(flows, std::string(kOperator), scope, mcp::McpOauthCallbackMode::backend,
                                         core::real_clock().mono_now());
  if (!id) return std::nullopt;
  if (!mcp::attach_mcp_oauth_remote_flow(flows, *id, std::string(kOperator), scope, "gw-1",
                                         "https://idp.example/authorize?x=1", std::nullopt)) {
    return std::nullopt;
  }
  return "gateway_id=edge&profile_name=work&server_name=srv&flow_id=" + *id;
}

int serve(std::uint16_t port, const std::string& home, const std::string& gateway_url) {
  auto layout = tovrin::Layout::resolve(core::process_env());
  if (!layout) {
    std::fprintf(stderr, "bench_mcp_oauth_status: %s\n", layout.error().message.c_str());
    return 1;
  }
  const std::string registry = (std::filesystem::path(home) / "connections.json").string();
  std::ofstream(registry) << nlohmann::json{
      {"connections", {{{"id", "edge"}, {"kind", "remote"}, {"url", gateway_url}}}}}.dump();

  auth::AuthConfig auth_config;
  auth_config.mode = auth::AuthMode::Password;
  auth_config.public_url = "http://localhost:" + std::to_string(port);
  auth_config.trusted_origins = {auth_config.public_url};
  auth_config.session_secret = std::string(kSecret);
  auth_config.auth_log_path = std::filesystem::path(home) / "auth.log";

  auto service_config = std::make_shared<api::ServiceConfig>();
  service_config->layout = std::make_shared<const tovrin::Layout>(std::move(*layout));
  service_config->data_dir = home;
  service_config->gateway_registry_path = registry;
  api::ApplicationConfig config;
  config.state.config = service_config;
  config.state.auth = std::make_shared<auth::AuthState>(std::move(auth_config));
  config.state.store = store::make_store_handle(store::default_app_store());
  config.state.store_service = std::make_shared<store::StoreService>(config.state.store, std::string());
  config.state.platform = std::make_shared<tovrin::Platform>(
      tovrin::PlatformConfig{service_config->layout, service_config->data_dir, registry, {}});
  auto audit = audit::AuditService::open(audit::resolve_security_audit_log_path(core::process_env(), home),
                                         audit::activity_log_path(home));
  if (!audit) {
    std::fprintf(stderr, "bench_mcp_oauth_status: %s\n", audit.error().text().c_str());
    return 1;
  }
  config.state.audit = std::move(*audit);
  config.security_audit_layer = audit::security_audit_middleware(config.state.audit);
  auto client = mcp::make_mcp_oauth_http_client();
  if (!client) return 1;
  config.state.mcp_oauth_http = std::move(*client);
  config.state.mcp_oauth_flows = std::make_shared<mcp::McpOauthFlowTable>();
  config.dist_dir = home;
  config.home = home;
  config.port = port;

  auto cookie = operator_cookie();
  auto query = add_pending_flow(*config.state.mcp_oauth_flows, gateway_url);
  if (!cookie || !query) return 1;
  return bench::serve_until_signal("bench_mcp_oauth_status", api::build_application(config), port,
                                   [&](std::uint16_t bound, std::size_t threads) {
                                     std::printf("%s=%s\n", std::string(auth::kSessionCookie).c_str(), cookie->c_str());
                                     std::printf("%s\n", query->c_str());
                                     std::printf("listening on 127.0.0.1:%u with %zu worker threads\n", bound, threads);
                                   });
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::string home = ".";
  std::string gateway;
  bool gateway_mode = false;
  bool serve_mode = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view key = argv[i];
    if (key == "--gateway" && (i + 1 >= argc || std::string_view(argv[i + 1]).starts_with("--"))) {
      gateway_mode = true;
    } else if (key == "--serve") {
      serve_mode = true;
    } else if (i + 1 < argc) {
      if (key == "--port") port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
      if (key == "--home") home = argv[i + 1];
      if (key == "--gateway") gateway = argv[i + 1];
      ++i;
    }
  }
  if (gateway_mode) return serve_gateway(port);
  if (serve_mode && !gateway.empty()) return serve(port, home, gateway);
  std::fprintf(stderr, "usage: %s --gateway --port P | --serve --port P --home DIR --gateway URL\n", argv[0]);
  return 2;
}
