#include "api/run_server.hpp"

#include "admin/secrets_file.hpp"
#include "admin/service.hpp"
#include "api/admin_settings.hpp"
#include "api/plugins_settings.hpp"
#include "api/agents_settings.hpp"
#include "api/application.hpp"
#include "api/audit_settings.hpp"
#include "api/auth_settings.hpp"
#include "api/files_settings.hpp"
#include "api/review_settings.hpp"
#include "api/fleet_settings.hpp"
#include "api/projects_settings.hpp"
#include "api/kanban_settings.hpp"
#include "api/mcp_settings.hpp"
#include "api/modules.hpp"
#include "api/owner_route_set.hpp"
#include "api/shutdown.hpp"
#include "api/sign_in_recorder.hpp"
#include "api/startup.hpp"
#include "api/deploy_settings.hpp"
#include "api/tovrin_settings.hpp"
#include "api/voice_settings.hpp"
#include "approvals/registry.hpp"
#include "approvals/service.hpp"
#include "audit/activity_log.hpp"
#include "audit/middleware.hpp"
#include "audit/service.hpp"
#include "audit/startup.hpp"
#include "auth/config.hpp"
#include "auth/oidc.hpp"
#include "auth/state.hpp"
#include "brokers/owner/accept_loop.hpp"
#include "brokers/account/account_config.hpp"
#include "brokers/owner/listener.hpp"
#include "brokers/owner/owner_connection.hpp"
#include "brokers/owner/owner_config.hpp"
#include "voice/calls/voice_service.hpp"
#include "voice/calls/voice_service_action.hpp"
#include "chat/service.hpp"
#include "core/background.hpp"
#include "core/blocking.hpp"
#include "core/diag.hpp"
#include "core/env.hpp"
#include "core/fs_temp.hpp"
#include "core/process/child_limit.hpp"
#include "core/runtime.hpp"
#include "core/service_context.hpp"
#include "cron/service.hpp"
#include "http/redaction_hooks.hpp"
#include "http/server.hpp"
#include "agents/service.hpp"
#include "core/service_context.hpp"
#include "kanban/service.hpp"
#include "review/service.hpp"
#include "plugins/service.hpp"
#include "skills/service.hpp"
#include "tasks/service.hpp"
#include "mcp/oauth/oauth_client.hpp"
#include "mcp/oauth/oauth_flows.hpp"
#include "mcp/oauth/oauth_sweep.hpp"
#include "mcp/routes.hpp"
#include "terminals/maintenance.hpp"
#include "terminals/service.hpp"
#include "sessions/service.hpp"
#include "store/app_store.hpp"
#include "store/child_ledger.hpp"
#include "store/load.hpp"
#include "store/persist.hpp"
#include "store/service.hpp"
#include "tovrin/platform.hpp"
#include "voice/broker_tasks.hpp"
#include "voice/gpt_live_diagnostics.hpp"

