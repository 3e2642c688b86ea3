#include "api/run_server.hpp"

#include "admin/secrets_file.hpp"
#include "api/application.hpp"
#include "api/owner_route_set.hpp"
#include "api/shutdown.hpp"
#include "api/sign_in_recorder.hpp"
#include "api/startup.hpp"
#include "approvals/registry.hpp"
#include "audit/activity_log.hpp"
#include "audit/middleware.hpp"
#include "audit/service.hpp"
#include "audit/startup.hpp"
#include "auth/oidc.hpp"
#include "auth/state.hpp"
#include "brokers/accept_loop.hpp"
#include "brokers/account_config.hpp"
#include "brokers/listener.hpp"
#include "brokers/owner_connection.hpp"
#include "brokers/owner_config.hpp"
#include "calls/direct_routes.hpp"
#include "calls/voice_service_action.hpp"
#include "chat/service.hpp"
#include "core/background.hpp"
#include "core/blocking.hpp"
#include "core/diag.hpp"
#include "core/env.hpp"
#include "core/fs_temp.hpp"
#include "core/runtime.hpp"
#include "cron/service.hpp"
#include "http/redaction_hooks.hpp"
#include "http/server.hpp"
#include "kanban/bridge.hpp"
#include "mcp/oauth_client.hpp"
#include "mcp/oauth_flows.hpp"
#include "mcp/oauth_sweep.hpp"
#include "terminals/maintenance.hpp"
#include "terminals/service.hpp"
#include "sessions/service.hpp"
#include "store/app_store.hpp"
#include "store/child_ledger.hpp"
#include "store/load.hpp"
#include "store/persist.hpp"
#include "store/service.hpp"
#include "tovrin/platform.hpp"
#include "voice/broker_state.hpp"
#include "voice/broker_tasks.hpp"
#include "voice/direct_transport.hpp"
#include "voice/gpt_live_diagnostics.hpp"
#include "voice/live_calls.hpp"
#include "voice/provider_credentials.hpp"
#include "voice/quick_worker.hpp"
#include "voice/voice_places.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace ombrel::api {

namespace asio = boost::asio;

