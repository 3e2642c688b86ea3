#pragma once

// Replies of the agent administration routes (status, overview, CLI parity,
// secrets directory, plugin health, webhook commands, model defaults) and the
// request bodies those routes read. The replies are written only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "json/codec.hpp"
#include "records/agents.hpp"
#include "records/approvals.hpp"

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
// Parts of the administration overview reply (GET /api/tovrin/admin).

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
struct Record<records::AdminProfileSummary> {
  using T = records::AdminProfileSummary;
  static constexpr std::string_view name = "AdminProfileSummary";
  static constexpr FieldInfo fields[] = {
      field<&T::name>("name"),
      field<&T::active>("active"),
      field<&T::home_label>("home_label"),
      field<&T::config_path_label>("config_path_label"),
      field<&T::env_path_label>("env_path_label"),
      field<&T::config_exists>("config_exists"),
      field<&T::env_exists>("env_exists"),
      field<&T::provider>("provider"),
      field<&T::model>("model"),
      field<&T::route_endpoint>("route_endpoint"),
      field<&T::endpoint_override>("endpoint_override"),
  };
};

template <>
struct Record<records::EnvHealthEntry> {
  using T = records::EnvHealthEntry;
  static constexpr std::string_view name = "EnvHealthEntry";
  static constexpr FieldInfo fields[] = {
      field<&T::key>("key"),
      field<&T::present>("present"),
      field<&T::source_label>("source_label"),
  };
};

template <>
struct Record<records::AuthPoolStatus> {
  using T = records::AuthPoolStatus;
  static constexpr std::string_view name = "AuthPoolStatus";
  static constexpr FieldInfo fields[] = {
      field<&T::provider>("provider"),
      field<&T::credential_count>("credential_count"),
      field<&T::exhausted_count>("exhausted_count"),
      field<&T::status>("status"),
  };
};

template <>
struct Record<records::AdminDiagnostic> {
  using T = records::AdminDiagnostic;
  static constexpr std::string_view name = "AdminDiagnostic";
  static constexpr FieldInfo fields[] = {
      field<&T::name>("name"),
      field<&T::status>("status"),
      field<&T::summary>("summary"),
      field<&T::details>("details").omit_when_absent(),
  };
};

template <>
struct Record<records::OperationGate> {
  using T = records::OperationGate;
  static constexpr std::string_view name = "OperationGate";
  static constexpr FieldInfo fields[] = {
      field<&T::id>("id"),
      field<&T::label>("label"),
      field<&T::status>("status"),
      field<&T::reason>("reason"),
      field<&T::cli_fallback>("cli_fallback"),
      field<&T::requires_confirmation>("requires_confirmation"),
  };
};

template <>
struct Record<records::AgentAdminStatus> {
  using T = records::AgentAdminStatus;
  static constexpr std::string_view name = "AgentAdminStatus";
  static constexpr FieldInfo fields[] = {
      field<&T::current_profile>("current_profile"),
      field<&T::current_provider>("current_provider"),
      field<&T::current_model>("current_model"),
      field<&T::config_path_label>("config_path_label"),
      field<&T::env_path_label>("env_path_label"),
      field<&T::profiles>("profiles"),
      field<&T::env_health>("env_health"),
      field<&T::auth_status>("auth_status"),
      field<&T::diagnostics>("diagnostics"),
      field<&T::operation_gates>("operation_gates"),
      field<&T::restart_guidance>("restart_guidance"),
      field<&T::refreshed_at>("refreshed_at"),
  };
};

template <>
struct Record<records::AdminAction> {
  using T = records::AdminAction;
  static constexpr std::string_view name = "AdminAction";
  static constexpr FieldInfo fields[] = {
      field<&T::id>("id"),
      field<&T::label>("label"),
      field<&T::risk>("risk"),
      field<&T::cli_fallback>("cli_fallback"),
      field<&T::requires_skill_name>("requires_skill_name"),
  };
};

template <>
struct Record<records::AdminUpdatePanel> {
  using T = records::AdminUpdatePanel;
  static constexpr std::string_view name = "AdminUpdatePanel";
  static constexpr FieldInfo fields[] = {
      field<&T::version>("version"),         field<&T::check>("check"),
      field<&T::report_only>("report_only"), field<&T::cli_fallback>("cli_fallback"),
      field<&T::safety_note>("safety_note"),
  };
};

