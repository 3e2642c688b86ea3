#include "admin/cli/cli_parity.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "admin/pages/admin_overview.hpp"
#include "auth/guard/guards.hpp"
#include "core/runtime/blocking.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "http/error_status.hpp"
#include "json/record.hpp"
#include "skills/files/skill_scan.hpp"
#include "tovrin/agents/agent_registry.hpp"
#include "tovrin/discovery.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::json {

template <>
struct Record<admin::CliParityProfileRow> {
  using T = admin::CliParityProfileRow;
  static constexpr std::string_view name = "CliParityProfileRow";
  static constexpr FieldInfo fields[] = {
      field<&T::profile>("profile"),
      field<&T::display_name>("display_name"),
      field<&T::profile_home>("profile_home"),
      field<&T::config_path>("config_path"),
      field<&T::tools_command>("tools_command"),
      field<&T::toolsets>("toolsets"),
      field<&T::skills_root>("skills_root"),
      field<&T::skill_count>("skill_count"),
      field<&T::visibility_warnings>("visibility_warnings"),
  };
};

template <>
struct Record<admin::CliParityInventory> {
  using T = admin::CliParityInventory;
  static constexpr std::string_view name = "CliParityInventory";
  static constexpr FieldInfo fields[] = {
      field<&T::tovrin_home>("tovrin_home"),
      field<&T::profiles>("profiles"),
      field<&T::tools_list>("tools_list"),
      field<&T::plugins_list>("plugins_list"),
      field<&T::mcp_list>("mcp_list"),
      field<&T::fallbacks>("fallbacks"),
      field<&T::restart_guidance>("restart_guidance"),
  };
};

}  // namespace ombrel::json

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::admin::CliParityProfileRow);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::admin::CliParityInventory);

namespace ombrel::admin {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kParityLabel = "Admin CLI parity inventory";
constexpr std::size_t kConfigFileCap = std::size_t{16} << 20;

bool metadata_readable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> parity_toolsets(const std::string& config_path) {
  auto text = core::read_file(config_path, kConfigFileCap);
  if (!text || !core::is_valid_utf8(*text)) return {"chat"};
  return sorted_toolsets(*text);
}

CliParityProfileRow parity_row(const std::string& name, const std::string& root) {
  CliParityProfileRow row;
  const bool is_default = name == "default";
  row.profile = name;
  row.display_name = is_default ? "Default" : name;
  row.profile_home = core::utf8_lossy(tovrin::ProfileHome::named(root, name).dir());
  const std::string config = tovrin::ProfileHome::named(root, name).config_yaml();
  const std::string skills_dir = tovrin::ProfileHome::named(root, name).skills_dir();
  row.config_path = core::utf8_lossy(config);
  row.tools_command = is_default ? "tovrin tools list" : "tovrin --profile " + name + " tools list";
  row.toolsets = parity_toolsets(config);
  row.skills_root = core::utf8_lossy(skills_dir);
  auto skills = skills::scan_skill_categories(skills_dir);
  row.skill_count = skills ? skills->size() : 0;
  if (!metadata_readable(config)) {
    row.visibility_warnings.emplace_back(
        "Missing config.yaml; dispatch will fall back to defaults unless the profile is virtual.");
  }
  if (!metadata_readable(skills_dir)) {
    row.visibility_warnings.emplace_back(
        "No profile-scoped skills directory found; only injected/default skills may be available to workers.");
  }
  if (row.skill_count == 0) {
    row.visibility_warnings.emplace_back(
        "Skill inventory is empty for this profile scope; verify before dispatching skill-dependent workers.");
  }
  if (row.toolsets.empty() || row.toolsets == std::vector<std::string>{"chat"}) {
    row.visibility_warnings.emplace_back(
        "No explicit toolsets configured; workers may not have terminal/file/browser tools expected by this task.");
  }
  return row;
}

}  // namespace

std::vector<CliParityProfileRow> read_cli_parity_rows(const std::string& root) {
  std::vector<CliParityProfileRow> rows;
  for (const auto& name : tovrin::list_profile_names(root)) rows.push_back(parity_row(name, root));
  return rows;
}

asio::awaitable<http::Reply> get_cli_parity_inventory(AdminPagesState& state, http::Request& request) {
  const AdminService& service = state.service();
  if (auto same = auth::require_same_origin(service.auth_config(), request.headers, kParityLabel); !same) {
    co_return http::common_error_statuses.reply(same.error());
  }
  const std::string root = service.layout().root();
  CliParityInventory out;
  out.tovrin_home = core::utf8_lossy(root);
  out.profiles = co_await core::blocking(service.context().blocking, [root] { return read_cli_parity_rows(root); });
  out.tools_list = co_await run_cli_parity_probe({"tools", "list"}, state.timing());
  out.plugins_list = co_await run_cli_parity_probe({"plugins", "list"}, state.timing());
  out.mcp_list = co_await run_cli_parity_probe({"mcp", "list"}, state.timing());
  out.fallbacks = records::cli_fallback_entries();
  out.restart_guidance = {
      "After toolset, skill, plugin, or MCP changes: refresh this page and verify the target profile before "
      "creating/dispatching workers.",
      "If a worker cannot see a tool or skill, compare its profile row here against the task's required "
      "skills/toolsets before retrying.",
      "Keep raw CLI output in admin/details panes; do not paste it into visible chat/task content unless the user "
      "asks for diagnostics."};
  co_return http::json_reply(json::to_text(out));
}

}  // namespace ombrel::admin