namespace {

constexpr int kOwnerBrokerRefusedExitStatus = 1;

// A refused start ends at once, with writes possibly under way (the tab
// file, the voice call record): their temporaries go first, or every
// refused start would leave some behind.
[[noreturn]] void end_refused_start(int status) {
  core::abandon_staged_files();
  std::_Exit(status);
}

[[noreturn]] void refuse(const std::string& message) {
  // Out before the exit: diag_fatal waits for the writer.
  core::diag_fatal(message);
  end_refused_start(kStartupRefusedExitStatus);
}

// The security audit ledger, verified (and a stale continuity manifest
// repaired and recorded) before anything is served, and the activity log. A
// ledger that cannot be trusted stops the start; this is not one of the
// status-78 refusals.
std::shared_ptr<audit::AuditService> open_audit_service(const ServiceConfig& config) {
  const std::string& home = config.layout->home();
  auto opened = audit::AuditService::open(audit::resolve_security_audit_log_path(core::process_env(), home),
                                          audit::activity_log_path(home), core::real_clock());
  if (opened) return std::move(*opened);
  core::write_diag_line(audit::security_audit_startup_failure(opened.error()));
  core::flush_diag();
  end_refused_start(1);
}

// The MCP OAuth flow table and its one gateway client, built once before
// the routers. The client's bounds are static, so a failure here is a
// broken build, not a refused configuration.
void build_mcp_oauth_state(ApiState& state) {
  auto client = mcp::make_mcp_oauth_http_client();
  if (!client) {
    core::diag_fatal(std::string(mcp::kMcpOauthClientBuildFailure));
    std::abort();
  }
  state.mcp_oauth_http = std::move(*client);
  state.mcp_oauth_flows = std::make_shared<mcp::McpOauthFlowTable>(std::chrono::duration_cast<core::Clock::Duration>(
      std::chrono::duration<double>(static_cast<double>(mcp::kMcpOauthFlowLife.count()) * state.config->duration_scale)));
}

mcp::McpOauthGatewayDirectory mcp_oauth_gateway_directory(const ServiceConfig& config) {
  return {config.gateway_registry_path, core::process_env()};
}

// The start-up services and the shared state of the routes, before any
// router is built. The order matters: the persist worker runs before anything
// can ask it to write; authentication refuses an unsafe configuration before
// the ledger is touched; the ledger is verified before anything is served.
// Other subsystems' background tasks start here as they land, through
// core::spawn_background / core::spawn_periodic.
ApiState start_api_services(core::Runtime& runtime, const store::StoreServicePtr& store,
                            std::shared_ptr<const ServiceConfig> config) {
  const std::uint16_t port = config->port;
  // First: an account-mode instance that cannot trust its broker file serves
  // nothing at all.
  auto account_broker = brokers::load_account_broker_settings(config->account_broker_config);
  if (!account_broker) refuse(std::string(brokers::kAccountBrokerRefusalPrefix) + std::string(account_broker.error()));
  if (account_broker->repeated_identity_key) core::diag("WARN", brokers::kAccountBrokerRepeatedIdentityWarning);
  store->start_persist_worker(runtime.next_context().get_executor(), core::real_clock());

  auth::AuthResult<std::shared_ptr<auth::AuthState>> auth_state =
      asio::co_spawn(runtime.next_context(), auth::build_auth_state(port, core::real_clock()), asio::use_future).get();
  if (!auth_state) refuse(auth::auth_startup_failure(auth_state.error()));

  std::shared_ptr<audit::AuditService> audit_service = open_audit_service(*config);
  // The live-voice settings are read once, here; the gates re-read the
  // switches at each check.
  auto voice_broker = std::make_shared<voice::VoiceBrokerState>(voice::VoiceBrokerSettings{
      core::process_env(), &core::real_clock(), voice::VoiceBrokerTimings::scaled(config->duration_scale),
      *auth_state});
  voice_broker->store = store->store();
  auto provider_endpoints = voice::read_provider_endpoints(core::process_env());
  if (!provider_endpoints) refuse(provider_endpoints.error().message);
  voice_broker->relays = std::make_shared<voice::DirectRelays>(
      voice::grok_relay_settings(core::process_env(), provider_endpoints->xai_api, config->duration_scale));
  voice_broker->providers = std::make_shared<voice::ProviderCredentials>(voice::ProviderCredentialSettings{
      core::process_env(), config->layout, std::move(*provider_endpoints), &core::real_clock(),
      voice::ProviderCredentialTimings::scaled(config->duration_scale)});
  voice_broker->gpt_live.timings = voice::GptLiveTimings::scaled(config->duration_scale);
  if (!config->data_dir.empty()) {
    voice::spawn_active_voice_call_counter(runtime.next_context().get_executor(), config->data_dir, voice_broker);
  }

  sessions::SessionsConfig sessions_config{config->layout, config->data_dir, config->store_path,
                                           config->duration_scale};
  auto sessions_service = std::make_shared<sessions::SessionsService>(store, std::move(sessions_config), core::real_clock());
  sessions_service->start(runtime.next_context().get_executor());
  tovrin::PlatformConfig platform_config{config->layout, config->data_dir, config->gateway_registry_path,
                                         tovrin::default_service_timings(config->duration_scale)};
  auto platform = std::make_shared<tovrin::Platform>(std::move(platform_config), core::real_clock());
  auto approvals = std::make_shared<approvals::Registry>(core::real_clock());
  // Built here, its worker started once the server listens.
  auto voice_calls = std::make_shared<voice::Calls>(config->live_voice_feature);
  // One registry of quick workers: quick answers and a chat launch's vision check share them.
  auto quick_workers = std::make_shared<voice::QuickWorkers>(config->layout, runtime.next_context().get_executor(),
                                                             core::real_clock(),
                                                             voice::QuickWorkerTimings::scaled(config->duration_scale));
  chat::ChatConfig chat_config{config->layout, config->data_dir, config->duration_scale,
                               config->chat_service_transport, config->max_agent_turns,
                               calls::voice_tool_server_launcher(
                                   [runtime = &runtime] { return runtime->next_context().get_executor(); },
                                   sessions_service, config->duration_scale),
                               quick_workers};
  auto chat_service = chat::make_chat_service(store, voice_calls, platform, approvals, std::move(chat_config),
                                               core::real_clock());
  kanban::KanbanBridgeSettings kanban_settings;
  kanban_settings.env = core::process_env();
  kanban_settings.duration_scale = config->duration_scale;
  auto kanban_bridge = std::make_shared<kanban::KanbanBridge>(std::move(kanban_settings));
  terminals::TerminalSettings terminal_settings;
  terminal_settings.tabs_path = config->terminal_tabs_path;
  terminal_settings.layout = config->layout;
  terminal_settings.idle_limit = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(1800.0 * config->duration_scale));
  auto terminal_service = std::make_shared<terminals::TerminalService>(std::move(terminal_settings));
  core::spawn_background(runtime.next_context().get_executor(), "terminal-maintenance",
                         [terminal_service] { return terminals::terminal_tab_maintenance_task(terminal_service); });

