#include "api/run_server.hpp"

#include "admin/secrets/secrets_file.hpp"
#include "admin/service.hpp"
#include "api/tool_settings/admin_settings.hpp"
#include "api/tool_settings/plugins_settings.hpp"
#include "api/settings/agents_settings.hpp"
#include "api/application.hpp"
#include "api/settings/audit_settings.hpp"
#include "api/settings/auth_settings.hpp"
#include "api/tool_settings/files_settings.hpp"
#include "api/tool_settings/review_settings.hpp"
#include "api/tool_settings/fleet_settings.hpp"
#include "api/tool_settings/projects_settings.hpp"
#include "api/settings/kanban_settings.hpp"
#include "api/tool_settings/mcp_settings.hpp"
#include "api/modules.hpp"
#include "api/owner_route_set.hpp"
#include "api/shutdown.hpp"
#include "api/routes/sign_in_recorder.hpp"
#include "api/startup.hpp"
#include "api/tool_settings/deploy_settings.hpp"
#include "api/settings/tovrin_settings.hpp"
#include "api/settings/voice_settings.hpp"
#include "approvals/registry.hpp"
#include "approvals/service.hpp"
#include "audit/activity_log.hpp"
#include "audit/middleware.hpp"
#include "audit/service.hpp"
#include "audit/startup.hpp"
#include "auth/config/config.hpp"
#include "auth/login/oidc.hpp"
#include "auth/state.hpp"
#include "brokers/account/account_config.hpp"
#include "brokers/contract/contract.hpp"
#include "brokers/owner/owner_config.hpp"
#include "brokers/owner/service.hpp"
#include "voice/service.hpp"
#include "chat/service.hpp"
#include "core/runtime/background.hpp"
#include "core/runtime/blocking.hpp"
#include "core/diag.hpp"
#include "core/env/env.hpp"
#include "core/files/fs_temp.hpp"
#include "core/process/child_limit.hpp"
#include "core/runtime/runtime.hpp"
#include "core/service_context.hpp"
#include "cron/service.hpp"
#include "http/redaction/redaction_hooks.hpp"
#include "http/server/server.hpp"
#include "kanban/service.hpp"
#include "review/service.hpp"
#include "plugins/service.hpp"
#include "skills/service.hpp"
#include "tasks/service.hpp"
#include "mcp/oauth/oauth_client.hpp"
#include "mcp/oauth/oauth_flows.hpp"
#include "mcp/oauth/oauth_sweep.hpp"
#include "mcp/service.hpp"
#include "terminals/maintenance.hpp"
#include "terminals/service.hpp"
#include "sessions/service.hpp"
#include "store/app_store.hpp"
#include "store/logs/child_ledger.hpp"
#include "store/persist/load.hpp"
#include "store/persist/persist.hpp"
#include "store/places.hpp"
#include "store/service.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/service.hpp"
#include "voice/broker/broker_tasks.hpp"
#include "voice/gpt_live/gpt_live_diagnostics.hpp"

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

// The MCP OAuth flow table and its one gateway client, built once before
// the modules. The client's bounds are static, so a failure here is a
// broken build, not a refused configuration.
void build_mcp_oauth_parts(ModuleSettings& settings, core::BlockingPool& pool, double duration_scale) {
  auto client = mcp::make_mcp_oauth_http_client(pool);
  if (!client) {
    core::diag_fatal(std::string(mcp::kMcpOauthClientBuildFailure));
    std::abort();
  }
  settings.oauth_http = std::move(*client);
  settings.oauth_flows = std::make_shared<mcp::McpOauthFlowTable>(std::chrono::duration_cast<core::Clock::Duration>(
      std::chrono::duration<double>(static_cast<double>(mcp::kMcpOauthFlowLife.count()) * duration_scale)));
}

