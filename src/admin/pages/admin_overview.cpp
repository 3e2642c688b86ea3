#include "admin/pages/admin_overview.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <tuple>

#include "admin/pages/admin_status.hpp"
#include "auth/guard/guards.hpp"
#include "core/runtime/blocking.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "http/error_status.hpp"
#include "json/record.hpp"
#include "redaction/command_output.hpp"
#include "skills/files/skill_scan.hpp"
#include "store/app_store.hpp"
#include "tovrin/agents/agent_registry.hpp"
#include "tovrin/discovery.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::json {

template <>
struct Record<admin::MemoryDocument> {
  using T = admin::MemoryDocument;
  static constexpr std::string_view name = "MemoryDocument";
  static constexpr FieldInfo fields[] = {
      field<&T::scope>("scope"),           field<&T::profile>("profile"),
      field<&T::target>("target"),         field<&T::path_label>("path_label"),
      field<&T::exists>("exists"),         field<&T::size_bytes>("size_bytes"),
      field<&T::updated_at>("updated_at"), field<&T::preview>("preview"),
      field<&T::edit_gate>("edit_gate"),   field<&T::cli_fallback>("cli_fallback"),
  };
};

template <>
struct Record<admin::AdminMemorySection> {
  using T = admin::AdminMemorySection;
  static constexpr std::string_view name = "AdminMemorySection";
  static constexpr FieldInfo fields[] = {
      field<&T::status>("status"),
      field<&T::active_profile>("active_profile"),
      field<&T::external_provider_note>("external_provider_note"),
      field<&T::documents>("documents"),
      field<&T::safe_actions>("safe_actions"),
  };
};

template <>
struct Record<admin::AdminCuratorSection> {
  using T = admin::AdminCuratorSection;
  static constexpr std::string_view name = "AdminCuratorSection";
  static constexpr FieldInfo fields[] = {
      field<&T::status>("status"),
      field<&T::archived>("archived"),
      field<&T::actions>("actions"),
      field<&T::safety_note>("safety_note"),
  };
};

template <>
struct Record<admin::AdminUsageSection> {
  using T = admin::AdminUsageSection;
  static constexpr std::string_view name = "AdminUsageSection";
  static constexpr FieldInfo fields[] = {
      field<&T::insights>("insights"),
      field<&T::sessions_total>("sessions_total"),
      field<&T::messages_total>("messages_total"),
      field<&T::store_stats_note>("store_stats_note"),
      field<&T::usage_note>("usage_note"),
  };
};

template <>
struct Record<admin::AgentAdminOverview> {
  using T = admin::AgentAdminOverview;
  static constexpr std::string_view name = "AgentAdminOverview";
  static constexpr FieldInfo fields[] = {
      field<&T::generated_at>("generated_at"),
      field<&T::memory>("memory"),
      field<&T::curator>("curator"),
      field<&T::usage>("usage"),
      field<&T::update>("update"),
      field<&T::config>("config"),
      field<&T::cli_inventory>("cli_inventory"),
      field<&T::operations>("operations"),
  };
};

}  // namespace ombrel::json

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::admin::MemoryDocument);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::admin::AdminMemorySection);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::admin::AdminCuratorSection);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::admin::AdminUsageSection);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::admin::AgentAdminOverview);

namespace ombrel::admin {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kConfigFileCap = std::size_t{16} << 20;
constexpr std::size_t kPreviewLines = 160;

constexpr std::string_view kMemoryPreview =
    "Preview withheld by Ombrel privacy gate. Use the Tovrin memory tool or CLI fallback in a trusted shell when a "
    "full memory review is required.";
constexpr std::string_view kMemoryEditGate =
    "Read-only in Ombrel for privacy. Use Tovrin memory tools or a trusted shell for edits; never paste secrets into "
    "visible chat.";
constexpr std::string_view kEmptyConfigPreview = "(missing or empty config.yaml)";
constexpr std::string_view kMaskedLine = "[redacted]";

std::optional<struct stat> stat_followed(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::string utc_text(std::chrono::system_clock::time_point t) {
  return core::format_time_text(
      core::DateTime::from_time_point(std::chrono::time_point_cast<std::chrono::nanoseconds>(t)));
}

std::string utc_text(const struct timespec& ts) {
  return core::format_time_text(core::DateTime::from_time_point(
      std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec))));
}

struct MemoryScope {
  std::string profile;
  fs::path dir;
  std::string scope;
  std::size_t order = 0;
};

