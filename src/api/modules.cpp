#include "api/modules.hpp"

#include <utility>

#include "admin/module.hpp"
#include "agents/module.hpp"
#include "api/routes/public_routes.hpp"
#include "api/routes/redaction_routes.hpp"
#include "api/routes/settings_routes.hpp"
#include "api/routes/sign_in_recorder.hpp"
#include "approvals/module.hpp"
#include "auth/module.hpp"
#include "chat/module.hpp"
#include "cron/module.hpp"
#include "files/module.hpp"
#include "fleet/module.hpp"
#include "kanban/module.hpp"
#include "mcp/module.hpp"
#include "plugins/module.hpp"
#include "projects/module.hpp"
#include "review/module.hpp"
#include "runs/module.hpp"
#include "store/app_store.hpp"
#include "sessions/module.hpp"
#include "skills/module.hpp"
#include "store/module.hpp"
#include "tasks/module.hpp"
#include "terminals/module.hpp"
#include "tovrin/module.hpp"
#include "calls/module.hpp"
#include "calls/voice_service_action.hpp"
#include "voice/module.hpp"

namespace ombrel::api {

namespace {

chat::ChatConfig chat_config(const http::ModuleContext& context, const ServiceConfig& config,
                             const std::shared_ptr<sessions::SessionsService>& sessions,
                             const std::shared_ptr<voice::QuickWorkers>& quick_workers) {
  return chat::ChatConfig{config.layout, config.data_dir, config.duration_scale, config.chat_service_transport,
                          config.max_agent_turns,
                          calls::voice_tool_server_launcher(context.next_executor, sessions, config.duration_scale,
                                                            context.service.clock),
                          quick_workers};
}

approvals::ApprovalsSettings approvals_settings(const ServiceConfig& config, const auth::AuthState& auth) {
  approvals::ApprovalsSettings settings;
  settings.approvers.allowed_emails = config.approval_allowed_emails;
  settings.approvers.dev_bypass_active = auth.config.mode == auth::AuthMode::DevBypass;
  return settings;
}

terminals::TerminalSettings terminal_settings(const ServiceConfig& config) {
  terminals::TerminalSettings settings;
  settings.tabs_path = config.terminal_tabs_path;
  settings.layout = config.layout;
  settings.idle_limit = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(1800.0 * config.duration_scale));
  return settings;
}

auth::SignOutHook sign_out_hook(const http::ModuleContext& context, const ModuleSettings& settings) {
  if (!settings.oauth_flows || !settings.oauth_http) return {};
  return mcp::mcp_oauth_sign_out_hook(settings.oauth_flows, settings.oauth_http, settings.oauth_directory,
                                      context.service);
}

}  // namespace

http::Module web_module(const http::ModuleContext& context, WebSettings settings) {
  http::Module m;
  m.name = "web";
  m.register_routes = [context, settings = std::move(settings)](http::RouteSets& routes) {
    register_core_public_routes(routes.open, settings.dist_dir, context.service);
    register_settings_routes(routes.main, settings.store, settings.auth, settings.home, context.service);
    register_redaction_routes(routes.main);
  };
  return m;
}

// Lowest rank first; a module is handed the services before it that it
// needs.
std::string ModulesRefusal::text() const { return ledger ? ledger->text() : voice.message; }

