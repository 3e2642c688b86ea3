#pragma once

// The service's modules, in one list (modules.cpp): each subsystem folder's
// module function, called in the layer order of scripts/check-layers (which
// checks the list against its ranks), each handed the services before it
// that it needs. The table they go into starts them in that order and stops
// them in reverse, phase by phase (module_table.hpp).

#include <memory>
#include <string>

#include "admin/service.hpp"
#include "agents/service.hpp"
#include "api/config.hpp"
#include "api/module_table.hpp"
#include "audit/module.hpp"
#include "auth/state.hpp"
#include "files/service.hpp"
#include "fleet/service.hpp"
#include "http/module.hpp"
#include "kanban/service.hpp"
#include "mcp/service.hpp"
#include "plugins/service.hpp"
#include "projects/service.hpp"
#include "review/service.hpp"
#include "store/service.hpp"
#include "voice/service.hpp"

namespace ombrel::api {

using http::kStopDrainLimit;

// Everything the modules are built from, resolved once at start-up (the
// environment read, the broker and authentication files checked) before
// any module is built.
struct ModuleSettings {
  std::shared_ptr<const ServiceConfig> config;
  // The loaded store.
  store::StoreServicePtr store;
  // The authentication configuration with its credentials: resolved first,
  // so an unsafe configuration refuses the start before the ledger is
  // touched.
  std::shared_ptr<auth::AuthState> auth;
  audit::AuditSettings audit;
  voice::VoiceServiceSettings voice;
  kanban::KanbanSettings kanban;
  mcp::McpSettings mcp;
  // The MCP OAuth flows in progress (shared by their routes, the sweep, the
  // fleet and sign-out) and the one bounded client of every gateway OAuth
  // call; without both the OAuth routes are absent.
  std::shared_ptr<mcp::McpOauthFlowTable> oauth_flows;
  std::shared_ptr<const mcp::McpOauthHttpClient> oauth_http;
  mcp::McpOauthGatewayDirectory oauth_directory;
  fleet::FleetSettings fleet;
  agents::AgentsSettings agents;
  admin::AdminSettings admin;
  files::FilesSettings files;
  review::ReviewSettings review;
  plugins::DoctorSettings plugin_doctor;
  projects::ProjectsSettings projects;
  std::string dist_dir;
};

// What the service's own routes read.
struct WebSettings {
  // The built web client.
  std::string dist_dir;
  store::StoreHandle store;
  std::shared_ptr<auth::AuthState> auth;
  // The user's home directory: the runtime themes are under it.
  std::string home;
};

// The service's own routes: the web client's public files and build
// information, the settings and the redaction rules.
http::Module web_module(const http::ModuleContext& context, WebSettings settings);

// The built modules, and the services start-up and the assembly reach
// besides the table.
struct Modules {
  ModuleTable table;
  store::StoreServicePtr store;
  std::shared_ptr<auth::AuthState> auth;
  std::shared_ptr<audit::AuditService> audit;
  std::shared_ptr<tovrin::Platform> platform;
};

// A ledger that cannot be trusted is the error (audit::security_audit_
// startup_failure says it).
audit::AuditResult<Modules> build_modules(const http::ModuleContext& context, const ModuleSettings& settings);

}  // namespace ombrel::api
