#pragma once

// Replies of the agent administration routes (status, overview, CLI parity,
// secrets directory, plugin health, webhook commands, model defaults) and the
// request bodies those routes read. The replies are written only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time/time.hpp"
#include "json/codec.hpp"
#include "records/platform/agents.hpp"
#include "records/work/approvals.hpp"

namespace ombrel::records {

// ---------------------------------------------------------------------------
// Administration status reply (GET /api/tovrin/admin-status).

struct AdminProfileSummary {
  std::string name;  // "default" for the agent's root home
  bool active = false;
  std::string home_label;
  std::string config_path_label;
  std::string env_path_label;
  bool config_exists = false;
  bool env_exists = false;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> route_endpoint;
  bool endpoint_override = false;
};

// Presence of one provider key variable; its value is never carried.
struct EnvHealthEntry {
  std::string key;
  bool present = false;
  std::string source_label;
};

// The variables the health list reports, in its order.
inline constexpr std::string_view kEnvHealthKeys[] = {
    "OPENROUTER_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GOOGLE_API_KEY",
    "GEMINI_API_KEY",     "XAI_API_KEY",       "KIMI_API_KEY",
};

// Where a key variable was found first: the current profile's .env, the root
// home's .env, the service's own environment, or nowhere.
enum class EnvHealthSource : std::uint8_t { profile_env, root_env, process_env, none };

// `profile_env_label` names the profile's .env; empty gives "profile .env".
EnvHealthEntry env_health_entry(std::string_view key, EnvHealthSource found, std::string_view profile_env_label);

struct AuthPoolStatus {
  std::string provider;
  std::uint64_t credential_count = 0;
  std::uint64_t exhausted_count = 0;
  std::string status;  // "empty", "exhausted", "available" or "configured"
};

// The status word of one credential pool; `pool_reports_available` is the
// pool's own claim, which counts only when the pool is neither empty nor
// exhausted.
std::string_view auth_pool_status_text(std::uint64_t credential_count, std::uint64_t exhausted_count,
                                       bool pool_reports_available);

struct AdminDiagnostic {
  std::string name;
  std::string status;
  std::string summary;
  std::optional<std::string> details;  // left out when absent
};

// The "Auth credential pool" check over `entry_count` pool entries.
AdminDiagnostic auth_credential_pool_diagnostic(std::uint64_t entry_count, bool any_exhausted);

struct OperationGate {
  std::string id;
  std::string label;
  std::string status;
  std::string reason;
  std::string cli_fallback;
  bool requires_confirmation = true;
};

// The seven fixed gates, in the order the status reply lists them.
std::vector<OperationGate> operation_gates();

struct AgentAdminStatus {
  std::string current_profile;
  std::optional<std::string> current_provider;
  std::optional<std::string> current_model;
  std::string config_path_label;
  std::string env_path_label;
  std::vector<AdminProfileSummary> profiles;
  std::vector<EnvHealthEntry> env_health;
  std::vector<AuthPoolStatus> auth_status;
  std::vector<AdminDiagnostic> diagnostics;
  std::vector<OperationGate> operation_gates;
  std::string restart_guidance;
  core::DateTime refreshed_at;
};

// ---------------------------------------------------------------------------
// The pieces of the administration overview reply (GET /api/tovrin/admin).

struct AdminAction {
  std::string id;
  std::string label;
  std::string risk;
  std::string cli_fallback;
  bool requires_skill_name = false;
};

struct AdminUpdatePanel {
  CommandResult version;
  CommandResult check;
  bool report_only = false;
  std::string cli_fallback;
  std::string safety_note;
};

struct AdminConfigProfile {
  std::string profile;
  std::string home_label;
  std::string config_path_label;
  bool config_exists = false;
  std::string env_path_label;
  bool env_exists = false;
  std::string safe_config_preview;
  std::vector<std::string> toolsets;
  std::uint64_t skill_count = 0;
  std::vector<std::string> cli_fallbacks;
};

struct AdminConfigPanel {
  std::string active_profile;
  std::vector<AdminConfigProfile> profiles;
  CommandResult config_command;
  CommandResult status_command;
  std::string safety_note;
};

struct CliInventoryPanel {
  CommandResult tools_list;
  CommandResult tools_summary;
  CommandResult mcp_list;
  CommandResult mcp_catalog;
  CommandResult plugins_list;
  std::string fixed_action_note;
  std::vector<AdminAction> operation_gates;
};

inline constexpr std::string_view kRedactionContractVersion = "om.redaction/v1";
inline constexpr std::string_view kRedactionValidatorVersion = "v1-safe-regex";

struct RedactionStatusPanel {
  bool enabled = false;
  std::uint64_t extension_count = 0;
  std::string digest;
  std::string contract_version{kRedactionContractVersion};
  std::string validator_version{kRedactionValidatorVersion};
  std::string validation_state;  // "valid" or "unavailable"
};

struct AdminOperationsPanel {
  CommandResult doctor;
  CommandResult security;
  RedactionStatusPanel redaction;
  CommandResult hooks;
  CommandResult checkpoints;
  std::string logs_note;
  std::string backup_cli_fallback;
  std::vector<AdminAction> actions;
};

// ---------------------------------------------------------------------------
// CLI parity inventory (GET /api/admin/cli-parity).

struct CliFallbackEntry {
  std::string label;
  std::string command;  // one command per line
  std::string reason;
  std::string restart_guidance;
};

// The four fixed fallback groups, in order.
std::vector<CliFallbackEntry> cli_fallback_entries();

// ---------------------------------------------------------------------------
// Secrets directory (GET, POST /api/tovrin/secrets, DELETE .../:key).

struct SecretsDirectoryReply {
  std::string scope;
  std::string path_label;
  std::string catalog_path_label;
  std::string restart_note;
  std::string agent_usage_guidance;
  std::vector<SecretCatalogView> keys;
  std::vector<std::string> categories;  // left out when empty
};

// The reply of a save or a delete: the entry's view, never its value.
struct SecretChangeReply {
  bool ok = true;
  SecretCatalogView secret;
  std::string message;
};

// Body of POST /api/tovrin/secrets. `value` is read but never written by any
// writer of this record, so a body echoed into a log or a reply cannot leak it.
struct SaveTovrinSecretPayload {
  std::string key;
  std::optional<std::string> service;
  std::optional<std::string> purpose;
  std::string value;
  std::optional<std::string> label;
  std::optional<std::string> scope;
  std::optional<std::string> usage_notes;
};

// ---------------------------------------------------------------------------
// Plugin health (GET and POST /api/tovrin/plugin-health).

enum class PluginHealthStatus : std::uint8_t { pending, healthy, warning, failed, stale, unavailable, diagnostic_error };

struct PluginHealthStage {
  std::string stage;
  std::string status;  // the doctor's own word
  std::uint64_t duration_ms = 0;
};

struct PluginHealthEntry {
  std::string id;
  std::string digest;
  std::string source;
  std::string version;
  bool enabled = false;
  std::vector<std::string> declared_capabilities;
  std::string consent_state;
  std::string dependency_state;
  std::vector<std::string> actual_registrations;
  std::vector<PluginHealthStage> stages;
  PluginHealthStatus status = PluginHealthStatus::pending;
};

struct PluginHealthReport {
  std::uint32_t schema_version = 0;
  PluginHealthStatus status = PluginHealthStatus::pending;
  std::string generated_at;
  std::string stale_at;
  std::string runtime_sha;
  std::string plugin_digest;
  std::string profile_config_generation;
  std::string cache_key;
  std::string diagnostic_code;
  bool refresh_in_progress = false;
  std::vector<PluginHealthEntry> plugins;
  std::string isolation_note;
};

// ---------------------------------------------------------------------------
// Webhooks (POST /api/webhooks, DELETE /api/webhooks/:name,
// POST /api/webhooks/:name/test).

struct WebhookCommandReply {
  bool ok = false;
  std::string command;
  std::string stdout_text;
  std::string stderr_text;
  core::DateTime evidence_checked_at;
  std::string evidence_token;
};

// `secret` is the subscription's signing secret: read, never written back.
struct WebhookSubscribePayload {
  std::string name;
  std::optional<std::string> prompt;
  std::vector<std::string> events;
  std::vector<std::string> skills;
  std::optional<std::string> secret;
  std::optional<std::string> deliver;
  std::optional<std::string> deliver_chat_id;
  bool deliver_only = false;
  std::optional<std::string> description;
  std::string evidence_token;
  core::DateTime evidence_checked_at;  // any offset, held in UTC
};

struct WebhookMutatePayload {
  core::DateTime evidence_checked_at;
  std::string evidence_token;
};

struct WebhookTestPayload {
  std::optional<std::string> payload;  // JSON text of the test event
  std::string evidence_token;
  core::DateTime evidence_checked_at;
};

// ---------------------------------------------------------------------------
// Model defaults (GET, PATCH /api/tovrin/model-defaults and the two apply
// routes).

struct ModelDefaultsPayload {
  ModelDefaultPair primary;
  std::optional<ModelDefaultPair> fallback;  // the single-entry legacy chain
  std::vector<ModelDefaultPair> fallbacks;
};

// `fallbacks` when it has entries, else the legacy `fallback` alone, else
// nothing.
std::vector<ModelDefaultPair> effective_fallback_chain(const ModelDefaultsPayload& p);

struct ModelDefaultsApplyRequest {
  bool override_existing = false;
};

struct ModelDefaultsReply {
  ModelDefaultPair primary;
  std::vector<ModelDefaultPair> fallbacks;
  ModelDefaultPair fallback;
  std::vector<AdminProfileSummary> profiles;
  std::uint64_t cron_jobs_total = 0;
  std::uint64_t cron_jobs_with_overrides = 0;
  std::string schema_note;
  std::string safety_note;
};

struct ModelDefaultsApplySummary {
  std::uint64_t changed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
};

struct ModelDefaultsApplyItem {
  std::string id;
  std::string label;
  std::string status;  // "changed", "skipped" or "failed"
  std::optional<std::string> before_provider;
  std::optional<std::string> before_model;
  std::optional<std::string> after_provider;
  std::optional<std::string> after_model;
  std::optional<std::string> backup_path;
  std::string message;
};

struct ModelDefaultsApplyReply {
  std::string target;  // "profiles" or "cron_jobs"
  bool override_existing = false;
  ModelDefaultPair primary;
  std::vector<ModelDefaultPair> fallbacks;
  ModelDefaultPair fallback;
  ModelDefaultsApplySummary summary;
  std::vector<ModelDefaultsApplyItem> items;
  std::string schema_note;
  std::string safety_note;
};

// ---------------------------------------------------------------------------
// Curator and operation actions.

struct TovrinCuratorActionRequest {
  std::string action;
  std::optional<std::string> confirmation;
  std::optional<std::string> skill;
};

struct TovrinAdminOperationActionRequest {
  std::string action;
  std::optional<std::string> confirmation;
};

}  // namespace ombrel::records