#include <unistd.h>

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
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
  auto opened = audit::AuditService::open(resolve_security_audit_log_path(core::process_env(), home),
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

// The gateways' RPC tokens are read here, once, from the process's
// environment.
mcp::McpOauthGatewayDirectory mcp_oauth_gateway_directory(const ServiceConfig& config) {
  return {config.gateway_registry_path, gateway_token_source(read_gateway_tokens(core::process_env(), process_environment_names()))};
}

// The subsystems' services and the shared state of the routes, built in
// order before any router: authentication refuses an unsafe configuration
// before the ledger is touched; the ledger is verified before anything is
// served. Nothing built here works in the background yet: the module table
// (modules.hpp) starts that once everything is built.
ApiState start_api_services(core::Runtime& runtime, const core::ServiceContext& context,
                            const store::StoreServicePtr& store, std::shared_ptr<const ServiceConfig> config) {
  const std::uint16_t port = config->port;
  // First: an account-mode instance that cannot trust its broker file serves
  // nothing at all.
  auto account_broker = brokers::load_account_broker_settings(config->account_broker_config);
  if (!account_broker) refuse(std::string(brokers::kAccountBrokerRefusalPrefix) + std::string(account_broker.error()));
  if (account_broker->repeated_identity_key) core::diag("WARN", brokers::kAccountBrokerRepeatedIdentityWarning);

  auth::AuthResult<std::shared_ptr<auth::AuthState>> auth_state =
      asio::co_spawn(runtime.next_context(),
                     auth::build_auth_state(port, read_auth_places(core::process_env()), context.clock),
                     asio::use_future)
          .get();
  if (!auth_state) refuse(auth::auth_startup_failure(auth_state.error()));

  std::shared_ptr<audit::AuditService> audit_service = open_audit_service(*config);
  // The voice and speech settings are read once, here.
  auto voice_settings = read_voice_service_settings(core::process_env(), config->layout, config->data_dir,
                                                    config->live_voice_feature, config->nominatim_url,
                                                    config->duration_scale);
  if (!voice_settings) refuse(voice_settings.error().message);
  auto voice_service = std::make_shared<voice::VoiceService>(
      context, std::move(*voice_settings),
      voice::VoiceCollaborators{store->store(), *auth_state,
                                [runtime = &runtime] { return runtime->next_context().get_executor(); }});

  sessions::SessionsConfig sessions_config{config->layout, config->data_dir, config->store_path,
                                           config->duration_scale};
  auto sessions_service = std::make_shared<sessions::SessionsService>(store, std::move(sessions_config), context);
  tovrin::PlatformConfig platform_config{config->layout, config->data_dir, config->gateway_registry_path,
                                         tovrin::default_service_timings(config->duration_scale)};
  auto platform = std::make_shared<tovrin::Platform>(std::move(platform_config), context.clock);
  auto approvals = std::make_shared<approvals::Registry>(context.clock);
  chat::ChatConfig chat_config{config->layout, config->data_dir, config->duration_scale,
                               config->chat_service_transport, config->max_agent_turns,
                               calls::voice_tool_server_launcher(
                                   [runtime = &runtime] { return runtime->next_context().get_executor(); },
                                   sessions_service, config->duration_scale, context.clock),
                               voice_service->quick_workers()};
  auto chat_service =
      chat::make_chat_service(context, store, voice_service->calls(), platform, approvals, sessions_service,
                              std::move(chat_config));
  auto kanban_service = std::make_shared<kanban::KanbanService>(
      context, read_kanban_settings(core::process_env(), config->duration_scale), config->data_dir);
  terminals::TerminalSettings terminal_settings;
  terminal_settings.tabs_path = config->terminal_tabs_path;
  terminal_settings.layout = config->layout;
  terminal_settings.idle_limit = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(1800.0 * config->duration_scale));
  auto terminal_service = std::make_shared<terminals::TerminalService>(context, std::move(terminal_settings));

  ApiState state;
  state.config = std::move(config);
  state.store = store->store();
  state.store_service = store;
  state.auth = std::move(*auth_state);
  state.audit = std::move(audit_service);
  state.sessions = std::move(sessions_service);
  state.platform = std::move(platform);
  state.chat = std::move(chat_service);
  approvals::ApprovalsSettings approvals_settings;
  approvals_settings.approvers.allowed_emails = state.config->approval_allowed_emails;
  approvals_settings.approvers.dev_bypass_active = state.auth->config.mode == auth::AuthMode::DevBypass;
  state.approvals = std::make_shared<approvals::ApprovalsService>(
      context, std::move(approvals_settings),
      approvals::ApprovalsCollaborators{std::move(approvals), state.auth, state.chat});
  state.voice = std::move(voice_service);
  state.kanban = std::move(kanban_service);
  state.terminals = std::move(terminal_service);
  state.cron = std::make_shared<cron::CronService>(state.store_service, state.config->home, context,
                                                   state.config->duration_scale);
  state.account_broker = std::move(account_broker->settings);
  build_mcp_oauth_state(state);
  const mcp::McpOauthGatewayDirectory oauth_directory = mcp_oauth_gateway_directory(*state.config);
  state.mcp = std::make_shared<mcp::McpService>(
      context, state.platform, read_mcp_settings(core::process_env()), state.config->duration_scale,
      mcp::McpOauthParts{state.mcp_oauth_flows, state.mcp_oauth_http, oauth_directory,
                         state.auth->config.public_url});
  fleet::FleetSettings fleet_settings = read_fleet_settings(
      core::process_env(), state.config->duration_scale,
      approvals::ApproverPolicy{state.config->approval_allowed_emails,
                                state.auth->config.mode == auth::AuthMode::DevBypass});
  fleet_settings.deploy = read_deploy_settings(
      core::process_env(), state.config->data_dir,
      std::shared_ptr<const auth::AuthConfig>(state.auth, &state.auth->config), fleet_settings.approver);
  state.fleet = std::make_shared<fleet::FleetService>(
      context, state.platform, fleet::FleetOauthParts{state.mcp_oauth_flows, state.mcp_oauth_http, oauth_directory},
      std::move(fleet_settings), state.auth, state.approvals->registry(),
      fleet::BotChatStores{state.store_service, state.sessions});
  state.skills = std::make_shared<skills::SkillsService>(context, state.store_service, state.config->layout,
                                                         state.config->duration_scale);
  state.agents = std::make_shared<agents::AgentsService>(
      context, read_agents_settings(core::process_env()), state.store_service, state.config->layout,
      state.config->data_dir, state.config->duration_scale, state.skills);
  state.tasks = std::make_shared<tasks::TasksService>(
      context, tasks::TasksSettings{state.auth->config.task_activity_token, state.config->layout->home()},
      state.store_service, state.kanban->bridge());
  state.admin = std::make_shared<admin::AdminService>(
      context, state.config->layout, state.auth, tovrin::OpsBridgeOptions{}, state.store_service,
      state.config->duration_scale, state.config->data_dir, state.cron, read_admin_settings(core::process_env()));
  state.files = std::make_shared<files::FilesService>(
      context,
      read_files_settings(core::process_env(), process_environment_names(), state.config->layout,
                          state.config->duration_scale),
      files::files_fleet_of(state.platform));
  state.review = std::make_shared<review::ReviewService>(
      context, read_review_settings(core::process_env(), state.config->duration_scale));
  state.plugins = std::make_shared<plugins::PluginsService>(context, state.config->layout, state.auth,
                                                            tovrin::OpsBridgeOptions{}, state.config->duration_scale,
                                                            read_plugin_doctor_settings(core::process_env()));
  state.admin->hand_plugins(state.plugins);
  state.projects = std::make_shared<projects::ProjectsService>(
      context, read_projects_settings(core::process_env(), process_environment_names(), *state.config));
  return state;
}

