#include "agents/model_route_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <list>
#include <system_error>
#include <utility>

#include "core/fs.hpp"
#include "core/path_lock.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "tovrin/yaml_values.hpp"

namespace ombrel::agents {

namespace {

using records::ModelDefaultPair;

// Platform configuration files are small; anything larger is not one.
constexpr std::size_t kConfigReadCap = std::size_t{16} << 20;
constexpr std::string_view kBackupInfix = ".bak-om-model-defaults-";

std::string trimmed(std::string_view text) { return std::string(core::trim(text)); }

// ---------------------------------------------------------------------------
// The document as a list of top-level entries. yaml-cpp's Node assignment
// rebinds shared data instead of replacing a value, so entries are only ever
// inserted and erased, never assigned.

struct Entry {
  YAML::Node key;
  YAML::Node value;
};
using Entries = std::list<Entry>;

bool is_key(const YAML::Node& key, std::string_view name) {
  return key.IsScalar() && key.Scalar() == name && tovrin::yaml_string(key).has_value();
}

Entries::iterator find_entry(Entries& entries, std::string_view name) {
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (is_key(it->key, name)) return it;
  }
  return entries.end();
}

// A scalar that always reads back as a string.
YAML::Node string_node(std::string_view text) {
  YAML::Node node{std::string(text)};
  node.SetTag("!");
  return node;
}

std::optional<std::string> member_string(const YAML::Node& map, std::string_view name) {
  if (!map.IsMap()) return std::nullopt;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (is_key(it->first, name)) return tovrin::yaml_string(it->second);
  }
  return std::nullopt;
}

RouteWriteResult<Entries> load_entries(std::string_view text) {
  Entries out;
  if (core::trim(text).empty()) return out;
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return std::unexpected(fmt::format("parse config yaml failed: {}", e.what()));
  }
  if (!doc.IsMap()) return out;
  for (auto it = doc.begin(); it != doc.end(); ++it) out.push_back({it->first, it->second});
  return out;
}

// model: a mapping (added last, or replacing another value in place) whose
// provider and default are set in place or appended.
void apply_route(Entries& entries, const ModelDefaultPair& route) {
  auto model = find_entry(entries, "model");
  if (model == entries.end()) {
    model = entries.insert(entries.end(), {string_node("model"), YAML::Node(YAML::NodeType::Map)});
  } else if (!model->value.IsMap()) {
    YAML::Node key = model->key;
    model = entries.erase(model);
    model = entries.insert(model, {key, YAML::Node(YAML::NodeType::Map)});
  }
  model->value["provider"] = string_node(trimmed(route.provider));
  model->value["default"] = string_node(trimmed(route.model));
}

// Takes fallback_providers out, the last entry moving into its place, and
// returns its old value (undefined when there was none).
YAML::Node take_fallbacks(Entries& entries) {
  auto found = find_entry(entries, "fallback_providers");
  if (found == entries.end()) return YAML::Node(YAML::NodeType::Undefined);
  YAML::Node old = found->value;
  auto last = std::prev(entries.end());
  if (found != last) entries.splice(found, entries, last);
  entries.erase(found);
  return old;
}

YAML::Node pair_node(std::string_view provider, std::string_view model) {
  YAML::Node item(YAML::NodeType::Map);
  item["provider"] = string_node(trimmed(provider));
  item["model"] = string_node(trimmed(model));
  return item;
}

bool matches_any(const YAML::Node& item, const std::vector<ModelDefaultPair>& pairs) {
  auto provider = member_string(item, "provider");
  auto model = member_string(item, "model");
  if (!provider || !model) return false;
  for (const auto& pair : pairs) {
    if (pair.provider == *provider && pair.model == *model) return true;
  }
  return false;
}

bool is_complete_item(const YAML::Node& item) {
  auto provider = member_string(item, "provider");
  auto model = member_string(item, "model");
  return provider && model && !core::trim(*provider).empty() && !core::trim(*model).empty();
}