template <>
struct Record<records::AdminConfigProfile> {
  using T = records::AdminConfigProfile;
  static constexpr std::string_view name = "AdminConfigProfile";
  static constexpr FieldInfo fields[] = {
      field<&T::profile>("profile"),
      field<&T::home_label>("home_label"),
      field<&T::config_path_label>("config_path_label"),
      field<&T::config_exists>("config_exists"),
      field<&T::env_path_label>("env_path_label"),
      field<&T::env_exists>("env_exists"),
      field<&T::safe_config_preview>("safe_config_preview"),
      field<&T::toolsets>("toolsets"),
      field<&T::skill_count>("skill_count"),
      field<&T::cli_fallbacks>("cli_fallbacks"),
  };
};

template <>
struct Record<records::AdminConfigPanel> {
  using T = records::AdminConfigPanel;
  static constexpr std::string_view name = "AdminConfigPanel";
  static constexpr FieldInfo fields[] = {
      field<&T::active_profile>("active_profile"), field<&T::profiles>("profiles"),
      field<&T::config_command>("config_command"), field<&T::status_command>("status_command"),
      field<&T::safety_note>("safety_note"),
  };
};

template <>
struct Record<records::CliInventoryPanel> {
  using T = records::CliInventoryPanel;
  static constexpr std::string_view name = "CliInventoryPanel";
  static constexpr FieldInfo fields[] = {
      field<&T::tools_list>("tools_list"),
      field<&T::tools_summary>("tools_summary"),
      field<&T::mcp_list>("mcp_list"),
      field<&T::mcp_catalog>("mcp_catalog"),
      field<&T::plugins_list>("plugins_list"),
      field<&T::fixed_action_note>("fixed_action_note"),
      field<&T::operation_gates>("operation_gates"),
  };
};

template <>
struct Record<records::RedactionStatusPanel> {
  using T = records::RedactionStatusPanel;
  static constexpr std::string_view name = "RedactionStatusPanel";
  static constexpr FieldInfo fields[] = {
      field<&T::enabled>("enabled"),
      field<&T::extension_count>("extension_count"),
      field<&T::digest>("digest"),
      field<&T::contract_version>("contract_version"),
      field<&T::validator_version>("validator_version"),
      field<&T::validation_state>("validation_state"),
  };
};

template <>
struct Record<records::AdminOperationsPanel> {
  using T = records::AdminOperationsPanel;
  static constexpr std::string_view name = "AdminOperationsPanel";
  static constexpr FieldInfo fields[] = {
      field<&T::doctor>("doctor"),
      field<&T::security>("security"),
      field<&T::redaction>("redaction"),
      field<&T::hooks>("hooks"),
      field<&T::checkpoints>("checkpoints"),
      field<&T::logs_note>("logs_note"),
      field<&T::backup_cli_fallback>("backup_cli_fallback"),
      field<&T::actions>("actions"),
  };
};

template <>
struct Record<records::CliFallbackEntry> {
  using T = records::CliFallbackEntry;
  static constexpr std::string_view name = "CliFallbackEntry";
  static constexpr FieldInfo fields[] = {
      field<&T::label>("label"),
      field<&T::command>("command"),
      field<&T::reason>("reason"),
      field<&T::restart_guidance>("restart_guidance"),
  };
};

template <>
struct Record<records::SecretsDirectoryReply> {
  using T = records::SecretsDirectoryReply;
  static constexpr std::string_view name = "SecretsDirectoryReply";
  static constexpr FieldInfo fields[] = {
      field<&T::scope>("scope"),
      field<&T::path_label>("path_label"),
      field<&T::catalog_path_label>("catalog_path_label"),
      field<&T::restart_note>("restart_note"),
      field<&T::agent_usage_guidance>("agent_usage_guidance"),
      field<&T::keys>("keys"),
      field<&T::categories>("categories").omit_when_empty(),
  };
};

template <>
struct Record<records::SecretChangeReply> {
  using T = records::SecretChangeReply;
  static constexpr std::string_view name = "SecretChangeReply";
  static constexpr FieldInfo fields[] = {
      field<&T::ok>("ok"),
      field<&T::secret>("secret"),
      field<&T::message>("message"),
  };
};