std::expected<Modules, ModulesRefusal> build_modules(const http::ModuleContext& context,
                                                     const ModuleSettings& settings) {
  const ServiceConfig& config = *settings.config;
  const double scale = config.duration_scale;
  ModuleTable table;
  auto store = store::store_module(context, settings.store);
  table.add(std::move(store.module));
  auto audited = audit::audit_module(context, settings.audit);
  if (!audited) return std::unexpected(ModulesRefusal{std::move(audited.error()), {}});
  auto audit = std::move(*audited);
  table.add(std::move(audit.module));
  auto auth = auth::auth_module(settings.auth, ledger_sign_in_recorder(audit.service->ledger()),
                                sign_out_hook(context, settings));
  table.add(std::move(auth.module));
  auto tovrin = tovrin::tovrin_module(
      context, tovrin::PlatformConfig{config.layout, config.data_dir, config.gateway_registry_path,
                                      tovrin::default_service_timings(scale)});
  table.add(std::move(tovrin.module));
  auto runs = runs::runs_module(store.service);
  table.add(std::move(runs.module));
  if (!settings.voice) return std::unexpected(ModulesRefusal{std::nullopt, settings.voice.error()});
  auto voice = voice::voice_module(context, *settings.voice, store.service->store(), settings.auth);
  table.add(std::move(voice.module));
  auto approvals = approvals::approvals_module(context, approvals_settings(config, *settings.auth), settings.auth,
                                               runs.service);
  table.add(std::move(approvals.module));
  auto sessions = sessions::sessions_module(
      context, store.service, sessions::SessionsConfig{config.layout, config.data_dir, config.store_path, scale});
  table.add(std::move(sessions.module));
  auto chat = chat::chat_module(
      context, store.service, chat_config(context, config, sessions.service, voice.service->quick_workers()),
      chat::ChatCollaborators{voice.service->calls(), tovrin.service, approvals.service->registry(), sessions.service,
                              runs.service});
  table.add(std::move(chat.module));
  auto kanban = kanban::kanban_module(context, settings.kanban, config.data_dir);
  table.add(std::move(kanban.module));
  auto tasks = tasks::tasks_module(
      context, tasks::TasksSettings{settings.auth->config.task_activity_token, config.layout->home()}, store.service,
      kanban.service->bridge());
  table.add(std::move(tasks.module));
  auto skills = skills::skills_module(context, store.service, config.layout, scale);
  table.add(std::move(skills.module));
  auto plugins = plugins::plugins_module(context, config.layout, settings.auth, tovrin::OpsBridgeOptions{}, scale,
                                         settings.plugin_doctor);
  table.add(std::move(plugins.module));
  auto agents = agents::agents_module(context, settings.agents, store.service, config.layout, config.data_dir, scale,
                                      skills.service);
  table.add(std::move(agents.module));
  auto terminals = terminals::terminals_module(context, terminal_settings(config));
  table.add(std::move(terminals.module));
  auto cron = cron::cron_module(context, store.service, config.home, scale);
  table.add(std::move(cron.module));
  auto mcp = mcp::mcp_module(context, tovrin.service, settings.mcp, scale,
                             mcp::McpOauthParts{settings.oauth_flows, settings.oauth_http, settings.oauth_directory,
                                                settings.auth->config.public_url});
  table.add(std::move(mcp.module));
  auto fleet = fleet::fleet_module(
      context, tovrin.service, fleet::FleetOauthParts{settings.oauth_flows, settings.oauth_http, settings.oauth_directory},
      settings.fleet, settings.auth, approvals.service->registry(),
      fleet::BotChatStores{store.service, sessions.service});
  table.add(std::move(fleet.module));
  auto admin = admin::admin_module(context, config.layout, settings.auth, store.service, scale, config.data_dir,
                                   cron.service, settings.admin, plugins.service);
  table.add(std::move(admin.module));
  auto review = review::review_module(context, settings.review);
  table.add(std::move(review.module));
  auto projects = projects::projects_module(context, settings.projects);
  table.add(std::move(projects.module));
  // Last of its rank: its internal routes follow the public ones.
  auto files = files::files_module(context, settings.files, files::files_fleet_of(tovrin.service));
  table.add(std::move(files.module));
  auto calls = calls::calls_module(voice.service, chat.service, sessions.service);
  table.add(std::move(calls.module));
  table.add(api::web_module(
      context, WebSettings{settings.dist_dir, store.service->store(), settings.auth, config.layout->home()}));
  return Modules{std::move(table), store.service, settings.auth, audit.service, tovrin.service};
}

}  // namespace ombrel::api
