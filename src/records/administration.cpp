#include "records/administration.hpp"

#include <fmt/format.h>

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
