#include "records/administration.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/record.hpp"

// The field tables: only this file instantiates the codec for them.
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

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::AdminProfileSummary);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::EnvHealthEntry);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::AuthPoolStatus);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::AdminDiagnostic);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::OperationGate);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::AgentAdminStatus);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::AdminAction);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::AdminUpdatePanel);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::AdminConfigProfile);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::AdminConfigPanel);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::CliInventoryPanel);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::RedactionStatusPanel);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::AdminOperationsPanel);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::CliFallbackEntry);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::SecretsDirectoryReply);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::SecretChangeReply);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::SaveTovrinSecretPayload);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::PluginHealthStage);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::PluginHealthEntry);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::PluginHealthReport);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::WebhookCommandReply);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::WebhookSubscribePayload);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::WebhookMutatePayload);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::WebhookTestPayload);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::ModelDefaultsPayload);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::ModelDefaultsApplyRequest);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::ModelDefaultsReply);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::ModelDefaultsApplySummary);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::ModelDefaultsApplyItem);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::ModelDefaultsApplyReply);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::TovrinCuratorActionRequest);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::TovrinAdminOperationActionRequest);

namespace ombrel::records {

EnvHealthEntry env_health_entry(std::string_view key, EnvHealthSource found, std::string_view profile_env_label) {
  EnvHealthEntry entry{std::string(key), found != EnvHealthSource::none, {}};
  switch (found) {
    case EnvHealthSource::profile_env:
      entry.source_label = profile_env_label.empty() ? "profile .env" : std::string(profile_env_label);
      break;
    case EnvHealthSource::root_env:
      entry.source_label = "~/.tovrin/.env";
      break;
    case EnvHealthSource::process_env:
      entry.source_label = "process environment";
      break;
    case EnvHealthSource::none:
      entry.source_label = "not configured";
      break;
  }
  return entry;
}

std::string_view auth_pool_status_text(std::uint64_t credential_count, std::uint64_t exhausted_count,
                                       bool pool_reports_available) {
  if (credential_count == 0) return "empty";
  if (exhausted_count >= credential_count) return "exhausted";
  if (pool_reports_available) return "available";
  return "configured";
}

AdminDiagnostic auth_credential_pool_diagnostic(std::uint64_t entry_count, bool any_exhausted) {
  AdminDiagnostic d;
  d.name = "Auth credential pool";
  d.status = any_exhausted ? "warning" : "ok";
  if (entry_count == 0) {
    d.summary = "No auth.json provider pool entries detected.";
  } else {
    d.summary = fmt::format("{} provider pool entr{} detected.", entry_count, entry_count == 1 ? "y" : "ies");
  }
  return d;
}

std::vector<OperationGate> operation_gates() {
  struct Row {
    std::string_view id, label, status, reason, cli_fallback;
  };
  static constexpr Row kRows[] = {
      {"profile-create", "Create profile", "available",
       "Requires a valid profile name and creates an isolated Tovrin profile.", "tovrin profile create <name>"},
      {"profile-export", "Export profile", "cli-only",
       "Export archives can include private config/identity files; use terminal review before sharing.",
       "tovrin profile export <name> ./profile.tar.gz"},
      {"profile-import", "Import profile", "cli-only",
       "Profile imports can install untrusted config and skills, so Ombrel keeps this as a guarded CLI fallback.",
       "tovrin profile import ./profile.tar.gz"},
      {"profile-delete", "Delete profile", "cli-only",
       "Destructive profile deletion needs explicit terminal confirmation and profile-root validation.",
       "tovrin profile delete <name>"},
      {"model-picker", "Change model/provider", "guided",
       "Model/provider edits should include restart or new-session guidance.", "tovrin model"},
      {"config-edit", "Edit config", "guided",
       "Structured config changes should avoid exposing secrets and require restart guidance.",
       "tovrin config set <key> <value>"},
      {"auth-add", "Add OAuth/API credential", "cli-only",
       "OAuth flows and credential pool updates stay in the CLI until OM auth/origin gates are stronger.",
       "tovrin auth add"},
  };
  std::vector<OperationGate> gates;
  gates.reserve(std::size(kRows));
  for (const Row& r : kRows) {
    gates.push_back(OperationGate{std::string(r.id), std::string(r.label), std::string(r.status),
                                  std::string(r.reason), std::string(r.cli_fallback), true});
  }
  return gates;
}

std::vector<CliFallbackEntry> cli_fallback_entries() {
  struct Row {
    std::string_view label, command, reason, restart_guidance;
  };
  static constexpr Row kRows[] = {
      {"Enable or disable toolsets",
       "tovrin tools enable <toolset> --profile <profile>\n"
       "tovrin tools disable <toolset> --profile <profile>",
       "Changes affect worker permissions and can break dispatch; keep this as an explicit CLI action until Ombrel "
       "has profile-aware rollback.",
       "Restart affected Ombrel/Tovrin workers after changing profile toolsets, then refresh this page before "
       "dispatch."},
      {"Install/update/configure skills",
       "tovrin skills install <identifier>\n"
       "tovrin skills update <skill>\n"
       "tovrin skills config <skill>",
       "Skill installs and config can pull remote code or alter profile behavior; the Skills page supports "
       "inspect/check/update with confirmation, but advanced config stays CLI-first.",
       "Reload skills or restart the profile after install/update/config, then verify the target profile's skill "
       "count and task-required skills."},
      {"Install/remove plugins",
       "tovrin plugins install <plugin>\n"
       "tovrin plugins remove <plugin>",
       "Plugins expand executable surface area; Ombrel shows inventory but does not install/remove plugins from "
       "the browser.",
       "Restart Tovrin/Ombrel after plugin changes so backend tool registration is rebuilt."},
      {"Configure/add/remove MCP servers",
       "tovrin mcp configure <server>\n"
       "tovrin mcp add <name> <command>\n"
       "tovrin mcp remove <name>\n"
       "tovrin mcp test <name>",
       "MCP servers can launch arbitrary local/remote processes; browser-side mutation is intentionally CLI-only "
       "for safety.",
       "Run `tovrin mcp test <name>`, then restart/reload MCP before relying on the tools in worker dispatch."},
  };
  std::vector<CliFallbackEntry> entries;
  entries.reserve(std::size(kRows));
  for (const Row& r : kRows) {
    entries.push_back(CliFallbackEntry{std::string(r.label), std::string(r.command), std::string(r.reason),
                                       std::string(r.restart_guidance)});
  }
  return entries;
}

std::vector<ModelDefaultPair> effective_fallback_chain(const ModelDefaultsPayload& p) {
  if (!p.fallbacks.empty()) return p.fallbacks;
  if (p.fallback) return {*p.fallback};
  return {};
}

}  // namespace ombrel::records