namespace ombrel::json {

template <>
struct Choice<records::PluginHealthStatus> {
  using E = records::PluginHealthStatus;
  static constexpr Spelling<E> spellings[] = {
      {E::pending, "pending"}, {E::healthy, "healthy"},         {E::warning, "warning"},
      {E::failed, "failed"},   {E::stale, "stale"},             {E::unavailable, "unavailable"},
      {E::diagnostic_error, "diagnostic_error"},
  };
};

}  // namespace ombrel::json

OMBREL_JSON_DECLARE_CODEC(ombrel::records::AdminProfileSummary);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::EnvHealthEntry);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::AuthPoolStatus);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::AdminDiagnostic);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::OperationGate);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::AgentAdminStatus);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::AdminAction);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::AdminUpdatePanel);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::AdminConfigProfile);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::AdminConfigPanel);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::CliInventoryPanel);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::RedactionStatusPanel);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::AdminOperationsPanel);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::CliFallbackEntry);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::SecretsDirectoryReply);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::SecretChangeReply);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::SaveTovrinSecretPayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::PluginHealthStage);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::PluginHealthEntry);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::PluginHealthReport);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::WebhookCommandReply);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::WebhookSubscribePayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::WebhookMutatePayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::WebhookTestPayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::ModelDefaultsPayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::ModelDefaultsApplyRequest);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::ModelDefaultsReply);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::ModelDefaultsApplySummary);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::ModelDefaultsApplyItem);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::ModelDefaultsApplyReply);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::TovrinCuratorActionRequest);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::TovrinAdminOperationActionRequest);