// The owner broker: the socket relayed requests arrive on and its accept
// loop, a module of its own. Last in the module table, so that at the stop
// it ends first: once the listener has closed (the socket goes, the record
// is cleared and the admission lock ends while the runtime still runs) and
// before any other module stops. Its file is read once the routers are
// built, and the broker is up before the server listens. A refused file or
// socket ends the start with its own line and status: not one of the
// status-78 refusals.
class OwnerBrokerService {
 public:
  OwnerBrokerService(core::Runtime& runtime, core::Clock& clock, brokers::OwnerBrokerInputs inputs,
                     const ApiState& state, double duration_scale)
      : runtime_(runtime), clock_(clock), inputs_(std::move(inputs)), state_(state), duration_scale_(duration_scale) {}

  // The set relayed requests run through, once the routers are assembled.
  void take_route_set(http::Router route_set) { route_set_ = std::move(route_set); }

  void start() {
    config_ = load_config();
    if (config_) stop_ = start_listener();
  }

  void stop() {
    if (stop_) std::exchange(stop_, {})();
  }

 private:
  std::optional<brokers::OwnerBrokerConfig> load_config() const {
    auto loaded = brokers::load_owner_broker_config(inputs_);
    if (!loaded) refuse_start(loaded.error());
    if (*loaded && (*loaded)->repeated_identity_key) core::diag("WARN", brokers::kOwnerBrokerRepeatedIdentityWarning);
    return std::move(*loaded);
  }

  // The socket under its admission lock, and its accept loop. Returns the
  // stop that runs the listener's clean-up.
  std::function<void()> start_listener() {
    auto guard = brokers::set_up_owner_broker_listener(*config_->state, runtime_.next_context().get_executor());
    if (!guard) refuse_start(guard.error());
    // Relayed requests run through the route set on the broker's own copy of
    // the routes' state, and each one is recorded in the security ledger.
    brokers::OwnerConnectionOptions options(clock_);
    options.security_audit = state_.audit->ledger();
    options = options.scaled(duration_scale_);
    auto serve = brokers::owner_connection_task(bind_owner_route_set(std::move(route_set_), state_),
                                                std::move(options));
    brokers::AcceptLoopOptions loop_options(clock_);
    const auto listener_executor = guard->parts().acceptor->get_executor();
    for (std::size_t i = 0; i < runtime_.size(); ++i) {
      const asio::any_io_executor worker = runtime_.context(i).get_executor();
      if (worker != listener_executor) loop_options.more_workers.push_back(worker);
    }
    return brokers::spawn_owner_broker_accept_loop(std::move(*guard), config_->state, std::move(serve),
                                                   std::move(loop_options));
  }