// A complete pair with its provider and model trimmed; its other keys stay.
YAML::Node trimmed_item(const YAML::Node& item) {
  YAML::Node out(YAML::NodeType::Map);
  for (auto it = item.begin(); it != item.end(); ++it) {
    if (is_key(it->first, "provider") || is_key(it->first, "model")) {
      out.force_insert(it->first, string_node(trimmed(*tovrin::yaml_string(it->second))));
    } else {
      out.force_insert(it->first, it->second);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Writing the document back. Strings that a reader could take for another
// type (or that need escapes) are double-quoted; every other scalar is
// written as it was read.

bool is_plain_safe(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.' || c == '/';
    if (!ok) return false;
  }
  // Words that YAML 1.1 readers take for booleans or null.
  static constexpr std::array<std::string_view, 9> kWords = {"y", "n", "yes", "no", "on", "off", "true", "false", "null"};
  const std::string lower = core::to_lower_full(s);
  for (auto word : kWords) {
    if (lower == word) return false;
  }
  return true;
}

void emit_node(YAML::Emitter& out, const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      if (node.size() == 0) out << YAML::Flow;
      out << YAML::BeginMap;
      for (auto it = node.begin(); it != node.end(); ++it) {
        out << YAML::Key;
        emit_node(out, it->first);
        out << YAML::Value;
        emit_node(out, it->second);
      }
      out << YAML::EndMap;
      return;
    case YAML::NodeType::Sequence:
      if (node.size() == 0) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const auto& item : node) emit_node(out, item);
      out << YAML::EndSeq;
      return;
    case YAML::NodeType::Scalar:
      if (node.Tag() == "?") {
        // Plain in the source: written the same way, so every reader keeps
        // its own reading of it.
        out << node.Scalar();
      } else if (auto text = tovrin::yaml_string(node)) {
        if (is_plain_safe(*text)) {
          out << *text;
        } else {
          out << YAML::DoubleQuoted << *text;
        }
      } else {
        out << node.Scalar();
      }
      return;
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      out << YAML::Null;
      return;
  }
}

RouteWriteResult<std::string> emit_entries(const Entries& entries) {
  YAML::Emitter out;
  try {
    out << YAML::BeginMap;
    for (const auto& entry : entries) {
      out << YAML::Key;
      emit_node(out, entry.key);
      out << YAML::Value;
      emit_node(out, entry.value);
    }
    out << YAML::EndMap;
  } catch (const YAML::Exception& e) {
    return std::unexpected(fmt::format("serialize config yaml failed: {}", e.what()));
  }
  if (!out.good()) return std::unexpected(fmt::format("serialize config yaml failed: {}", out.GetLastError()));
  std::string text(out.c_str(), out.size());
  text.push_back('\n');
  return text;
}

// Renders with `chain` computing the new fallback sequence from the old value.
template <class Chain>
RouteWriteResult<std::string> render_with(std::string_view text, const ModelDefaultPair& route, Chain chain) {
  auto entries = load_entries(text);
  if (!entries) return std::unexpected(std::move(entries.error()));
  apply_route(*entries, route);
  YAML::Node old = take_fallbacks(*entries);
  entries->push_back({string_node("fallback_providers"), chain(old)});
  return emit_entries(*entries);
}

// ---------------------------------------------------------------------------
// Files.

std::string error_text(const core::Error& e) { return e.message; }

// A new file beside `path`, created exclusively (never over another file,
// never through a link), holding `bytes` with exactly `mode`.
core::Result<void> write_exclusive(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  core::UniqueFd fd(core::file_system().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return core::fail_errno(core::errno_text(errno), errno);
  auto cleanup = [&](core::Error e) -> core::Result<void> {
    fd.reset();
    (void)core::remove_file(path);
    return std::unexpected(std::move(e));
  };
  if (core::file_system().fchmod(fd.get(), mode) != 0) return cleanup(core::Error(core::errno_text(errno)));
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
  return render_with(config_text, route, [&](const YAML::Node& old) {
    YAML::Node chain(YAML::NodeType::Sequence);
    for (const auto& pair : fallbacks) chain.push_back(pair_node(pair.provider, pair.model));
    if (!fallbacks.empty() && old.IsSequence()) {
      for (const auto& item : old) {
        if (!matches_any(item, fallbacks)) chain.push_back(item);
      }
    }
    return chain;
  });
}

RouteWriteResult<std::string> render_profile_model_route_keeping_chain(std::string_view config_text,
                                                                       const ModelDefaultPair& route) {
  return render_with(config_text, route, [](const YAML::Node& old) {
    YAML::Node chain(YAML::NodeType::Sequence);
    if (!old.IsSequence()) return chain;
    for (const auto& item : old) chain.push_back(is_complete_item(item) ? trimmed_item(item) : YAML::Node(item));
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
    backup = config_backup_path(path, std::chrono::system_clock::now());
    if (auto saved = write_exclusive(*backup, *current, mode); !saved) {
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
    const std::optional<std::vector<ModelDefaultPair>>& fallbacks, const ConfigReader& read_back) {
  const std::filesystem::path root(layout.root());
  const std::filesystem::path file = agent_id == tovrin::kDefaultAgentId
                                         ? root / "config.yaml"
                                         : root / "profiles" / std::string(agent_id) / "config.yaml";
  const ModelDefaultPair route{trimmed(provider), normalize_route_model(provider, model)};
  auto lock = lock_platform_file(file);
  const std::string current = core::read_file(file, kConfigReadCap).value_or(std::string());
  auto rendered = fallbacks ? render_profile_model_route(current, route, *fallbacks)
                            : render_profile_model_route_keeping_chain(current, route);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  auto written = write_profile_config_with_backup(file, *rendered, {layout.home(), read_back});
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

}  // namespace ombrel::agents
