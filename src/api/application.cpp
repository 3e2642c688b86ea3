#include "api/application.hpp"

#include "api/owner_route_set.hpp"
#include "api/public_routes.hpp"
#include "api/redaction_routes.hpp"
#include "api/settings_routes.hpp"
#include "admin/routes.hpp"
#include "agents/catalog_routes.hpp"
#include "agents/routes.hpp"
#include "approvals/routes.hpp"
#include "auth/middleware.hpp"
#include "auth/pairing_routes.hpp"
#include "auth/routes.hpp"
#include "brokers/account_gate.hpp"
#include "calls/direct_routes.hpp"
#include "calls/voice_chat.hpp"
#include "calls/voice_service_action.hpp"
#include "http/address_settings.hpp"
#include "http/cors.hpp"
#include "http/redaction_boundary.hpp"
#include "http/static_files.hpp"
#include "kanban/task_routes.hpp"
#include "kanban/board_routes.hpp"
#include "kanban/attachments.hpp"
#include "audit/query_route.hpp"
#include "audit/service.hpp"
#include "chat/service.hpp"
#include "kanban/change_routes.hpp"
#include "mcp/oauth_routes.hpp"
#include "mcp/routes.hpp"
#include "core/env.hpp"
#include "cron/routes.hpp"
#include "sessions/service.hpp"
#include "sessions/session_routes.hpp"
#include "tasks/activity_routes.hpp"
#include "tasks/task_routes.hpp"
#include "tasks/activity_audit.hpp"
#include "tasks/activity_feed.hpp"
#include "tasks/notes.hpp"
#include "voice/call_inputs.hpp"
#include "voice/lifecycle_routes.hpp"
#include "voice/speech_routes.hpp"
#include "tasks/rules.hpp"
#include "terminals/routes.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>

#include <utility>

