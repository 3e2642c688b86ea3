#pragma once

// The one state value handed to every route of the main router: the shared
// objects that route handlers need, built once at start-up and only read
// afterwards (each guards its own mutable parts). Copying it copies shared
// pointers, nothing else.

#include <memory>

#include "api/config.hpp"
#include "auth/state.hpp"
#include "store/handle.hpp"

namespace ombrel::approvals {
class ApprovalsService;
}

namespace ombrel::brokers {
struct AccountBrokerSettings;
}

namespace ombrel::audit {
class AuditService;
}

namespace ombrel::store {
class StoreService;
}

namespace ombrel::sessions {
class SessionsService;
}

namespace ombrel::tovrin {
class Platform;
}

namespace ombrel::chat {
class ChatService;
}

namespace ombrel::voice {
class VoiceService;
}

namespace ombrel::kanban {
class KanbanService;
}

namespace ombrel::tasks {
class TasksService;
}

namespace ombrel::skills {
class SkillsService;
}

namespace ombrel::agents {
class AgentsService;
}

namespace ombrel::admin {
class AdminService;
}

namespace ombrel::cron {
class CronService;
}
namespace ombrel::terminals {
class TerminalService;
}
namespace ombrel::mcp {
class McpOauthFlowTable;
class McpOauthHttpClient;
class McpService;
}

namespace ombrel::files {
class FilesService;
}

namespace ombrel::review {
class ReviewService;
}

namespace ombrel::fleet {
class FleetService;
}

namespace ombrel::plugins {
class PluginsService;
}

namespace ombrel::projects {
class ProjectsService;
}

namespace ombrel::api {

struct ApiState {
  // The service's configuration, read once at start-up.
  std::shared_ptr<const ServiceConfig> config;
  // The application store; the same handle the persist worker holds.
  store::StoreHandle store;
  // The store as a service: its path, run-event registries and persist
  // worker. Saves, persist requests and run-event appends go through it.
  std::shared_ptr<store::StoreService> store_service;
  // Authentication and pairing.
  std::shared_ptr<auth::AuthState> auth;
  // The security audit ledger and the activity log.
  std::shared_ptr<audit::AuditService> audit;
  // The session routines' caches, discovery engine and background work.
  std::shared_ptr<sessions::SessionsService> sessions;
  // The agent platform: the agent service, the gateways' last known
  // inventory, the port our platform callbacks go to.
  std::shared_ptr<tovrin::Platform> platform;
  // Every tool-call approval, asked by chat runs and decided by operators:
  // the registry, the approvers and their routes.
  std::shared_ptr<approvals::ApprovalsService> approvals;
  // The chat runs: their registries, launch, routes and retry worker.
  // Without one the chat routes are absent.
  std::shared_ptr<chat::ChatService> chat;
  // Voice and speech: the live calls (shared with the chat service), the
  // broker, the relays, the quick workers. Without one the voice routes are
  // absent.
  std::shared_ptr<voice::VoiceService> voice;
  // The kanban bridge runner and the attachments: every kanban and task
  // route reaches the platform's boards through it. Without one those routes
  // are absent.
  std::shared_ptr<kanban::KanbanService> kanban;
  // Task activity, task routes, notes, rules, the activity feed and audit.
  std::shared_ptr<tasks::TasksService> tasks;
  // The platform's effective skills.
  std::shared_ptr<skills::SkillsService> skills;
  // The agent, group and catalogue routes' one state.
  std::shared_ptr<agents::AgentsService> agents;
  // Secrets, configuration, connectors, admin pages, webhooks, model defaults.
  std::shared_ptr<admin::AdminService> admin;
  // The live terminals and their tab file. Without one the terminal routes
  // are absent.
  std::shared_ptr<terminals::TerminalService> terminals;
  // The scheduled jobs: the store's copies, the job-file mutex, the bounds
  // of the platform children. Without one the job routes are absent.
  std::shared_ptr<cron::CronService> cron;
  // The MCP inventory, command center and OAuth flows, with their sweep.
  std::shared_ptr<mcp::McpService> mcp;
  // The MCP OAuth flows in progress, shared by their routes, the sweep task
  // and sign-out.
  std::shared_ptr<mcp::McpOauthFlowTable> mcp_oauth_flows;
  // The one bounded client of every gateway MCP OAuth call.
  std::shared_ptr<const mcp::McpOauthHttpClient> mcp_oauth_http;
  // The account broker file's settings; null unless this instance runs in
  // account mode.
  std::shared_ptr<const brokers::AccountBrokerSettings> account_broker;
  // This host's side of the managed files: the token-guarded internal
  // routes another instance browses a profile's declared roots through.
  std::shared_ptr<files::FilesService> files;
  // Review-comment links resolved through the code host's REST API.
  std::shared_ptr<review::ReviewService> review;
  // The gateways and the fleet: every gateway's inventory, the withdrawal
  // of the MCP OAuth flows of the unreachable ones, the fleet's deadlines.
  std::shared_ptr<fleet::FleetService> fleet;
  // The installed platform's plugins: the read-only listing and the
  // settings save.
  std::shared_ptr<plugins::PluginsService> plugins;
  // The projects observability route and its last good document of each
  // gateway and profile.
  std::shared_ptr<projects::ProjectsService> projects;
};

}  // namespace ombrel::api