template <>
struct Record<records::SaveTovrinSecretPayload> {
  using T = records::SaveTovrinSecretPayload;
  static constexpr std::string_view name = "SaveTovrinSecretPayload";
  static constexpr FieldInfo fields[] = {
      field<&T::key>("key"),
      field<&T::service>("service"),
      field<&T::purpose>("purpose"),
      field<&T::value>("value").never_written(),
      field<&T::label>("label"),
      field<&T::scope>("scope"),
      field<&T::usage_notes>("usage_notes"),
  };
};

template <>
struct Choice<records::PluginHealthStatus> {
  using E = records::PluginHealthStatus;
  static constexpr Spelling<E> spellings[] = {
      {E::pending, "pending"}, {E::healthy, "healthy"},         {E::warning, "warning"},
      {E::failed, "failed"},   {E::stale, "stale"},             {E::unavailable, "unavailable"},
      {E::diagnostic_error, "diagnostic_error"},
  };
};

template <>
struct Record<records::PluginHealthStage> {
  using T = records::PluginHealthStage;
  static constexpr std::string_view name = "PluginHealthStage";
  static constexpr FieldInfo fields[] = {
      field<&T::stage>("stage"),
      field<&T::status>("status"),
      field<&T::duration_ms>("duration_ms"),
  };
};

template <>
struct Record<records::PluginHealthEntry> {
  using T = records::PluginHealthEntry;
  static constexpr std::string_view name = "PluginHealthEntry";
  static constexpr FieldInfo fields[] = {
      field<&T::id>("id"),
      field<&T::digest>("digest"),
      field<&T::source>("source"),
      field<&T::version>("version"),
      field<&T::enabled>("enabled"),
      field<&T::declared_capabilities>("declared_capabilities"),
      field<&T::consent_state>("consent_state"),
      field<&T::dependency_state>("dependency_state"),
      field<&T::actual_registrations>("actual_registrations"),
      field<&T::stages>("stages"),
      field<&T::status>("status"),
  };
};

template <>
struct Record<records::PluginHealthReport> {
  using T = records::PluginHealthReport;
  static constexpr std::string_view name = "PluginHealthReport";
  static constexpr FieldInfo fields[] = {
      field<&T::schema_version>("schema_version"),
      field<&T::status>("status"),
      field<&T::generated_at>("generated_at"),
      field<&T::stale_at>("stale_at"),
      field<&T::runtime_sha>("runtime_sha"),
      field<&T::plugin_digest>("plugin_digest"),
      field<&T::profile_config_generation>("profile_config_generation"),
      field<&T::cache_key>("cache_key"),
      field<&T::diagnostic_code>("diagnostic_code"),
      field<&T::refresh_in_progress>("refresh_in_progress"),
      field<&T::plugins>("plugins"),
      field<&T::isolation_note>("isolation_note"),
  };
};

template <>
struct Record<records::WebhookCommandReply> {
  using T = records::WebhookCommandReply;
  static constexpr std::string_view name = "WebhookCommandReply";
  static constexpr FieldInfo fields[] = {
      field<&T::ok>("ok"),
      field<&T::command>("command"),
      field<&T::stdout_text>("stdout"),
      field<&T::stderr_text>("stderr"),
      field<&T::evidence_checked_at>("evidence_checked_at"),
      field<&T::evidence_token>("evidence_token"),
  };
};

template <>
struct Record<records::WebhookSubscribePayload> {
  using T = records::WebhookSubscribePayload;
  static constexpr std::string_view name = "WebhookSubscribePayload";
  static constexpr FieldInfo fields[] = {
      field<&T::name>("name"),
      field<&T::prompt>("prompt"),
      field<&T::events>("events").or_default(),
      field<&T::skills>("skills").or_default(),
      field<&T::secret>("secret").never_written(),
      field<&T::deliver>("deliver"),
      field<&T::deliver_chat_id>("deliver_chat_id"),
      field<&T::deliver_only>("deliver_only").or_default(),
      field<&T::description>("description"),
      field<&T::evidence_token>("evidence_token"),
      field<&T::evidence_checked_at>("evidence_checked_at"),
  };
};