std::vector<MemoryScope> memory_scopes(const std::string& agent_home) {
  std::vector<MemoryScope> scopes = {{"default", tovrin::ProfileHome(agent_home).memories_dir(), "global", 0}};
  for (tovrin::ProfileEntry& entry : tovrin::list_profile_entries(agent_home)) {
    if (!entry.is_folder) continue;
    std::string name = std::move(entry.name);
    if (!core::is_valid_utf8(name)) name = "unknown";
    scopes.push_back({std::move(name), entry.home.memories_dir(), "profile", 0});
  }
  // By name; the root's scope stays first among scopes named "default".
  for (std::size_t i = 0; i < scopes.size(); ++i) scopes[i].order = i;
  std::sort(scopes.begin(), scopes.end(),
            [](const auto& a, const auto& b) { return std::tie(a.profile, a.order) < std::tie(b.profile, b.order); });
  return scopes;
}

MemoryDocument memory_document(const MemoryScope& scope, std::string_view file) {
  MemoryDocument doc;
  doc.scope = scope.scope;
  doc.profile = scope.profile;
  doc.target = file == "MEMORY.md" ? "assistant memory" : "user profile memory";
  doc.path_label = scope.scope + "/" + scope.profile + "/" + std::string(file);
  if (auto st = stat_followed(scope.dir / file)) {
    doc.exists = true;
    doc.size_bytes = static_cast<std::uint64_t>(st->st_size);
    doc.updated_at = utc_text(st->st_mtim);
  }
  doc.preview = std::string(kMemoryPreview);
  doc.edit_gate = std::string(kMemoryEditGate);
  doc.cli_fallback = "tovrin memory status";
  return doc;
}

std::size_t indentation(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

// A line's mapping key: the text before its first ":" (after a sequence
// dash and quotes), lower-cased; empty when the line holds no ":".
std::string line_key(std::string_view line) {
  std::string_view t = core::trim_start(line);
  if (t.starts_with("- ")) t = core::trim_start(t.substr(2));
  const std::size_t colon = t.find(':');
  if (colon == std::string_view::npos) return {};
  return core::ascii_lower(t.substr(0, colon));
}

bool key_names_a_secret(std::string_view lowered_key) {
  for (std::string_view word : {"key", "bearer", "cookie", "credential", "private", "passphrase"}) {
    if (lowered_key.find(word) != std::string_view::npos) return true;
  }
  return false;
}

bool ends_in_mask(std::string_view line) {
  return line.ends_with(": [redacted]") || line.ends_with(" = [redacted]") || line.ends_with(": ***") ||
         line.ends_with("[redacted sensitive line]");
}

// The value after a masked line's first ":" says whether lines at its own
// indentation may still belong to it (a sequence under an empty key).
bool opens_block(std::string_view original) {
  const std::size_t colon = original.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view value = core::trim(original.substr(colon + 1));
  return value.empty() || value.starts_with('|') || value.starts_with('>');
}

// "scheme://user:pass@host" → "scheme://[redacted]@host", every occurrence.
std::string mask_url_userinfo(std::string line) {
  std::size_t from = 0;
  while (true) {
    const std::size_t scheme = line.find("://", from);
    if (scheme == std::string::npos) return line;
    const std::size_t start = scheme + 3;
    std::size_t end = line.find_first_of("/?# \t\"'", start);
    if (end == std::string::npos) end = line.size();
    const std::size_t at = line.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= start && at < end) {
      line.replace(start, at - start, kMaskedLine);
      from = start + kMaskedLine.size() + 1;
    } else {
      from = start;
    }
  }
}

std::string mask_line(std::string_view line) {
  std::string masked = redaction::redact_sensitive_text(line);
  if (!ends_in_mask(masked) && key_names_a_secret(line_key(line))) {
    masked = std::string(core::trim_end(line.substr(0, line.find(':')))) + ": [redacted]";
  }
  return mask_url_userinfo(std::move(masked));
}

std::vector<std::string_view> preview_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (lines.size() < kPreviewLines) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
    if (text.empty()) break;
  }
  return lines;
}

records::AdminConfigProfile config_row(const std::string& name, const std::string& agent_home) {
  records::AdminConfigProfile row;
  const bool root = name == "default";
  const std::string label_home = root ? "~/.tovrin" : "~/.tovrin/profiles/" + name;
  row.profile = name;
  row.home_label = label_home;
  row.config_path_label = tovrin::ProfileHome(label_home).config_yaml();
  row.env_path_label = tovrin::ProfileHome(label_home).env_file();
  const std::string config = tovrin::ProfileHome::named(agent_home, name).config_yaml();
  const std::string env = tovrin::ProfileHome::named(agent_home, name).env_file();
  row.config_exists = stat_followed(config).has_value();
  row.env_exists = stat_followed(env).has_value();
  auto text = core::read_file(config, kConfigFileCap);
  if (text && core::is_valid_utf8(*text) && !text->empty()) {
    row.safe_config_preview = safe_config_preview(*text);
    row.toolsets = sorted_toolsets(*text);
  } else {
    row.safe_config_preview = std::string(kEmptyConfigPreview);
  }
  auto skills = skills::scan_skill_categories(tovrin::ProfileHome::named(agent_home, name).skills_dir());
  row.skill_count = skills ? skills->size() : 0;
  for (std::string_view command : {"config", "tools list", "prompt-size"}) {
    row.cli_fallbacks.push_back("tovrin --profile " + name + " " + std::string(command));
  }
  return row;
}

