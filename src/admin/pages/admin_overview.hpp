#pragma once

// The read-only admin overview (GET /api/tovrin/admin): seven sections
// gathered on every request from seventeen fixed read-only `tovrin`
// commands, the platform's files (memory files by metadata only, profile
// configurations masked line by line) and two counts from the store.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/pages/admin_pages.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "records/administration.hpp"

namespace ombrel::admin {

struct MemoryDocument {
  std::string scope;  // "global" or "profile"
  std::string profile;
  std::string target;
  std::string path_label;
  bool exists = false;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> updated_at;
  std::string preview;
  std::string edit_gate;
  std::string cli_fallback;
};

struct AdminMemorySection {
  records::CommandResult status;
  std::string active_profile;
  std::string external_provider_note;
  std::vector<MemoryDocument> documents;
  std::vector<std::string> safe_actions;
};

struct AdminCuratorSection {
  records::CommandResult status;
  records::CommandResult archived;
  std::vector<records::AdminAction> actions;
  std::string safety_note;
};

struct AdminUsageSection {
  records::CommandResult insights;
  std::uint64_t sessions_total = 0;
  std::uint64_t messages_total = 0;
  std::string store_stats_note;
  std::string usage_note;
};

struct AgentAdminOverview {
  std::string generated_at;
  AdminMemorySection memory;
  AdminCuratorSection curator;
  AdminUsageSection usage;
  records::AdminUpdatePanel update;
  records::AdminConfigPanel config;
  records::CliInventoryPanel cli_inventory;
  records::AdminOperationsPanel operations;
};

struct OverviewCommand {
  std::vector<std::string> args;
  std::uint64_t limit_seconds;
};

// The seventeen read-only commands, in the order they run.
const std::vector<OverviewCommand>& overview_commands();

// The memory documents of the root home `agent_home` (scope "global",
// profile "default") and of every folder under its profiles, by profile
// name, MEMORY.md before USER.md. Only metadata is read. Blocking.
std::vector<MemoryDocument> read_memory_documents(const std::string& agent_home);

// The first 160 lines of a config.yaml with every secret-bearing line
// masked: the credential-line mask, keys naming a key, bearer, cookie,
// credential, private or passphrase, everything nested under or continuing
// a masked line (block scalars included), and user information in URLs.
std::string safe_config_preview(std::string_view text);

// The toolsets config.yaml names, sorted, neighbouring repeats dropped.
std::vector<std::string> sorted_toolsets(std::string_view text);

// One configuration row per profile name of `agent_home`. Blocking.
std::vector<records::AdminConfigProfile> read_config_rows(const std::string& agent_home);

// The registry's state as the page shows it: "valid" with its rule count
// and digest, else "unavailable".
records::RedactionStatusPanel redaction_status(const redaction::RedactionRegistry& registry);

boost::asio::awaitable<http::Reply> get_agent_admin_overview(AdminPagesState& state, http::Request& request);

}  // namespace ombrel::admin

OMBREL_JSON_DECLARE_CODEC(ombrel::admin::MemoryDocument);
OMBREL_JSON_DECLARE_CODEC(ombrel::admin::AdminMemorySection);
OMBREL_JSON_DECLARE_CODEC(ombrel::admin::AdminCuratorSection);
OMBREL_JSON_DECLARE_CODEC(ombrel::admin::AdminUsageSection);
OMBREL_JSON_DECLARE_CODEC(ombrel::admin::AgentAdminOverview);