  [[noreturn]] static void refuse_start(std::string_view reason) {
    core::write_diag_line(std::string(brokers::kOwnerBrokerRefusalPrefix) + std::string(reason));
    core::flush_diag();
    end_refused_start(kOwnerBrokerRefusedExitStatus);
  }

  core::Runtime& runtime_;
  core::Clock& clock_;
  const brokers::OwnerBrokerInputs inputs_;
  const ApiState& state_;
  const double duration_scale_;
  http::Router route_set_;
  // Held for the life of the service: its socket and its permits belong to
  // the broker that serves relayed requests.
  std::optional<brokers::OwnerBrokerConfig> config_;
  std::function<void()> stop_;
};

// Without the platform the service starts and serves, and every chat,
// agent and terminal fails later with a missing command: said once at the
// start instead, with the places looked in. An account-mode instance relays
// that work to the owner's and needs no install of its own.
void warn_without_platform_install(const ServiceConfig& config) {
  if (config.account_broker_config || config.layout->install_dir()) return;
  std::string places;
  for (const std::string& place : config.layout->install_places()) {
    if (!places.empty()) places += ',';
    places += place;
  }
  core::DiagLine("WARN")
      .text("no Tovrin install found; chats, agents and terminals need one")
      .kv("looked_in", places)
      .emit();
}

// Requests still in flight at the stop get this long, counted from the stop
// signal, to finish by themselves; then their handlers are cancelled, which
// ends the children they run with their process groups. The connections get
// until the drain limit to close; a stop does not wait longer, so that it
// ends within ten seconds whatever a client or a handler does.
constexpr std::chrono::seconds kRequestGrace{3};
constexpr std::chrono::seconds kConnectionDrainLimit{8};