records::AdminAction action(std::string_view id, std::string_view label, std::string_view risk,
                            std::string_view cli_fallback, bool requires_skill_name) {
  return {std::string(id), std::string(label), std::string(risk), std::string(cli_fallback), requires_skill_name};
}

std::vector<records::AdminAction> curator_actions() {
  return {action("backup", "Create curator backup", "safe copy", "tovrin curator backup", false),
          action("run", "Run curator now", "backs up first; may archive/consolidate agent-created skills",
                 "tovrin curator run", false),
          action("pin", "Pin skill", "prevents auto-transition", "tovrin curator pin <skill>", true),
          action("archive", "Archive skill", "backs up first; moves skill out of active prompt",
                 "tovrin curator archive <skill>", true)};
}

std::vector<records::AdminAction> cli_operation_gates() {
  return {action("tool-enable", "Enable toolset", "requires explicit CLI confirmation", "tovrin tools enable <toolset>",
                 true),
          action("tool-disable", "Disable toolset", "can remove agent capability", "tovrin tools disable <toolset>",
                 true),
          action("mcp-add", "Add MCP server", "changes external tool access", "tovrin mcp add <name> ...", true),
          action("plugin-install", "Install plugin", "adds code/capabilities", "tovrin plugins install <plugin>",
                 true)};
}

struct FileFacts {
  std::vector<MemoryDocument> documents;
  std::vector<records::AdminConfigProfile> rows;
};

struct StoreCounts {
  std::uint64_t sessions = 0;
  std::uint64_t messages = 0;
};

asio::awaitable<StoreCounts> count_store(const AdminService& service) {
  StoreCounts counts;
  if (!service.store()) co_return counts;
  auto locked = co_await service.store()->store()->read();
  counts.sessions = locked->sessions.size();
  for (const auto& [id, messages] : locked->messages) counts.messages += messages.size();
  co_return counts;
}

void fill_sections(AgentAdminOverview& out, std::vector<records::CommandResult> r, const std::string& profile) {
  auto& memory = out.memory;
  memory.status = std::move(r[0]);
  memory.active_profile = profile;
  memory.external_provider_note =
      "Built-in MEMORY.md/USER.md remain active. External provider setup/off/reset stay CLI-only until stronger edit "
      "gates are approved.";
  memory.safe_actions = {"Inspect redacted memory previews", "Copy CLI fallback for edits",
                         "External memory setup/off/reset intentionally CLI-only"};
  out.curator = {std::move(r[1]), std::move(r[2]), curator_actions(),
                 "Curator mutations are fixed-command only. Ombrel creates a curator backup before run/archive/pin "
                 "actions when the endpoint is used."};
  out.usage.insights = std::move(r[3]);
  out.usage.store_stats_note =
      "Ombrel store totals are local app counts; Tovrin insights are the source for tokens/model/tool stats when "
      "available.";
  out.usage.usage_note =
      "Slash /usage is session-scoped; this admin surface uses Tovrin insights and local session/message totals "
      "instead of spoofing a live chat session.";
  out.update = {std::move(r[4]), std::move(r[5]), true,
                "tovrin update --check  # review the result before running tovrin update",
                "Update readiness is report-only in Ombrel. This screen never executes tovrin update."};
  out.config.active_profile = profile;
  out.config.config_command = std::move(r[6]);
  out.config.status_command = std::move(r[7]);
  out.config.safety_note =
      "Config/profile inventory is redacted and read-only. Secret-bearing YAML/env values are replaced before "
      "reaching the browser.";
  out.cli_inventory = {std::move(r[8]), std::move(r[9]), std::move(r[10]), std::move(r[11]), std::move(r[12]),
                       "Toolset, MCP, and plugin surfaces use fixed read-only CLI commands here. "
                       "Enable/disable/install/remove remain CLI fallback actions until per-command confirmation "
                       "gates are approved.",
                       cli_operation_gates()};
  auto& ops = out.operations;
  ops.doctor = std::move(r[13]);
  ops.security = std::move(r[14]);
  ops.hooks = std::move(r[15]);
  ops.checkpoints = std::move(r[16]);
  ops.logs_note =
      "Runtime logs remain shell/systemd scoped; use journalctl/tovrin logs from a trusted terminal for high-volume "
      "output.";
  ops.backup_cli_fallback = "tovrin backup create && tovrin checkpoint create";
  ops.actions = {action("live-probes", "Run live probes",
                        "makes bounded read-only real API calls against configured tool backends; may incur small "
                        "usage/cost and needs network",
                        "tovrin doctor --live", false)};
}

}  // namespace