// The subsystems' settings read from the environment, once.
void read_subsystem_settings(ModuleSettings& settings, const core::ServiceContext& context) {
  const ServiceConfig& config = *settings.config;
  const core::EnvLookup& env = core::process_env();
  const std::string& home = config.layout->home();
  settings.audit = {resolve_security_audit_log_path(env, home), tovrin::activity_log_in(home)};
  settings.voice = read_voice_service_settings(env, config.layout, config.data_dir, config.live_voice_feature,
                                               config.nominatim_url, config.duration_scale);
  settings.kanban = read_kanban_settings(env, config.duration_scale);
  build_mcp_oauth_parts(settings, context.blocking, config.duration_scale);
  // The gateways' RPC tokens are read here, once.
  settings.oauth_directory = {config.gateway_registry_path,
                              gateway_token_source(read_gateway_tokens(env, process_environment_names()))};
  settings.mcp = read_mcp_settings(env);
  const auth::AuthState& auth = *settings.auth;
  settings.fleet = read_fleet_settings(env, config.duration_scale,
                                       approvals::ApproverPolicy{config.approval_allowed_emails,
                                                                 auth.config.mode == auth::AuthMode::DevBypass});
  settings.fleet.deploy = read_deploy_settings(
      env, config.data_dir, std::shared_ptr<const auth::AuthConfig>(settings.auth, &settings.auth->config),
      settings.fleet.approver);
  settings.agents = read_agents_settings(env);
  settings.admin = read_admin_settings(env);
  settings.files = read_files_settings(env, process_environment_names(), config.layout, config.duration_scale);
  settings.review = read_review_settings(env, config.duration_scale);
  settings.plugin_doctor = read_plugin_doctor_settings(env);
  settings.projects = read_projects_settings(env, process_environment_names(), config);
}

// The account mode's built-in route contract, read before its settings are:
// a broken one is a broken build, and stops the process.
void check_account_contract() {
  if (const auto& contract = brokers::load_account_contract(); !contract) {
    core::diag_fatal(contract.error());
    std::abort();
  }
}

// What the modules are built from, in the order of its refusals: an
// account-mode instance that cannot trust its broker file serves nothing at
// all; authentication refuses an unsafe configuration before the ledger is
// touched (the audit module opens it).
ModuleSettings resolve_module_settings(core::Runtime& runtime, const core::ServiceContext& context,
                                       const store::StoreServicePtr& store, std::shared_ptr<const ServiceConfig> config,
                                       std::shared_ptr<const brokers::AccountBrokerSettings>& account_broker) {
  if (config->account_broker_config) check_account_contract();
  auto account = brokers::load_account_broker_settings(config->account_broker_config, context.files);
  if (!account) refuse(std::string(brokers::kAccountBrokerRefusalPrefix) + std::string(account.error()));
  if (account->repeated_identity_key) core::diag("WARN", brokers::kAccountBrokerRepeatedIdentityWarning);
  account_broker = std::move(account->settings);

  auth::AuthResult<std::shared_ptr<auth::AuthState>> auth_state =
      asio::co_spawn(runtime.next_context(),
                     auth::build_auth_state(config->port, read_auth_places(core::process_env()), context),
                     asio::use_future)
          .get();
  if (!auth_state) refuse(auth::auth_startup_failure(auth_state.error()));

  ModuleSettings settings;
  settings.dist_dir = config->dist_dir;
  settings.config = std::move(config);
  settings.store = store;
  settings.auth = std::move(*auth_state);
  read_subsystem_settings(settings, context);
  return settings;
}

// Every module, in the list's order (modules.hpp). A ledger that cannot be
// trusted stops the start; this is not one of the status-78 refusals.
Modules build_service_modules(const http::ModuleContext& context, const ModuleSettings& settings) {
  auto built = build_modules(context, settings);
  if (built) return std::move(*built);
  if (!built.error().ledger) refuse(built.error().voice.message);
  core::write_diag_line(audit::security_audit_startup_failure(*built.error().ledger));
  core::flush_diag();
  end_refused_start(1);
}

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

