#include "tovrin/files/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <system_error>
#include <utility>

#include "core/files/fs.hpp"
#include "core/files/path_lock.hpp"
#include "core/text/text.hpp"
#include "json/yaml.hpp"
#include "tovrin/files/yaml_values.hpp"

namespace ombrel::tovrin {

namespace {

using records::ModelDefaultPair;

// Platform configuration files are small; anything larger is not one.
constexpr std::size_t kConfigReadCap = std::size_t{16} << 20;
constexpr std::string_view kBackupInfix = ".bak-om-model-defaults-";

std::string trimmed(std::string_view text) { return std::string(core::trim(text)); }

// ---------------------------------------------------------------------------
// The document, read with the strict reader and written with the shared YAML
// writer, so scalars the edit does not touch keep their form.

using json::YamlRef;
using json::YamlValue;

bool is_key(const YAML::Node& key, std::string_view name) {
  return key.IsScalar() && key.Scalar() == name && tovrin::yaml_string(key).has_value();
}

std::optional<std::string> member_string(const YAML::Node& map, std::string_view name) {
  if (!map.IsMap()) return std::nullopt;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (is_key(it->first, name)) return tovrin::yaml_string(it->second);
  }
  return std::nullopt;
}

// A member's value as the platform's loader types it, when that is a string.
std::optional<std::string> member_string(const YamlValue& map, std::string_view name) {
  if (!map.is_mapping()) return std::nullopt;
  const YamlValue* value = map.find(name);
  if (value == nullptr || !value->is_scalar()) return std::nullopt;
  return tovrin::yaml_string(value->scalar_node());
}

using Document = std::shared_ptr<YamlValue>;

RouteWriteResult<Document> load_document(std::string_view text) {
  auto empty = std::make_shared<YamlValue>(*json::yaml_empty_mapping());
  if (core::trim(text).empty()) return empty;
  auto read = json::read_strict_yaml_explained(text);
  if (!read) {
    // Only comments: no document, as good as an empty one.
    if (read.error().error == json::StrictYamlError::no_document) return empty;
    return std::unexpected("parse config yaml failed: " + read.error().detail);
  }
  if (!(*read)->is_mapping()) return empty;
  return std::make_shared<YamlValue>(**read);
}

// model: a mapping (added last, or replacing another value in place) whose
// provider and default are set in place or appended.
void apply_route(YamlValue& doc, const ModelDefaultPair& route) {
  const YamlValue* old = doc.find("model");
  auto model = std::make_shared<YamlValue>(old != nullptr && old->is_mapping() ? *old : *json::yaml_empty_mapping());
  json::yaml_set(*model, "provider", json::yaml_string_value(trimmed(route.provider)));
  json::yaml_set(*model, "default", json::yaml_string_value(trimmed(route.model)));
  json::yaml_set(doc, "model", std::move(model));
}

YamlRef pair_node(std::string_view provider, std::string_view model) {
  auto item = std::make_shared<YamlValue>(*json::yaml_empty_mapping());
  json::yaml_set(*item, "provider", json::yaml_string_value(trimmed(provider)));
  json::yaml_set(*item, "model", json::yaml_string_value(trimmed(model)));
  return item;
}

bool matches_any(const YamlValue& item, const std::vector<ModelDefaultPair>& pairs) {
  auto provider = member_string(item, "provider");
  auto model = member_string(item, "model");
  if (!provider || !model) return false;
  for (const auto& pair : pairs) {
    if (pair.provider == *provider && pair.model == *model) return true;
  }
  return false;
}

bool is_complete_item(const YamlValue& item) {
  auto provider = member_string(item, "provider");
  auto model = member_string(item, "model");
  return provider && model && !core::trim(*provider).empty() && !core::trim(*model).empty();
}

bool is_complete_item(const YAML::Node& item) {
  auto provider = member_string(item, "provider");
  auto model = member_string(item, "model");
  return provider && model && !core::trim(*provider).empty() && !core::trim(*model).empty();
}

// A complete pair with its provider and model trimmed in place; its other
// keys stay.
YamlRef trimmed_item(const YamlValue& item) {
  auto out = std::make_shared<YamlValue>(item);
  json::yaml_set(*out, "provider", json::yaml_string_value(trimmed(*member_string(item, "provider"))));
  json::yaml_set(*out, "model", json::yaml_string_value(trimmed(*member_string(item, "model"))));
  return out;
}

// Renders with `chain` computing the new fallback sequence from the old value
// (null when there was none). fallback_providers is taken out, the last key
// moving into its place, and written again as the last key.
template <class Chain>
RouteWriteResult<std::string> render_with(std::string_view text, const ModelDefaultPair& route, Chain chain) {
  auto doc = load_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  apply_route(**doc, route);
  YamlRef old = json::yaml_take(**doc, "fallback_providers");
  json::yaml_set(**doc, "fallback_providers", json::yaml_sequence(chain(old)));
  auto written = json::write_yaml(**doc);
  if (!written) return std::unexpected("serialize config yaml failed: " + written.error());
  return std::move(*written);
}

// ---------------------------------------------------------------------------
// Files.

std::string error_text(const core::Error& e) { return e.message; }

// A new file beside `path`, created exclusively (never over another file,
// never through a link), holding `bytes` with exactly `mode`.
core::Result<void> write_exclusive(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                   core::FileSystem& files) {
  core::UniqueFd fd(files.open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return core::fail_errno(core::errno_text(errno), errno);
  auto cleanup = [&](core::Error e) -> core::Result<void> {
    fd.reset();
    (void)core::remove_file(path);
    return std::unexpected(std::move(e));
  };
  if (files.fchmod(fd.get(), mode) != 0) return cleanup(core::Error(core::errno_text(errno)));
  if (auto written = core::write_all(fd.get(), bytes); !written) return cleanup(written.error());
  if (const int err = fd.close_checked(); err != 0) return cleanup(core::Error(core::errno_text(err)));
  return {};
}

core::Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                core::AtomicWriteStep* step) {
  core::AtomicWriteOptions options;
  options.mode = mode;
  return core::write_file_atomic(path, bytes, options, step);
}

std::string backup_display(const std::optional<std::filesystem::path>& backup, std::string_view home) {
  return backup ? display_home_relative_path(*backup, home) : std::string();
}

RouteWriteResult<std::optional<std::string>> verify_or_roll_back(const std::filesystem::path& path,
                                                                 std::string_view text, mode_t mode,
                                                                 const std::optional<std::filesystem::path>& backup,
                                                                 const ConfigWriteOptions& options) {
  auto back = options.read_back ? options.read_back(path) : core::read_file(path, kConfigReadCap);
  if (back && *back == text) {
    if (!backup) return std::optional<std::string>();
    return std::optional<std::string>(backup_display(backup, options.home));
  }
  core::Result<void> restored;
  if (!backup) {
    restored = core::remove_file(path);
  } else if (auto saved = core::read_file(*backup, kConfigReadCap)) {
    restored = replace_file(path, *saved, mode, nullptr);
  } else {
    restored = std::unexpected(saved.error());
  }
  if (!restored) return std::unexpected("verification failed; rollback failed: " + error_text(restored.error()));
  return std::unexpected(std::string("write verification failed; previous config restored"));
}

}  // namespace