const std::vector<OverviewCommand>& overview_commands() {
  static const std::vector<OverviewCommand> kCommands = {
      {{"memory", "status"}, 20},   {{"curator", "status"}, 30}, {{"curator", "list-archived"}, 20},
      {{"insights"}, 45},           {{"version"}, 20},           {{"update", "--check"}, 45},
      {{"config"}, 20},             {{"status"}, 20},            {{"tools", "list"}, 25},
      {{"tools", "summary"}, 25},   {{"mcp", "list"}, 25},       {{"mcp", "catalog"}, 25},
      {{"plugins", "list"}, 25},    {{"doctor"}, 45},            {{"security", "audit"}, 45},
      {{"hooks", "list"}, 25},      {{"checkpoint", "list"}, 25},
  };
  return kCommands;
}

std::vector<MemoryDocument> read_memory_documents(const std::string& agent_home) {
  std::vector<MemoryDocument> documents;
  for (const auto& scope : memory_scopes(agent_home)) {
    documents.push_back(memory_document(scope, "MEMORY.md"));
    documents.push_back(memory_document(scope, "USER.md"));
  }
  return documents;
}

std::string safe_config_preview(std::string_view text) {
  std::string out;
  std::optional<std::size_t> region;  // the indentation of the masked line that opened it
  bool same_level_items = false;
  bool first = true;
  for (std::string_view line : preview_lines(text)) {
    if (!first) out.push_back('\n');
    first = false;
    const std::size_t indent = indentation(line);
    const bool blank = core::trim(line).empty();
    const bool nested = region && (blank || indent > *region ||
                                   (same_level_items && indent == *region && line.substr(indent).starts_with('-')));
    if (nested) {
      if (!blank) out.append(line.substr(0, indent)).append(kMaskedLine);
      continue;
    }
    region.reset();
    std::string masked = mask_line(line);
    if (ends_in_mask(masked)) {
      region = indent;
      same_level_items = opens_block(line);
    }
    out.append(masked);
  }
  return out;
}

std::vector<std::string> sorted_toolsets(std::string_view text) {
  auto toolsets = tovrin::read_config_model_summary(text).toolsets;
  std::sort(toolsets.begin(), toolsets.end());
  toolsets.erase(std::unique(toolsets.begin(), toolsets.end()), toolsets.end());
  return toolsets;
}

std::vector<records::AdminConfigProfile> read_config_rows(const std::string& agent_home) {
  std::vector<records::AdminConfigProfile> rows;
  for (const auto& name : tovrin::list_profile_names(agent_home)) rows.push_back(config_row(name, agent_home));
  return rows;
}

records::RedactionStatusPanel redaction_status(const redaction::RedactionRegistry& registry) {
  const auto integrity = registry.integrity();
  records::RedactionStatusPanel panel;
  panel.enabled = true;
  panel.extension_count = integrity.extension_count;
  panel.digest = integrity.digest;
  panel.validation_state = std::string(integrity.validation_state);
  return panel;
}

asio::awaitable<http::Reply> get_agent_admin_overview(AdminPagesState& state, http::Request& request) {
  const AdminService& service = state.service();
  if (auto same = auth::require_same_origin(service.auth_config(), request.headers, kAdminRequestLabel); !same) {
    co_return http::common_error_statuses.reply(same.error());
  }
  std::vector<records::CommandResult> results;
  for (const auto& command : overview_commands()) {
    results.push_back(co_await run_fixed_command(command.args, command.limit_seconds, state.timing()));
  }
  const StoreCounts counts = co_await count_store(service);
  AgentAdminOverview out;
  out.generated_at = utc_text(state.clock().wall_now());
  const std::string profile(core::trim(service.layout().current_profile()));
  fill_sections(out, std::move(results), profile);
  out.usage.sessions_total = counts.sessions;
  out.usage.messages_total = counts.messages;
  auto facts = co_await core::blocking(service.context().blocking, [home = service.layout().profiles_root()] {
    return FileFacts{read_memory_documents(home), read_config_rows(home)};
  });
  out.memory.documents = std::move(facts.documents);
  out.config.profiles = std::move(facts.rows);
  out.operations.redaction = redaction_status(state.registry());
  co_return http::json_reply(json::to_text(out));
}

}  // namespace ombrel::admin