void warn_of_duration_scale(double scale, http::ServerOptions& server_options) {
  if (scale != 1.0) {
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
}

[[noreturn]] void refuse_owner_broker(const core::Error& refusal) {
  core::write_diag_line(refusal.message);
  core::flush_diag();
  end_refused_start(kOwnerBrokerRefusedExitStatus);
}

[[noreturn]] void refuse_listen(const std::string& host, std::uint16_t port, const core::Error& error) {
  // The server's reason already begins with the address.
  const std::string address = host + ":" + std::to_string(port);
  std::string_view reason = error.message;
  if (reason.starts_with(address + ": ")) reason.remove_prefix(address.size() + 2);
  core::write_diag_line("[ERROR] cannot listen on " + address + ": " + std::string(reason));
  core::flush_diag();
  end_refused_start(1);
}

// The serving phase: builds the modules, assembles the application, binds,
// serves until the stop signal has been handled, stops the modules phase by
// phase, waiting for every connection to close before the last phase.
void build_and_serve_api(core::Runtime& runtime, std::shared_ptr<const core::ServiceContext> context,
                         const store::StoreServicePtr& store, std::shared_ptr<const ServiceConfig> service,
                         PortReservation& reserved_port, StopSignalsPtr& stop_signals) {
  const std::uint16_t port = service->port;
  const double duration_scale = service->duration_scale;
  const brokers::OwnerBrokerInputs owner_broker_inputs{service->owner_broker_config, service->home,
                                                       service->tovrin_home};
  const http::ModuleContext module_context{*context,
                                           [runtime = &runtime] { return runtime->next_context().get_executor(); }};
  ApplicationConfig config;
  config.dist_dir = service->dist_dir;
  config.duration_scale = duration_scale;
  config.port = port;
  config.context = context;
  const ModuleSettings settings = resolve_module_settings(runtime, *context, store, service, config.account_broker);
  auto modules = std::make_shared<Modules>(build_service_modules(module_context, settings));
  config.auth = modules->auth;
  config.security_audit_layer = audit::security_audit_middleware(modules->audit);
  const std::string host = config.auth->config.bind_host;
  http::ServerOptions server_options;
  warn_of_duration_scale(duration_scale, server_options);
  if (config.account_broker) {
    config.account_gate = make_account_gate(config.account_broker, duration_scale, context->clock, context->diag);
  }
  // Building the routers starts nothing: the modules start once every route
  // is in place, then the owner broker with its set (relayed requests run
  // through it, holding the modules whose handlers it serves).
  AssembledRouters routers = assemble_routers(config, modules->table);
  brokers::OwnerBrokerService owner_broker(runtime, *context, owner_broker_inputs,
                                           bind_owner_route_set(std::move(routers.owner_route_set), modules),
                                           modules->audit->ledger(), duration_scale);
  if (auto started = modules->table.start(); !started) refuse(started.error().message);
  if (auto started = owner_broker.start(); !started) refuse_owner_broker(started.error());
  http::Server server(runtime, *context, std::move(routers.application), server_options);
  // Caught before the port is bound: a client may connect (and a supervisor
  // signal) as soon as the listener exists, and a stop that comes then is
  // queued for the stop below rather than ending the process unsaved.
  stop_signals = install_stop_signals(runtime.next_context().get_executor());
  if (auto bound = server.listen(host, port); !bound) refuse_listen(host, port, bound.error());
  reserved_port.release();
  modules->platform->record_own_api_port(server.port());
  // Once nothing can refuse the start any more: a refused start says one line.
  warn_without_platform_install(*service);
  // The address sign-in trusts: a browser opened at another spelling of it
  // (127.0.0.1 for localhost) is refused as an untrusted origin.
  core::write_diag_line("Open " + config.auth->config.public_url + " in a browser");
  modules->table.serving();
  server.start();

  auto stopped = asio::co_spawn(runtime.next_context(), shutdown_signal(*stop_signals), asio::use_future);
  stopped.get();
  const auto signalled = context->clock.mono_now();
  modules->table.closing();
  server.shutdown();
  // The owner broker's socket goes first, once the listener has closed and
  // before any module stops. What requests may wait on ends before the
  // connections are waited for: a request may wait on a turn, and a turn on
  // a child or on the agent service that nothing else would end.
  owner_broker.stop();
  const auto stop_began = context->clock.mono_now();
  modules->table.stop();
  modules->table.drain(stop_began + kStopDrainLimit);
  drain_connections(server, context->clock, signalled);
  // What runs in the background ends, then the final write.
  modules->table.finish();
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
      {config.data_dir, {core::default_temp_pattern(store::kVoiceCallsFileName)}},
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
  if (!core::install_event_collector(voice::voice_diagnostics_layer(core::process_diag_output()))) {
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