std::string normalize_route_model(std::string_view provider, std::string_view model) {
  const std::string_view p = core::trim(provider);
  const std::string_view m = core::trim(model);
  if (p != "openai" && p != "openai-codex") return std::string(m);
  const auto slash = m.find('/');
  if (slash == std::string_view::npos) return std::string(m);
  static constexpr std::array<std::string_view, 5> kVendors = {"meta", "openai", "google", "anthropic", "openrouter"};
  for (auto vendor : kVendors) {
    if (m.substr(0, slash) == vendor) return std::string(m.substr(slash + 1));
  }
  return std::string(m);
}

std::vector<ModelDefaultPair> existing_fallback_pairs(std::string_view config_text) {
  std::vector<ModelDefaultPair> out;
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(config_text));
  } catch (const YAML::Exception&) {
    return out;
  }
  if (!doc.IsMap()) return out;
  const YAML::Node& cdoc = doc;
  for (auto it = cdoc.begin(); it != cdoc.end(); ++it) {
    if (!is_key(it->first, "fallback_providers") || !it->second.IsSequence()) continue;
    for (const auto& item : it->second) {
      if (!is_complete_item(item)) continue;
      out.push_back({*member_string(item, "provider"), *member_string(item, "model")});
    }
    break;
  }
  return out;
}

RouteWriteResult<std::string> render_profile_model_route(std::string_view config_text, const ModelDefaultPair& route,
                                                         const std::vector<ModelDefaultPair>& fallbacks) {
  return render_with(config_text, route, [&](const YamlRef& old) {
    std::vector<YamlRef> chain;
    for (const auto& pair : fallbacks) chain.push_back(pair_node(pair.provider, pair.model));
    if (!fallbacks.empty() && old && old->is_sequence()) {
      for (const auto& item : old->items) {
        if (!matches_any(*item, fallbacks)) chain.push_back(item);
      }
    }
    return chain;
  });
}

