#include "tovrin/agent_service/service_plugin.hpp"

#include <system_error>

#include "core/files/fs.hpp"
#include "embedded/scripts.hpp"

namespace ombrel::tovrin {

namespace {

constexpr std::string_view kManifest =
    "name: ombrel-service\n"
    "version: 1.0.0\n"
    "description: Ombrel's per-turn request settings (Quick Conversations, voice turns) and the voice-call session "
    "tool, for chats through the Tovrin service.\n"
    "author: Ombrel\n"
    "kind: standalone\n";

// The plugin files are read by the platform as the same user; the folder and
// files follow the usual modes, less the umask for the folder.
constexpr mode_t kPluginFileMode = 0644;

core::Result<bool> write_if_different(const std::filesystem::path& folder, std::string_view name,
                                      std::string_view bytes) {
  const std::filesystem::path path = folder / name;
  // A read failure (missing, too large, not a file) counts as different.
  if (auto current = core::read_file(path, bytes.size() + 1); current && *current == bytes) return false;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return core::fail_errno("failed to create " + folder.string() + ": " + ec.message(), ec.value());
  if (auto written = core::write_file_atomic(path, bytes, kPluginFileMode); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

}  // namespace

std::string_view service_plugin_manifest() { return kManifest; }

const std::string& service_plugin_module() {
  static const std::string text = [] {
    std::string out(embedded::plugin_shared_script());
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    out.push_back('\n');
    out.append(embedded::service_plugin_script());
    return out;
  }();
  return text;
}

core::Result<bool> write_service_plugin_files(const std::filesystem::path& home) {
  const std::filesystem::path folder = home / "plugins" / std::string(kServicePluginName);
  auto manifest = write_if_different(folder, "plugin.yaml", kManifest);
  if (!manifest) return manifest;
  auto module = write_if_different(folder, "__init__.py", service_plugin_module());
  if (!module) return module;
  return *manifest || *module;
}

}  // namespace ombrel::tovrin