// Waits for the server's connections within the bounds above.
void drain_connections(http::Server& server, const core::Clock& clock, core::Clock::MonoTime signalled) {
  auto left_until = [&clock, signalled](core::Clock::Duration bound) {
    return std::max<core::Clock::Duration>(bound - (clock.mono_now() - signalled), core::Clock::Duration::zero());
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
void build_and_serve_api(core::Runtime& runtime, std::shared_ptr<const core::ServiceContext> context,
                         const store::StoreServicePtr& store, std::shared_ptr<const ServiceConfig> service,
                         PortReservation& reserved_port, StopSignalsPtr& stop_signals) {
  const std::uint16_t port = service->port;
  ApplicationConfig config;
  config.dist_dir = service->dist_dir;
  config.home = service->layout->home();
  const double duration_scale = service->duration_scale;
  const brokers::OwnerBrokerInputs owner_broker_inputs{service->owner_broker_config, service->home,
                                                       service->tovrin_home};
  config.state = start_api_services(runtime, *context, store, std::move(service));
  config.security_audit_layer = audit::security_audit_middleware(config.state.audit);
  config.sign_in_recorder = ledger_sign_in_recorder(config.state.audit->ledger());
  config.sign_out_hook = config.state.mcp->sign_out_hook();
  config.port = port;
  config.next_executor = [runtime = &runtime] { return runtime->next_context().get_executor(); };
  config.context = context;
  const std::string host = config.state.auth->config.bind_host;
  http::ServerOptions server_options;
  if (const double scale = duration_scale; scale != 1.0) {
    core::DiagLine("WARN").text("OMBREL_TEST_DURATION_SCALE is set; timeouts are shortened").kv("scale", scale).emit();
    server_options = server_options.scaled(scale);
  } else if (auto ignored = core::read_test_duration_scale().ignored) {
    // A typo in a test's setting would otherwise run it at full length
    // without a word.
    core::DiagLine("WARN")
        .text("OMBREL_TEST_DURATION_SCALE is not a number in (0, 1]; it is ignored and timeouts are not shortened")
        .kv("value", *ignored)
        .emit();
  }
  if (config.state.account_broker) {
    config.account_gate = make_account_gate(config.state, duration_scale, context->clock);
  }
  auto owner_broker = std::make_shared<OwnerBrokerService>(runtime, context->clock, owner_broker_inputs,
                                                           config.state, duration_scale);
  ModuleTable modules = build_module_table(config);
  modules.add(service_module("owner broker", owner_broker));
  // Building the routers starts nothing: the modules start once every route
  // is in place, the owner broker with its set.
  AssembledRouters routers = assemble_routers(config, modules);
  owner_broker->take_route_set(std::move(routers.owner_route_set));
  if (auto started = modules.start(); !started) refuse(started.error().message);
  http::Server server(runtime, context->clock, std::move(routers.application), server_options);
  // Caught before the port is bound: a client may connect (and a supervisor
  // signal) as soon as the listener exists, and a stop that comes then is
  // queued for the stop below rather than ending the process unsaved.
  stop_signals = install_stop_signals(runtime.next_context().get_executor());
  if (auto bound = server.listen(host, port); !bound) {
    // The server's reason already begins with the address.
    const std::string address = host + ":" + std::to_string(port);
    std::string_view reason = bound.error().message;
    if (reason.starts_with(address + ": ")) reason.remove_prefix(address.size() + 2);
    core::write_diag_line("[ERROR] cannot listen on " + address + ": " + std::string(reason));
    core::flush_diag();
    end_refused_start(1);
  }
  reserved_port.release();
  config.state.platform->record_own_api_port(server.port());
  // Once nothing can refuse the start any more: a refused start says one line.
  warn_without_platform_install(*config.state.config);
  // The address sign-in trusts: a browser opened at another spelling of it
  // (127.0.0.1 for localhost) is refused as an untrusted origin.
  core::write_diag_line("Open " + config.state.auth->config.public_url + " in a browser");
  modules.serving();
  server.start();

  auto stopped = asio::co_spawn(runtime.next_context(), shutdown_signal(*stop_signals), asio::use_future);
  stopped.get();
  const auto signalled = context->clock.mono_now();
  modules.closing();
  server.shutdown();
  // The owner broker's socket goes first (last in the table). What requests
  // may wait on ends before the connections are waited for: a request may
  // wait on a turn, and a turn on a child or on the agent service that
  // nothing else would end.
  const auto stop_began = context->clock.mono_now();
  modules.stop();
  modules.drain(stop_began + kStopDrainLimit);
  drain_connections(server, context->clock, signalled);
  // What runs in the background ends, then the final write.
  modules.finish();
}

// What an earlier life that crashed left running (the agent service on its
// port, command-line turns, their children) is stopped before anything new
// starts; from here on every child is recorded until its group has ended.
std::shared_ptr<core::process::ChildRecorder> stop_leftover_children(const ServiceConfig& config) {
  const auto folder = store::child_ledger_dir(config.data_dir);
  if (auto sweep = store::stop_leftover_children(folder); sweep.stopped > 0) {
    core::DiagLine("WARN").text("stopped what an earlier run left behind").kv("process_groups", sweep.stopped).emit();
  }
  // Before the context, which records its children here.
  auto recorder = std::make_shared<store::ChildLedger>(folder, core::default_blocking_pool());
  core::process::set_child_recorder(recorder);
  return recorder;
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
  // The one context every service reads time, files and its children's
  // records through; its child limit bounds every short-lived child from
  // here on.
  auto context = std::make_shared<const core::ServiceContext>(
      core::real_service_context(stop_leftover_children(*service), runtime.size()));
  core::process::set_child_limit(context->child_limit);
  sweep_own_temporaries(*service);

  auto run_events = std::make_shared<store::RunEventRegistry>(*context, &context->clock);
  core::Result<store::AppStore> loaded = store::load_store_at(service->store_path, context->clock, *run_events);
  if (!loaded) refuse(loaded.error().message);
  auto store = std::make_shared<store::StoreService>(*context, store::make_store_handle(std::move(*loaded)),
                                                     service->store_path, std::move(run_events));

  service->port = choose_api_port();
  PortReservation reserved_port;
  if (service->port == 0) {
    if (auto host = auth::expected_bind_host()) {
      if (auto reserved = PortReservation::on(*host)) {
        service->port = reserved->port();
        reserved_port = std::move(*reserved);
      }
    }
  }
  std::printf("Starting Tovrin Ombrel API server on port %u\n", static_cast<unsigned>(service->port));
  std::fflush(stdout);

  build_and_serve_api(runtime, std::move(context), store, std::move(service), reserved_port, stop_signals);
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
    // Kept until the drain is over, so a further stop signal changes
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