namespace ombrel::api {

namespace asio = boost::asio;

namespace {

asio::awaitable<http::Reply> get_account_mode(http::Request&) {
  http::Reply reply = http::json_reply(R"({"mode":"local"})");
  reply.headers.set("cache-control", "no-store");
  co_return reply;
}

// Account mode: every API path is a route, so that whatever no handler
// serves still meets the gate, and the gate goes on innermost; it answers
// GET /api/account-mode itself and the catch-alls only if passed by.
void install_account_gate(http::Router& main, const ApplicationConfig& config) {
  main.get("/api/account-mode", &brokers::account_gate_unavailable);
  // The voice transport is relayed, and the CSRF layer gives it the trusted-
  // origin marker the gate asks for only on a route with the transport's
  // traits: while no voice route of this instance serves the path, its
  // catch-all answer carries them.
  const auto served = main.routes();
  const std::pair<std::string, std::string> transport("GET", auth::kVoiceTransportRoute);
  if (std::find(served.begin(), served.end(), transport) == served.end()) {
    main.get(auth::kVoiceTransportRoute, &brokers::account_gate_unavailable, auth::kVoiceTransportRouteTraits);
  }
  main.any("/api", &brokers::account_gate_unavailable);
  main.any("/api/*path", &brokers::account_gate_unavailable);
  std::shared_ptr<const brokers::AccountGateState> gate = config.account_gate;
  if (!gate) gate = make_account_gate(config.state, config.state.config ? config.state.config->duration_scale : 1.0);
  main.route_layer(brokers::account_gate_layer(std::move(gate)));
}

}  // namespace

std::vector<std::string> cors_allowed_origins(auth::AuthMode mode) {
  std::vector<std::string> origins;
  for (auto& origin : http::desktop_webview_origins()) origins.push_back(std::move(origin));
  origins.emplace_back(http::kAppOrigin);
  if (mode == auth::AuthMode::DevBypass) origins.emplace_back(http::kDevServerOrigin);
  return origins;
}

std::shared_ptr<const brokers::AccountGateState> make_account_gate(const ApiState& state, double duration_scale) {
  if (!state.account_broker) return nullptr;
  std::shared_ptr<brokers::AccountGateState> gate =
      brokers::make_account_gate_state(state.account_broker, duration_scale, core::real_clock());
  return gate;
}

http::Router build_main_router(const ApplicationConfig& config) {
  // Guarded routes join here as their subsystems land; build_application puts
  // them behind the route layers.
  const ApiState& state = config.state;
  http::Router router;
  auth::register_session_routes(router, state.auth, config.sign_out_hook);
  auth::register_pairing_routes(router, state.auth);
  if (state.store) register_settings_routes(router, state.store, state.auth, config.home);
  if (state.sessions) {
    sessions::SessionsContext sessions_ctx = sessions::make_sessions_context(state.sessions);
    if (state.chat) {
      sessions_ctx.launch_chat = state.chat->launcher();
      sessions_ctx.stop_chat_turns = state.chat->turn_stopper();
    }
    sessions::register_session_routes(router, std::move(sessions_ctx));
  }
  if (state.chat) chat::register_routes(router, *state.chat, state.sessions);
  if (state.approvals) {
    approvals::ApprovalRoutes approval_routes;
    approval_routes.registry = state.approvals;
    if (state.config) approval_routes.approvers.allowed_emails = state.config->approval_allowed_emails;
    approval_routes.approvers.dev_bypass_active = state.auth->config.mode == auth::AuthMode::DevBypass;
    approval_routes.auth = state.auth;
    approval_routes.run_events = state.chat;
    approvals::register_routes(router, std::move(approval_routes));
  }
  if (state.kanban) kanban::register_kanban_task_routes(router, state.kanban);
  if (state.kanban) kanban::register_kanban_change_routes(router, state.kanban);
  if (state.store_service && state.config && state.config->layout) {
    agents::register_routes(router, {state.store_service, state.config->layout, state.config->data_dir,
                                     core::process_env(), state.config->duration_scale});
  }
  register_redaction_routes(router);
  if (state.audit) audit::register_audit_routes(router, state.audit->ledger());
  if (state.kanban) kanban::register_kanban_board_routes(router, state.kanban);
  if (state.store_service && state.auth) {
    tasks::register_activity_routes(router, {state.store_service, state.auth->config.task_activity_token});
  }
  if (state.kanban) {
    tasks::register_task_routes(router, state.kanban);
    if (state.config) kanban::register_kanban_attachment_routes(router, state.config->data_dir);
  }
  if (state.store_service) tasks::register_note_routes(router, {state.store_service});
  if (state.store_service) tasks::register_rule_routes(router, {state.store_service, config.home});
  if (state.store) tasks::register_activity_feed_routes(router, state.store);
  tasks::register_activity_audit_routes(router, config.home);
  if (state.cron) cron::register_cron_routes(router, state.cron);
  voice::register_speech_routes(router, {core::process_env()});
  if (state.voice_broker) voice::register_voice_broker_routes(router, state.voice_broker);
  if (state.voice_broker && state.voice_places && state.sessions) {
    voice::register_voice_context_route(
        router, state.voice_broker,
        {calls::voice_app_view_check(sessions::make_sessions_context(state.sessions)), state.voice_places});
  }
  if (state.voice_broker && state.chat && state.sessions && state.config) {
    calls::register_direct_voice_routes(
        router, calls::direct_voice_deps({state.voice_broker, state.chat, state.sessions, state.quick_workers,
                                          state.config->layout, state.voice_places,
                                          state.config->live_voice_feature, state.config->duration_scale}));
  }
  if (state.config && state.config->layout && state.auth) {
    admin::register_routes(router, std::make_shared<const admin::AdminService>(
                                       state.config->layout, state.auth, tovrin::OpsBridgeOptions{},
                                       state.store_service, state.config->duration_scale,
                                       state.config->data_dir, state.cron, core::process_env()));
  }
  if (state.terminals) terminals::register_routes(router, state.terminals);
  if (state.platform) {
    auto service = std::make_shared<const mcp::McpService>(state.platform, core::process_env(),
                                                           state.config ? state.config->duration_scale : 1.0);
    mcp::register_routes(router, service);
    if (state.mcp_oauth_flows && state.mcp_oauth_http && state.config) {
      auto engine = std::make_shared<mcp::McpOauthEngine>();
      engine->inventory = &service->sources();
      engine->inventory_owner = service;
      engine->flows = state.mcp_oauth_flows;
      engine->http = state.mcp_oauth_http;
      engine->directory = {state.config->gateway_registry_path, core::process_env()};
      if (state.auth) engine->public_url = state.auth->config.public_url;
      mcp::register_mcp_oauth_routes(router, std::move(engine));
    }
  }
  return router;
}

http::Router build_public_router(const ApplicationConfig& config) {
  http::Router router;
  register_core_public_routes(router, config.dist_dir);
  auth::register_public_pairing_routes(router, config.state.auth);
  if (config.state.chat && config.state.sessions) {
    const double scale = config.state.config ? config.state.config->duration_scale : 1.0;
    calls::register_voice_service_action_route(router,
                                               calls::voice_tool_deps(config.state.chat, config.state.sessions, scale));
  }
  auth::register_public_auth_routes(router, config.state.auth, config.sign_in_recorder);
  return router;
}

http::Router build_application(const ApplicationConfig& config) { return assemble_routers(config).application; }

AssembledRouters assemble_routers(const ApplicationConfig& config) {
  http::Router main = build_main_router(config);
  // Before the layers go on: the set has none of them.
  http::Router owner_route_set = build_route_twin_router(main);
  if (config.state.store_service && config.state.config && config.state.config->layout) {
    agents::register_owner_set_catalog_routes(owner_route_set, {config.state.store_service, config.state.config->layout,
                                                                config.state.config->data_dir, core::process_env(),
                                                                config.state.config->duration_scale});
    owner_route_set.body_limit(kOwnerRouteSetBodyLimit);
  }
  main.fallback(http::static_files(config.dist_dir, http::redacted_static_files_options()));
  if (config.state.account_broker) {
    install_account_gate(main, config);
  } else {
    // Local mode: the client asks which mode it is in.
    main.get("/api/account-mode", &get_account_mode);
  }

  // Route layers, innermost first: each wrap encloses the ones before it.
  if (config.security_audit_layer) {
    main.route_layer(auth::sign_out_survives_audit_failure(config.security_audit_layer));
  }
  main.route_layer(auth::csrf_guard(config.state.auth));
  main.route_layer(auth::authenticate_request(config.state.auth));

  http::Router app = build_public_router(config);
  app.merge(std::move(main));
  app.layer(http::cors_layer(http::CorsPolicy{cors_allowed_origins(config.state.auth->config.mode)}));
  app.layer(http::redaction_boundary_middleware());
  return AssembledRouters{std::move(app), std::move(owner_route_set)};
}

}  // namespace ombrel::api