  ApiState state;
  state.config = std::move(config);
  state.store = store->store();
  state.store_service = store;
  state.auth = std::move(*auth_state);
  state.audit = std::move(audit_service);
  state.sessions = std::move(sessions_service);
  state.platform = std::move(platform);
  state.approvals = std::move(approvals);
  state.chat = std::move(chat_service);
  state.voice = std::move(voice_calls);
  state.voice_broker = std::move(voice_broker);
  state.quick_workers = std::move(quick_workers);
  state.voice_places = std::make_shared<voice::VoicePlaces>(state.config->nominatim_url,
                                                             runtime.next_context().get_executor());
  // A scoped ChatGPT voice call opens, warms and runs its queue as a direct call does.
  state.voice_broker->gpt_live.deps = calls::gpt_live_session_deps(calls::direct_voice_deps(
      {state.voice_broker, state.chat, state.sessions, state.quick_workers, state.config->layout, state.voice_places,
       state.config->live_voice_feature, state.config->duration_scale}));
  state.kanban = std::move(kanban_bridge);
  state.terminals = std::move(terminal_service);
  state.cron = std::make_shared<cron::CronService>(state.store, state.config->home, core::real_clock(),
                                                   state.config->duration_scale);
  state.account_broker = std::move(account_broker->settings);
  build_mcp_oauth_state(state);
  mcp::McpOauthSweepTaskSettings sweep_settings;
  sweep_settings.period = std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(
      static_cast<double>(mcp::kMcpOauthSweepInterval.count()) * state.config->duration_scale));
  mcp::spawn_mcp_oauth_sweep_task(runtime.next_context().get_executor(), state.mcp_oauth_flows, state.mcp_oauth_http,
                                  mcp_oauth_gateway_directory(*state.config), core::real_clock(), sweep_settings);
  return state;
}

// The owner broker file, validated once the routers are built. Its refusal
// is not one of the status-78 refusals: it has its own line and status.
std::optional<brokers::OwnerBrokerConfig> load_owner_broker(const brokers::OwnerBrokerInputs& inputs) {
  auto loaded = brokers::load_owner_broker_config(inputs);
  if (!loaded) {
    core::write_diag_line(std::string(brokers::kOwnerBrokerRefusalPrefix) + std::string(loaded.error()));
    core::flush_diag();
    end_refused_start(kOwnerBrokerRefusedExitStatus);
  }
  if (*loaded && (*loaded)->repeated_identity_key) core::diag("WARN", brokers::kOwnerBrokerRepeatedIdentityWarning);
  return std::move(*loaded);
}

