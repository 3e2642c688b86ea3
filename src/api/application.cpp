#include "api/application.hpp"

#include "api/owner_route_set.hpp"
#include "api/public_routes.hpp"
#include "api/redaction_routes.hpp"
#include "api/settings_routes.hpp"
#include "admin/service.hpp"
#include "agents/service.hpp"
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
#include "kanban/service.hpp"
#include "audit/query_route.hpp"
#include "audit/service.hpp"
#include "chat/service.hpp"
#include "mcp/routes.hpp"
#include "core/env.hpp"
#include "cron/routes.hpp"
#include "sessions/service.hpp"
#include "sessions/session_routes.hpp"
#include "skills/service.hpp"
#include "tasks/service.hpp"
#include "voice/call_inputs.hpp"
#include "voice/lifecycle_routes.hpp"
#include "voice/speech_routes.hpp"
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
      brokers::make_account_gate_state(state.account_broker, duration_scale);
  return gate;
}

namespace {

// The main router, with the routes the services add to the public router
// (`open`) and to the owner broker's set alone (`owner_only`).
http::Router build_main_routes(const ApplicationConfig& config, http::Router& open, http::Router& owner_only) {
  // Guarded routes join here as their subsystems land; build_application puts
  // them behind the route layers.
  const ApiState& state = config.state;
  http::Router router;
  http::RouteSets sets{router, open, owner_only};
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
  if (state.kanban) state.kanban->register_routes(sets);
  if (state.skills) state.skills->register_routes(sets);
  if (state.agents) state.agents->register_routes(sets);
  register_redaction_routes(router);
  if (state.audit) audit::register_audit_routes(router, state.audit->ledger());
  if (state.tasks) state.tasks->register_routes(sets);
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
  if (state.admin) state.admin->register_routes(sets);
  if (state.terminals) terminals::register_routes(router, state.terminals);
  if (state.mcp) state.mcp->register_routes(sets);
  return router;
}

}  // namespace

http::Router build_main_router(const ApplicationConfig& config) {
  http::Router open;
  http::Router owner_only;
  return build_main_routes(config, open, owner_only);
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
  http::Router open;
  http::Router owner_only;
  http::Router main = build_main_routes(config, open, owner_only);
  // Before the layers go on: the set has none of them.
  http::Router owner_route_set = build_route_twin_router(main);
  owner_route_set.merge(std::move(owner_only));
  owner_route_set.body_limit(kOwnerRouteSetBodyLimit);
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
  app.merge(std::move(open));
  app.merge(std::move(main));
  app.layer(http::cors_layer(http::CorsPolicy{cors_allowed_origins(config.state.auth->config.mode)}));
  app.layer(http::redaction_boundary_middleware());
  return AssembledRouters{std::move(app), std::move(owner_route_set)};
}

}  // namespace ombrel::api
