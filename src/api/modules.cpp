#include "api/modules.hpp"

#include "admin/service.hpp"
#include "agents/service.hpp"
#include "api/public_routes.hpp"
#include "api/redaction_routes.hpp"
#include "api/settings_routes.hpp"
#include "approvals/service.hpp"
#include "audit/service.hpp"
#include "auth/service.hpp"
#include "chat/service.hpp"
#include "core/background.hpp"
#include "core/clock.hpp"
#include "core/diag.hpp"
#include "core/env.hpp"
#include "core/service_context.hpp"
#include "cron/service.hpp"
#include "files/service.hpp"
#include "fleet/service.hpp"
#include "projects/service.hpp"
#include "kanban/service.hpp"
#include "mcp/routes.hpp"
#include "sessions/service.hpp"
#include "review/service.hpp"
#include "plugins/service.hpp"
#include "skills/service.hpp"
#include "store/persist.hpp"
#include "store/service.hpp"
#include "tasks/service.hpp"
#include "terminals/service.hpp"
#include "tovrin/platform.hpp"
#include "voice/calls/voice_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

namespace ombrel::api {

namespace asio = boost::asio;

namespace {

// Runs `task` on the runtime and waits for it: the stop's phases run on the
// thread that handled the stop signal, outside the runtime.
template <class T>
T run_to_end(const ApplicationConfig& config, asio::awaitable<T> task) {
  return asio::co_spawn(config.next_executor(), std::move(task), asio::use_future).get();
}

// The service's own routes: the web client's public files and build
// information, the settings and the redaction rules.
Module web_module(const ApplicationConfig& config) {
  Module m;
  m.name = "web";
  m.register_routes = [&config](http::RouteSets& routes) {
    const ApiState& state = config.state;
    register_core_public_routes(routes.open, config.dist_dir);
    if (state.store) register_settings_routes(routes.main, state.store, state.auth, config.home);
    register_redaction_routes(routes.main);
  };
  return m;
}

// The persist worker runs before anything can ask it to write; the last
// deferred write is made once every request and background task is over.
Module store_module(const ApplicationConfig& config) {
  Module m;
  m.name = "store";
  m.start = [&config]() -> core::Result<void> {
    config.state.store_service->start_persist_worker(config.next_executor(), config.context->clock);
    return {};
  };
  m.finish = [&config] {
    if (auto written = run_to_end(config, store::final_persist(config.state.store_service)); !written) {
      core::diag("store-persist", "final write failed: " + written.error().message);
    }
  };
  return m;
}

// Sign-in, sessions and pairing; signing in is recorded in the security
// ledger and signing out ends what the session left running.
Module auth_module(const ApplicationConfig& config) {
  auto service =
      std::make_shared<auth::AuthService>(config.state.auth, config.sign_in_recorder, config.sign_out_hook);
  Module m;
  m.name = "auth";
  m.register_routes = [service](http::RouteSets& routes) { service->register_routes(routes); };
  return m;
}

// The live voice calls: speech, the broker, the call context, the direct
// provider routes and the voice tool bridge's action. Relayed voice calls
// end at the stop, not after up to 900 s: those on the owner broker's
// hand-over sockets hold no connection the server's stop closes.
Module voice_module(const ApplicationConfig& config) {
  Module m;
  m.name = "voice";
  m.register_routes = [&config](http::RouteSets& routes) {
    config.state.voice->register_routes(routes, config.state.chat, config.state.sessions);
  };
  m.start = [&config]() -> core::Result<void> {
    config.state.voice->start();
    return {};
  };
  m.stop = [&config] { config.state.voice->stop(); };
  return m;
}

// The chat service, built after the sessions service, is handed over with
// the routes: its turns name sessions and summaries, and a deleted chat's
// turns are stopped through it.
Module sessions_module(const ApplicationConfig& config) {
  Module m;
  m.name = "sessions";
  m.register_routes = [&config](http::RouteSets& routes) {
    const ApiState& state = config.state;
    state.sessions->register_routes(routes, {state.chat->launcher(), state.chat->turn_stopper()});
  };
  m.start = [&config]() -> core::Result<void> {
    config.state.sessions->start(config.next_executor());
    return {};
  };
  m.finish = [&config] { config.state.sessions->stop(); };
  return m;
}

Module approvals_module(const ApplicationConfig& config) {
  Module m;
  m.name = "approvals";
  m.register_routes = [&config](http::RouteSets& routes) { config.state.approvals->register_routes(routes); };
  return m;
}

Module chat_module(const ApplicationConfig& config) {
  Module m;
  m.name = "chat";
  m.register_routes = [&config](http::RouteSets& routes) { config.state.chat->register_routes(routes); };
  m.serving = [&config] { config.state.chat->start(config.next_executor()); };
  // The children are asked first, so that their grace runs while the agent
  // service stops.
  m.stop = [&config] { config.state.chat->stop_turns(); };
  m.drain = [&config](core::Clock::MonoTime deadline) {
    const auto limit = std::max<core::Clock::Duration>(deadline - config.context->clock.mono_now(),
                                                       core::Clock::Duration::zero());
    if (!run_to_end(config, config.state.chat->drain_turns(limit, config.context->clock))) {
      core::DiagLine("WARN")
          .text("chat turns still under way at shut-down; leaving them")
          .kv("limit_ms", std::chrono::duration_cast<std::chrono::milliseconds>(kStopDrainLimit).count())
          .emit();
    }
  };
  return m;
}

// The agent service: after chat in the table, so that at the stop it ends
// (in the drain phase, before the turns are waited for) while the turns'
// children have their grace. A turn may wait on it that nothing else ends,
// and nothing else holds its token, so left running it would be an orphan
// the next server cannot reach.
Module platform_module(const ApplicationConfig& config) {
  Module m;
  m.name = "tovrin";
  m.drain = [&config](core::Clock::MonoTime) { run_to_end(config, config.state.platform->stop()); };
  return m;
}

// The kanban bridge and the task, note, rule and activity routes; the
// platform's skills; the agents, their groups and catalogues; the
// administration pages; the MCP inventory with its OAuth flows: each a
// service built at start-up, registering its own routes.
template <class Service>
Module routes_module(std::string name, const std::shared_ptr<Service>& service) {
  Module m;
  m.name = std::move(name);
  m.register_routes = [service](http::RouteSets& routes) { service->register_routes(routes); };
  return m;
}

// Saved before they stop, the terminals come back as restored tabs: while
// the listener is still open, before the server's stop closes their
// sockets.
Module terminals_module(const ApplicationConfig& config) {
  Module m = routes_module("terminals", config.state.terminals);
  m.start = [&config]() -> core::Result<void> {
    config.state.terminals->start(config.next_executor());
    return {};
  };
  m.closing = [service = config.state.terminals] { service->closing(); };
  return m;
}

// The MCP inventory and its OAuth flows, with the sweep of flows left
// unfinished; the sweep ends once the listener has closed.
Module mcp_module(const ApplicationConfig& config) {
  Module m = routes_module("mcp", config.state.mcp);
  m.start = [&config]() -> core::Result<void> {
    config.state.mcp->start(config.next_executor());
    return {};
  };
  m.stop = [service = config.state.mcp] { service->stop(); };
  return m;
}

// The platform's skills; what skill file writes a crash cut short is
// cleared before the first request.
Module skills_module(const ApplicationConfig& config) {
  Module m = routes_module("skills", config.state.skills);
  m.start = [service = config.state.skills]() -> core::Result<void> {
    service->start();
    return {};
  };
  return m;
}

// The gateways and the fleet; deploy helpers still running end at the stop.
Module fleet_module(const ApplicationConfig& config) {
  Module m = routes_module("fleet", config.state.fleet);
  m.stop = [service = config.state.fleet] { service->stop(); };
  return m;
}

}  // namespace

ModuleTable build_module_table(const ApplicationConfig& config) {
  const ApiState& state = config.state;
  ModuleTable table;
  table.add(web_module(config));
  if (state.store_service) table.add(store_module(config));
  table.add(auth_module(config));
  if (state.audit) table.add(routes_module("audit", state.audit));
  if (state.voice) table.add(voice_module(config));
  if (state.sessions) table.add(sessions_module(config));
  if (state.approvals) table.add(approvals_module(config));
  if (state.chat) table.add(chat_module(config));
  if (state.platform) table.add(platform_module(config));
  if (state.kanban) table.add(routes_module("kanban", state.kanban));
  if (state.tasks) table.add(routes_module("tasks", state.tasks));
  if (state.skills) table.add(skills_module(config));
  if (state.plugins) table.add(routes_module("plugins", state.plugins));
  if (state.agents) table.add(routes_module("agents", state.agents));
  if (state.terminals) table.add(terminals_module(config));
  if (state.cron) table.add(routes_module("cron", state.cron));
  if (state.admin) table.add(routes_module("admin", state.admin));
  if (state.mcp) table.add(mcp_module(config));
  if (state.review) table.add(routes_module("review", state.review));
  if (state.fleet) table.add(fleet_module(config));
  if (state.projects) table.add(routes_module("projects", state.projects));
  // Last: its internal routes follow the public ones.
  if (state.files) table.add(routes_module("files", state.files));
  return table;
}

}  // namespace ombrel::api