// The owner broker's socket under its admission lock, and its accept loop.
// Returns the stop that runs the listener's clean-up; a refused set-up ends
// the start like a refused file.
std::function<void()> start_owner_broker(core::Runtime& runtime, const brokers::OwnerBrokerConfig& owner_broker,
                                         http::Router route_set, const ApiState& api_state, double duration_scale) {
  auto guard = brokers::set_up_owner_broker_listener(*owner_broker.state, runtime.next_context().get_executor());
  if (!guard) {
    core::write_diag_line(std::string(brokers::kOwnerBrokerRefusalPrefix) + std::string(guard.error()));
    core::flush_diag();
    end_refused_start(kOwnerBrokerRefusedExitStatus);
  }
  // Relayed requests run through the route set on the broker's own copy of
  // the routes' state, and each one is recorded in the security ledger.
  brokers::OwnerConnectionOptions options;
  options.security_audit = api_state.audit->ledger();
  options = options.scaled(duration_scale);
  auto serve = brokers::owner_connection_task(bind_owner_route_set(std::move(route_set), api_state),
                                              std::move(options));
  brokers::AcceptLoopOptions loop_options;
  const auto listener_executor = guard->parts().acceptor->get_executor();
  for (std::size_t i = 0; i < runtime.size(); ++i) {
    const asio::any_io_executor worker = runtime.context(i).get_executor();
    if (worker != listener_executor) loop_options.more_workers.push_back(worker);
  }
  return brokers::spawn_owner_broker_accept_loop(std::move(*guard), owner_broker.state, std::move(serve),
                                                 std::move(loop_options));
}

// How long the stop waits for the chat turns under way, counted from when
// their children were told to end (SIGTERM, SIGKILL 2 s later): room for
// that, the pumps' grace and the turns' last writes, so that a stop with
// turns under way still ends within ten seconds.
constexpr std::chrono::seconds kTurnDrainLimit{6};

// Requests still in flight at the stop get this long, counted from the stop
// signal, to finish by themselves; then their handlers are cancelled, which
// ends the children they run with their process groups. The connections get
// until the drain limit to close; a stop does not wait longer, so that it
// ends within ten seconds whatever a client or a handler does.
constexpr std::chrono::seconds kRequestGrace{3};
constexpr std::chrono::seconds kConnectionDrainLimit{8};

// Waits for the server's connections within the bounds above.
void drain_connections(http::Server& server, std::chrono::steady_clock::time_point signalled) {
  auto left_until = [signalled](std::chrono::steady_clock::duration bound) {
    return std::max<std::chrono::steady_clock::duration>(bound - (core::real_clock().mono_now() - signalled),
                                                         std::chrono::steady_clock::duration::zero());
  };
  if (server.wait_for(left_until(kRequestGrace))) return;
  server.cancel_requests();
  if (server.wait_for(left_until(kConnectionDrainLimit))) return;
  core::DiagLine("WARN")
      .text("connections still open at shut-down; leaving them")
      .kv("connections", server.connection_count())
      .kv("limit_ms", std::chrono::duration_cast<std::chrono::milliseconds>(kConnectionDrainLimit).count())
      .emit();
}