template <>
struct Record<records::WebhookMutatePayload> {
  using T = records::WebhookMutatePayload;
  static constexpr std::string_view name = "WebhookMutatePayload";
  static constexpr FieldInfo fields[] = {
      field<&T::evidence_checked_at>("evidence_checked_at"),
      field<&T::evidence_token>("evidence_token"),
  };
};

template <>
struct Record<records::WebhookTestPayload> {
  using T = records::WebhookTestPayload;
  static constexpr std::string_view name = "WebhookTestPayload";
  static constexpr FieldInfo fields[] = {
      field<&T::payload>("payload"),
      field<&T::evidence_token>("evidence_token"),
      field<&T::evidence_checked_at>("evidence_checked_at"),
  };
};

template <>
struct Record<records::ModelDefaultsPayload> {
  using T = records::ModelDefaultsPayload;
  static constexpr std::string_view name = "ModelDefaultsPayload";
  static constexpr FieldInfo fields[] = {
      field<&T::primary>("primary"),
      field<&T::fallback>("fallback"),
      field<&T::fallbacks>("fallbacks").or_default(),
  };
};

template <>
struct Record<records::ModelDefaultsApplyRequest> {
  using T = records::ModelDefaultsApplyRequest;
  static constexpr std::string_view name = "ModelDefaultsApplyRequest";
  static constexpr FieldInfo fields[] = {field<&T::override_existing>("override_existing").or_default()};
};

template <>
struct Record<records::ModelDefaultsReply> {
  using T = records::ModelDefaultsReply;
  static constexpr std::string_view name = "ModelDefaultsReply";
  static constexpr FieldInfo fields[] = {
      field<&T::primary>("primary"),
      field<&T::fallbacks>("fallbacks"),
      field<&T::fallback>("fallback"),
      field<&T::profiles>("profiles"),
      field<&T::cron_jobs_total>("cron_jobs_total"),
      field<&T::cron_jobs_with_overrides>("cron_jobs_with_overrides"),
      field<&T::schema_note>("schema_note"),
      field<&T::safety_note>("safety_note"),
  };
};

template <>
struct Record<records::ModelDefaultsApplySummary> {
  using T = records::ModelDefaultsApplySummary;
  static constexpr std::string_view name = "ModelDefaultsApplySummary";
  static constexpr FieldInfo fields[] = {
      field<&T::changed>("changed"),
      field<&T::skipped>("skipped"),
      field<&T::failed>("failed"),
  };
};

template <>
struct Record<records::ModelDefaultsApplyItem> {
  using T = records::ModelDefaultsApplyItem;
  static constexpr std::string_view name = "ModelDefaultsApplyItem";
  static constexpr FieldInfo fields[] = {
      field<&T::id>("id"),
      field<&T::label>("label"),
      field<&T::status>("status"),
      field<&T::before_provider>("before_provider"),
      field<&T::before_model>("before_model"),
      field<&T::after_provider>("after_provider"),
      field<&T::after_model>("after_model"),
      field<&T::backup_path>("backup_path"),
      field<&T::message>("message"),
  };
};

template <>
struct Record<records::ModelDefaultsApplyReply> {
  using T = records::ModelDefaultsApplyReply;
  static constexpr std::string_view name = "ModelDefaultsApplyReply";
  static constexpr FieldInfo fields[] = {
      field<&T::target>("target"),
      field<&T::override_existing>("override_existing"),
      field<&T::primary>("primary"),
      field<&T::fallbacks>("fallbacks"),
      field<&T::fallback>("fallback"),
      field<&T::summary>("summary"),
      field<&T::items>("items"),
      field<&T::schema_note>("schema_note"),
      field<&T::safety_note>("safety_note"),
  };
};

template <>
struct Record<records::TovrinCuratorActionRequest> {
  using T = records::TovrinCuratorActionRequest;
  static constexpr std::string_view name = "TovrinCuratorActionRequest";
  static constexpr FieldInfo fields[] = {
      field<&T::action>("action"),
      field<&T::confirmation>("confirmation"),
      field<&T::skill>("skill"),
  };
};

template <>
struct Record<records::TovrinAdminOperationActionRequest> {
  using T = records::TovrinAdminOperationActionRequest;
  static constexpr std::string_view name = "TovrinAdminOperationActionRequest";
  static constexpr FieldInfo fields[] = {
      field<&T::action>("action"),
      field<&T::confirmation>("confirmation"),
  };
};

}  // namespace ombrel::json