RouteWriteResult<std::string> render_profile_model_route_keeping_chain(std::string_view config_text,
                                                                       const ModelDefaultPair& route) {
  return render_with(config_text, route, [](const YamlRef& old) {
    std::vector<YamlRef> chain;
    if (!old || !old->is_sequence()) return chain;
    for (const auto& item : old->items) chain.push_back(is_complete_item(*item) ? trimmed_item(*item) : item);
    return chain;
  });
}

std::string display_home_relative_path(const std::filesystem::path& path, std::string_view home) {
  const std::string full = core::utf8_lossy(path.native());
  if (!home.empty()) {
    const std::filesystem::path base = std::filesystem::path(home).lexically_normal();
    const std::filesystem::path rel = path.lexically_normal().lexically_relative(base);
    if (path.is_absolute() && !rel.empty() && *rel.begin() != ".." && rel != ".") {
      return "~/" + core::utf8_lossy(rel.native());
    }
  }
  return full;
}

std::filesystem::path config_backup_path(const std::filesystem::path& path, std::chrono::system_clock::time_point now) {
  std::string name = path.filename().native();
  if (name.empty() || !core::is_valid_utf8(name)) name = "config";
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(since).count());
  const long long nanos = (since - std::chrono::floor<std::chrono::seconds>(since)).count();
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  return path.parent_path() / fmt::format("{}{}{}{:09}", name, kBackupInfix, stamp, nanos);
}

RouteWriteResult<std::optional<std::string>> write_profile_config_with_backup(const std::filesystem::path& path,
                                                                             std::string_view text,
                                                                             const ConfigWriteOptions& options) {
  auto lock = lock_platform_file(path);
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected("create parent dir failed: " + ec.message());
  }
  std::optional<std::filesystem::path> backup;
  struct stat st {};
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  const mode_t mode = existed && S_ISREG(st.st_mode) ? (st.st_mode & 07777) : default_new_file_mode();
  if (existed) {
    auto current = core::read_file(path, kConfigReadCap);
    if (!current) return std::unexpected("backup failed: " + error_text(current.error()));
    backup = config_backup_path(path, options.clock.wall_now());
    if (auto saved = write_exclusive(*backup, *current, mode, options.files); !saved) {
      return std::unexpected("backup failed: " + error_text(saved.error()));
    }
  }
  core::AtomicWriteStep step = core::AtomicWriteStep::open_folder;
  if (auto written = replace_file(path, text, mode, &step); !written) {
    const bool renaming = step == core::AtomicWriteStep::rename || step == core::AtomicWriteStep::sync_folder;
    return std::unexpected((renaming ? "atomic rename failed: " : "temp write failed: ") + error_text(written.error()));
  }
  return verify_or_roll_back(path, text, mode, backup, options);
}

ConfigApplyStep model_defaults_apply_step(std::filesystem::path path, ConfigWriteOptions options) {
  return [path = std::move(path), options = std::move(options)](
             RouteWriteResult<std::string> rendered) -> RouteWriteResult<std::optional<std::string>> {
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    return write_profile_config_with_backup(path, *rendered, options);
  };
}

RouteWriteResult<ProfileRouteUpdate> update_profile_model_route(
    const tovrin::Layout& layout, std::string_view agent_id, std::string_view provider, std::string_view model,
    const std::optional<std::vector<ModelDefaultPair>>& fallbacks, const core::Clock& clock,
    core::FileSystem& files, const ConfigReader& read_back) {
  const std::filesystem::path file = ProfileHome(layout.profile_home(agent_id).first).config_yaml();
  const ModelDefaultPair route{trimmed(provider), normalize_route_model(provider, model)};
  auto lock = lock_platform_file(file);
  const std::string current = core::read_file(file, kConfigReadCap).value_or(std::string());
  auto rendered = fallbacks ? render_profile_model_route(current, route, *fallbacks)
                            : render_profile_model_route_keeping_chain(current, route);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  auto written = write_profile_config_with_backup(file, *rendered, {layout.home(), clock, files, read_back});
  if (!written) return std::unexpected(std::move(written.error()));
  return ProfileRouteUpdate{
      fmt::format("Profile model updated in config.yaml. Start a new Tovrin session (or restart its long-lived "
                  "gateway) to use provider {} and model {}.",
                  route.provider, route.model),
      std::move(*written)};
}

std::unique_lock<std::recursive_mutex> lock_platform_file(const std::filesystem::path& path) {
  return core::lock_path(path);
}

mode_t default_new_file_mode() {
  // The umask can only be read by setting it, which races with other
  // threads creating files; the kernel reports it here instead.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      return static_cast<mode_t>(0666 & ~std::stoul(line.substr(6), nullptr, 8));
    }
  }
  return 0644;
}

mode_t file_mode_or_default(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return default_new_file_mode();
}

}  // namespace ombrel::tovrin