// The serving phase: assembles the application, binds, serves until the stop
// signal has been handled, ends the chat turns and the agent service, then
// waits for every connection to close.
void build_and_serve_api(core::Runtime& runtime, const store::StoreServicePtr& store,
                         std::shared_ptr<const ServiceConfig> service, StopSignalsPtr& stop_signals) {
  const std::uint16_t port = service->port;
  ApplicationConfig config;
  config.dist_dir = service->dist_dir;
  config.home = service->layout->home();
  const double duration_scale = service->duration_scale;
  const brokers::OwnerBrokerInputs owner_broker_inputs{service->owner_broker_config, service->home,
                                                       service->tovrin_home};
  config.state = start_api_services(runtime, store, std::move(service));
  config.security_audit_layer = audit::security_audit_middleware(config.state.audit);
  config.sign_in_recorder = ledger_sign_in_recorder(config.state.audit->ledger());
  config.sign_out_hook = mcp::mcp_oauth_sign_out_hook(config.state.mcp_oauth_flows, config.state.mcp_oauth_http,
                                                      mcp_oauth_gateway_directory(*config.state.config));
  config.port = port;
  const std::string host = config.state.auth->config.bind_host;
  http::ServerOptions server_options;
  if (const double scale = duration_scale; scale != 1.0) {
    core::DiagLine("WARN").text("OMBREL_TEST_DURATION_SCALE is set; timeouts are shortened").kv("scale", scale).emit();
    server_options = server_options.scaled(scale);
  }
  if (config.state.account_broker) {
    config.account_gate = make_account_gate(config.state, duration_scale);
  }
  AssembledRouters routers = assemble_routers(config);
  http::Server server(runtime, std::move(routers.application), server_options);
  // Held for the life of the process: its socket and its permits belong to
  // the owner broker that serves relayed requests.
  const std::optional<brokers::OwnerBrokerConfig> owner_broker = load_owner_broker(owner_broker_inputs);
  std::function<void()> stop_owner_broker;
  if (owner_broker) {
    stop_owner_broker =
        start_owner_broker(runtime, *owner_broker, std::move(routers.owner_route_set), config.state, duration_scale);
  }
  if (auto bound = server.listen(host, port); !bound) {
    core::write_diag_line("[ERROR] cannot listen on " + host + ":" + std::to_string(port) + ": " +
                          bound.error().message);
    core::flush_diag();
    end_refused_start(1);
  }
  config.state.platform->record_own_api_port(server.port());
  // The address sign-in trusts: a browser opened at another spelling of it
  // (127.0.0.1 for localhost) is refused as an untrusted origin.
  core::write_diag_line("Open " + config.state.auth->config.public_url + " in a browser");
  config.state.chat->start(runtime.next_context().get_executor());
  stop_signals = install_stop_signals(runtime.next_context().get_executor());
  server.start();

  auto stopped = asio::co_spawn(runtime.next_context(), shutdown_signal(*stop_signals), asio::use_future);
  stopped.get();
  const auto signalled = core::real_clock().mono_now();
  // Saved before they stop, the terminals come back as restored tabs.
  if (config.state.terminals) terminals::close_terminals_on_shutdown(*config.state.terminals);
  server.shutdown();
  // Explicitly, while the runtime still runs: the socket goes, the record is
  // cleared and the admission lock ends, whatever order things are destroyed
  // in later.
  if (stop_owner_broker) stop_owner_broker();
  // The turns end before the connections are waited for: a request may wait
  // on a turn, and a turn on a child or on the agent service that nothing
  // else would end. The children are asked first, so that their grace runs
  // while the agent service stops; nothing else holds that service's token,
  // so left running it would be an orphan the next server cannot reach.
  core::Clock& clock = core::real_clock();
  const core::Clock::MonoTime stop_began = clock.mono_now();
  config.state.chat->stop_turns();
  // Relayed voice calls end now, not after up to 900 s: those on the owner
  // broker's hand-over sockets hold no connection the server's stop closes.
  if (config.state.voice_broker && config.state.voice_broker->relays) config.state.voice_broker->relays->stop_all();
  asio::co_spawn(runtime.next_context(), config.state.platform->stop(), asio::use_future).get();
  // The agent service's stop counts against the turns' time.
  const auto drain_limit = std::max<core::Clock::Duration>(kTurnDrainLimit - (clock.mono_now() - stop_began),
                                                           core::Clock::Duration::zero());
  const bool drained =
      asio::co_spawn(runtime.next_context(), config.state.chat->drain_turns(drain_limit, clock), asio::use_future).get();
  if (!drained) {
    core::DiagLine("WARN")
        .text("chat turns still under way at shut-down; leaving them")
        .kv("limit_ms", std::chrono::duration_cast<std::chrono::milliseconds>(kTurnDrainLimit).count())
        .emit();
  }
  drain_connections(server, signalled);
  // What runs in the background ends before the final write.
  config.state.sessions->stop();

  // A deferred, not-forced write must not be lost to the stop signal.
  auto flushed = asio::co_spawn(runtime.next_context(), store::final_persist(store), asio::use_future);
  if (auto result = flushed.get(); !result) {
    core::diag("store-persist", "final write failed: " + result.error().message);
  }
}

// What an earlier life that crashed left running (the agent service on its
// port, command-line turns, their children) is stopped before anything new
// starts; from here on every child is recorded until its group has ended.
void stop_leftover_children(const ServiceConfig& config) {
  const auto folder = store::child_ledger_dir(config.data_dir);
  if (auto sweep = store::stop_leftover_children(folder); sweep.stopped > 0) {
    core::DiagLine("WARN").text("stopped what an earlier run left behind").kv("process_groups", sweep.stopped).emit();
  }
  core::process::set_child_recorder(std::make_shared<store::ChildLedger>(folder));
}

// Temporaries of atomic writes that a crash cut short, beside the service's
// own files: matched by the exact names their writers give them, so nothing
// else in those folders (the agent root is the user's) is touched. Before
// any writer of those files starts.
void sweep_own_temporaries(const ServiceConfig& config) {
  namespace fs = std::filesystem;
  const fs::path tabs(config.terminal_tabs_path);
  const fs::path agent_root = admin::agent_secrets_env_path(config.layout->home()).parent_path();
  struct Place {
    fs::path dir;
    std::vector<core::TempNamePattern> patterns;
  };
  const Place places[] = {
      {tabs.has_parent_path() ? tabs.parent_path() : fs::path("."), {core::default_temp_pattern(tabs.filename().string())}},
      {config.data_dir, {core::default_temp_pattern(voice::kVoiceActiveCallsFile)}},
      {agent_root,
       {admin::secrets_temp_pattern(admin::kSecretsEnvFileName), admin::secrets_temp_pattern(admin::kSecretsCatalogFileName)}},
  };
  std::size_t removed = 0;
  for (const Place& place : places) removed += core::sweep_temporaries(place.dir, place.patterns);
  if (removed > 0) {
    core::DiagLine("WARN").text("removed temporary files that interrupted writes left behind").kv("files", removed).emit();
  }
}

}  // namespace

void run_server(core::Runtime& runtime, StopSignalsPtr& stop_signals) {
  http::install_redaction_hooks();

  auto checked = check_startup_environment();
  if (!checked) refuse(checked.error().message);
  if (auto resolved = resolve_service_settings(*checked, core::process_env()); !resolved) {
    refuse(resolved.error().message);
  }
  // Before any task of the service exists, so that every structured event
  // from here on meets the one collector; it keeps the voice start's refusals.
  if (!core::install_event_collector(voice::voice_diagnostics_layer())) {
    refuse("a structured-event collector was already installed");
  }
  auto service = std::make_shared<ServiceConfig>(std::move(*checked));
  stop_leftover_children(*service);
  sweep_own_temporaries(*service);

  auto run_events = std::make_shared<store::RunEventRegistry>();
  core::Result<store::AppStore> loaded = store::load_store_at(service->store_path, core::real_clock(), *run_events);
  if (!loaded) refuse(loaded.error().message);
  auto store = std::make_shared<store::StoreService>(store::make_store_handle(std::move(*loaded)),
                                                     service->store_path, std::move(run_events));

  service->port = choose_api_port();
  std::printf("Starting Tovrin Ombrel API server on port %u\n", static_cast<unsigned>(service->port));
  std::fflush(stdout);

  build_and_serve_api(runtime, store, std::move(service), stop_signals);
}

int server_main() {
  // First, so that no line of the service waits on its reader of stderr.
  core::start_diag_writer();
  std::unique_ptr<core::Runtime> runtime;
  try {
    runtime = std::make_unique<core::Runtime>();
  } catch (const std::exception& e) {
    core::write_diag_line(std::string("Failed building the Runtime: ") + e.what());
    core::stop_diag_writer();
    return 1;
  }
  runtime->start();
  {
    // Kept until the drain is over, so a further SIGINT or SIGTERM changes
    // nothing, and let go before the io_context it runs on.
    StopSignalsPtr stop_signals;
    run_server(*runtime, stop_signals);
    runtime->stop();
    runtime->join();
    core::default_blocking_pool().shutdown();
  }
  // Last, so that the stop's own lines are among what it writes out; bounded,
  // so a reader that stopped reading cannot hold up the exit.
  core::stop_diag_writer();
  return 0;
}

}  // namespace ombrel::api
