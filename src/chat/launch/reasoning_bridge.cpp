#include "chat/launch/reasoning_bridge.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "core/crypto/crypto.hpp"
#include "core/files/fs.hpp"
#include "core/process/spawn.hpp"
#include "core/text/text.hpp"
#include "embedded/scripts.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/files/yaml_values.hpp"

namespace ombrel::chat {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifest =
    "name: ombrel-stream-bridge\n"
    "version: 1.1.0\n"
    "description: Streams reasoning deltas and applies optional request-scoped Quick Conversations guidance.\n"
    "author: Ombrel\n"
    "kind: standalone\n"
    "provides_hooks:\n"
    "  - on_stream_delta\n";

constexpr std::array<std::string_view, 5> kVoiceDisabledToolsets = {"a2a", "browser", "computer_use", "image_gen",
                                                                    "connections"};
constexpr int kMaxTreeDepth = 64;
constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;

core::Error failure(std::string_view templ, std::string_view detail) {
  std::string message(templ);
  message.append(detail);
  return core::Error{std::move(message)};
}

std::string os_text(int err) { return core::process::os_error_text(err); }
std::string os_text(const std::error_code& ec) { return core::process::os_error_text(ec.value()); }

// Removes `name` inside `dir_fd`: a folder with everything in it, anything
// else (a link included) as itself. Nothing is followed.
void remove_tree_at(int dir_fd, const char* name, int depth) {
  struct stat st{};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dir_fd, name, 0);
    return;
  }
  if (depth < kMaxTreeDepth) {
    const int sub = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
      if (DIR* d = ::fdopendir(sub)) {
        while (dirent* e = ::readdir(d)) {
          const std::string_view n = e->d_name;
          if (n == "." || n == "..") continue;
          remove_tree_at(::dirfd(d), e->d_name, depth + 1);
        }
        ::closedir(d);
      } else {
        ::close(sub);
      }
    }
  }
  ::unlinkat(dir_fd, name, AT_REMOVEDIR);
}

// The folder opened without following a link, when it is ours.
core::UniqueFd open_own_dir(const fs::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fd;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return core::UniqueFd();
  return fd;
}

// A new file, never through a link or over an existing one.
std::optional<int> write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return errno;
  if (auto w = core::write_all(fd.get(), bytes); !w) return w.error().errno_value ? w.error().errno_value : EIO;
  if (::fchmod(fd.get(), mode) != 0) return errno;
  return std::nullopt;
}

bool is_text(const YAML::Node& node, std::string_view text) {
  auto s = tovrin::yaml_string(node);
  return s && *s == text;
}

void append_unless_present(YAML::Node list, std::string_view item) {
  for (const auto& element : list) {
    if (is_text(element, item)) return;
  }
  list.push_back(std::string(item));
}

// The node under `key`, replaced by an empty mapping (or list) when it is
// of another kind.
YAML::Node coerce(YAML::Node parent, const std::string& key, YAML::NodeType::value kind) {
  if (parent[key].Type() != kind) parent[key] = YAML::Node(kind);
  return parent[key];
}

std::optional<double> plain_number(const YAML::Node& node) {
  if (!node.IsScalar() || node.Tag() == "!" || tovrin::yaml_string(node) || tovrin::yaml_bool(node)) {
    return std::nullopt;
  }
  const std::string& s = node.Scalar();
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno != 0 || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

std::string sanitize_bridge_profile_name(std::string_view name) {
  std::string out;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const auto step = core::utf8_decode_at(name, pos);
    const char c = name[pos];
    const bool keep = step.length == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                           (c >= '0' && c <= '9') || c == '-');
    out.push_back(keep ? c : '_');
    pos += step.length == 0 ? 1 : step.length;
  }
  return out;
}

std::string format_local_date_text(std::time_t at) {
  static constexpr std::array<const char*, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
  static constexpr std::array<const char*, 12> kMonths = {"January", "February", "March",     "April",
                                                          "May",     "June",     "July",      "August",
                                                          "September", "October", "November", "December"};
  // localtime_r need not read TZ again by itself.
  ::tzset();
  std::tm tm{};
  if (::localtime_r(&at, &tm) == nullptr) return {};
  const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  const long offset = tm.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s, %s %d, %d, %d:%02d %s (UTC%c%02ld:%02ld)", kDays[tm.tm_wday % 7],
                kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_year + 1900, hour12, tm.tm_min,
                tm.tm_hour < 12 ? "AM" : "PM", offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
  return buf;
}

std::string format_local_date_text(const core::Clock& clock) {
  return format_local_date_text(std::chrono::system_clock::to_time_t(clock.wall_now()));
}

std::optional<std::string> rewrite_bridge_config(YAML::Node& config, const ReasoningBridgeInputs& inputs,
                                                 std::time_t now) {
  if (config["plugins"].IsDefined() && !config["plugins"].IsMap()) return "Tovrin plugins config must be a YAML mapping";
  if (!config["plugins"].IsDefined()) config["plugins"] = YAML::Node(YAML::NodeType::Map);
  YAML::Node plugins = config["plugins"];
  if (plugins["enabled"].IsDefined() && !plugins["enabled"].IsSequence()) {
    return "Tovrin plugins.enabled must be a YAML list";
  }
  if (!plugins["enabled"].IsDefined()) plugins["enabled"] = YAML::Node(YAML::NodeType::Sequence);
  append_unless_present(plugins["enabled"], kBridgePluginName);
  plugins["stream_reasoning_deltas"] = true;

  YAML::Node entries = coerce(plugins, "entries", YAML::NodeType::Map);
  YAML::Node entry = coerce(entries, std::string(kBridgePluginName), YAML::NodeType::Map);
  YAML::Node settings = coerce(entry, "settings", YAML::NodeType::Map);
  settings["quick_conversations"] = inputs.quick_conversations;
  if (inputs.request_note) {
    std::string note = "Current date and time: " + format_local_date_text(now) + ". " + *inputs.request_note;
    settings["request_note"] = std::string(core::trim_end(note));
  }
  if (inputs.native_image_input) {
    coerce(config, "agent", YAML::NodeType::Map)["image_input_mode"] = "native";
  }
  if (inputs.request_note) {
    YAML::Node agent = coerce(config, "agent", YAML::NodeType::Map);
    YAML::Node disabled = coerce(agent, "disabled_toolsets", YAML::NodeType::Sequence);
    for (auto toolset : kVoiceDisabledToolsets) append_unless_present(disabled, toolset);
    const auto timeout = plain_number(config["mcp_single_query_discovery_timeout"]);
    if (!timeout || !(*timeout > 0 && *timeout <= 1.5)) config["mcp_single_query_discovery_timeout"] = 1.5;
  }
  return std::nullopt;
}

std::string_view stream_bridge_manifest() { return kManifest; }

const std::string& stream_bridge_module() {
  static const std::string text = [] {
    std::string out(embedded::plugin_shared_script());
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    out.push_back('\n');
    out.append(embedded::stream_bridge_plugin_script());
    return out;
  }();
  return text;
}

void sweep_stale_bridges(const fs::path& agent_root, std::chrono::system_clock::time_point now,
                         std::chrono::seconds max_age) {
  core::UniqueFd dir = open_own_dir(tovrin::ProfileHome(agent_root.string()).reasoning_bridges_dir());
  if (!dir) return;
  const int listing = ::dup(dir.get());
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return;
  }
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const auto max_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(max_age).count();
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st{};
    if (::fstatat(dir.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
    if (now_ns - mtime_ns > max_ns) remove_tree_at(dir.get(), e->d_name, 0);
  }
  ::closedir(d);
}

void remove_reasoning_bridge(const ReasoningBridge& bridge) {
  if (bridge.root.empty() || !bridge.root.has_filename()) return;
  core::UniqueFd parent(::open(bridge.root.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return;
  remove_tree_at(parent.get(), bridge.root.filename().c_str(), 0);
}

namespace {

// The real profile's entries, through links made relative to the bridge
// home's descriptor (a profile may hold many entries).
std::optional<core::Error> link_profile_entries(const ReasoningBridgeInputs& inputs, const fs::path& bridge_home,
                                                const fs::path& bridges) {
  core::UniqueFd home_dir(::open(bridge_home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!home_dir) return failure("Unable to prepare structured reasoning bridge: ", os_text(errno));
  DIR* listing = ::opendir(inputs.profile_home.c_str());
  if (listing == nullptr) return failure("Unable to inspect Tovrin profile for reasoning bridge: ", os_text(errno));
  std::unique_ptr<DIR, int (*)(DIR*)> close_listing(listing, ::closedir);
  std::string target = inputs.profile_home.native();
  if (!target.empty() && target.back() != '/') target.push_back('/');
  const std::size_t prefix = target.size();
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(listing);
    if (e == nullptr) {
      if (errno != 0) return failure("Unable to inspect Tovrin profile entry: ", os_text(errno));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || name == "plugins" || name == tovrin::kConfigFileName) continue;
    // The root profile holds the bridges folder itself; a bridge never
    // links back into it.
    if (name == bridges.filename().native()) {
      std::error_code same_ec;
      if (fs::equivalent(inputs.profile_home / name, bridges, same_ec)) continue;
    }
    target.resize(prefix);
    target.append(name);
    if (::symlinkat(target.c_str(), home_dir.get(), e->d_name) != 0) {
      return failure("Unable to link Tovrin profile into reasoning bridge: ", os_text(errno));
    }
  }
  return std::nullopt;
}

// The profile's configuration, rewritten for the bridge.
std::optional<core::Error> write_bridge_config(const ReasoningBridgeInputs& inputs, const fs::path& bridge_home,
                                               std::time_t now) {
  std::error_code ec;
  YAML::Node config(YAML::NodeType::Map);
  const fs::path real_config = tovrin::ProfileHome(inputs.profile_home.string()).config_yaml();
  if (const auto st = fs::status(real_config, ec); !ec && fs::exists(st)) {
    auto text = core::read_file(real_config, kMaxConfigBytes);
    if (!text) {
      return failure("Unable to read Tovrin profile config for reasoning bridge: ",
                     text.error().errno_value ? os_text(text.error().errno_value) : text.error().message);
    }
    try {
      config = YAML::Load(*text);
    } catch (const YAML::Exception& e) {
      return failure("Unable to parse Tovrin profile config for reasoning bridge: ", e.what());
    }
    if (!config.IsMap()) return core::Error{"Tovrin profile config must be a YAML mapping"};
  }
  if (auto refused = rewrite_bridge_config(config, inputs, now)) return core::Error{*refused};
  YAML::Emitter out;
  out << config;
  if (!out.good()) return failure("Unable to encode Tovrin reasoning bridge config: ", out.GetLastError());
  std::string yaml_text(out.c_str(), out.size());
  yaml_text.push_back('\n');
  if (auto err = write_new_file(tovrin::ProfileHome(bridge_home.string()).config_yaml(), yaml_text, 0600)) {
    return failure("Unable to write Tovrin reasoning bridge config: ", os_text(*err));
  }
  return std::nullopt;
}

// The real plugins, through links, and ours.
std::optional<core::Error> install_bridge_plugins(const ReasoningBridgeInputs& inputs, const fs::path& bridge_home) {
  std::error_code ec;
  const fs::path plugins = tovrin::ProfileHome(bridge_home.string()).plugins_dir();
  fs::create_directories(plugins, ec);
  if (ec) return failure("Unable to prepare Tovrin reasoning bridge plugins: ", os_text(ec));
  const fs::path real_plugins = tovrin::ProfileHome(inputs.profile_home.string()).plugins_dir();
  if (fs::is_directory(real_plugins, ec)) {
    fs::directory_iterator pit(real_plugins, ec);
    if (ec) return failure("Unable to inspect Tovrin profile plugins: ", os_text(ec));
    for (; pit != fs::directory_iterator(); pit.increment(ec)) {
      if (ec) return failure("Unable to inspect Tovrin profile plugin: ", os_text(ec));
      const fs::path name = pit->path().filename();
      if (name == kBridgePluginName) continue;
      if (::symlink((real_plugins / name).c_str(), (plugins / name).c_str()) != 0) {
        return failure("Unable to link Tovrin profile plugin: ", os_text(errno));
      }
    }
    if (ec) return failure("Unable to inspect Tovrin profile plugin: ", os_text(ec));
  }
  const fs::path plugin = plugins / kBridgePluginName;
  fs::create_directories(plugin, ec);
  if (ec) return failure("Unable to create Tovrin reasoning bridge plugin: ", os_text(ec));
  for (const auto& [name, text] : {std::pair{"plugin.yaml", stream_bridge_manifest()},
                                   std::pair{"__init__.py", std::string_view(stream_bridge_module())}}) {
    if (auto err = write_new_file(plugin / name, text, 0644)) {
      return failure("Unable to install Tovrin reasoning bridge plugin: ", os_text(*err));
    }
  }
  return std::nullopt;
}

}  // namespace

core::Result<ReasoningBridge> setup_reasoning_bridge(const ReasoningBridgeInputs& inputs, const core::Clock& clock) {
  // The event file's name must stay inside the bridge root.
  if (inputs.run_id.find('/') != std::string::npos || inputs.run_id.find('\0') != std::string::npos) {
    return std::unexpected(failure("Unable to create Tovrin reasoning event stream: ", os_text(EINVAL)));
  }

  const fs::path bridges = tovrin::ProfileHome(inputs.agent_root.string()).reasoning_bridges_dir();
  std::error_code ec;
  fs::create_directories(bridges, ec);
  if (ec) return std::unexpected(failure("Unable to create structured reasoning bridge directory: ", os_text(ec)));
  if (core::UniqueFd own = open_own_dir(bridges)) ::fchmod(own.get(), 0700);

  sweep_stale_bridges(inputs.agent_root, clock.wall_now());

  const std::string profile = sanitize_bridge_profile_name(inputs.profile_name);
  ReasoningBridge bridge;
  bridge.root = bridges / core::uuid_v4();
  bridge.home =
      tovrin::ProfileHome::in_profiles(bridge.root.string(), profile.empty() ? tovrin::kDefaultProfileName : profile).dir();
  bridge.event_file = bridge.root / ("reasoning-" + inputs.run_id + ".jsonl");

  if (::mkdir(bridge.root.c_str(), 0700) != 0) {
    return std::unexpected(failure("Unable to create structured reasoning bridge root: ", os_text(errno)));
  }
  if (::chmod(bridge.root.c_str(), 0700) != 0) {
    return std::unexpected(failure("Unable to secure structured reasoning bridge root: ", os_text(errno)));
  }
  fs::create_directories(bridge.home, ec);
  if (ec) return std::unexpected(failure("Unable to prepare structured reasoning bridge: ", os_text(ec)));
  if (::chmod(bridge.home.c_str(), 0700) != 0) {
    return std::unexpected(failure("Unable to secure structured reasoning bridge profile: ", os_text(errno)));
  }

  if (auto failed = link_profile_entries(inputs, bridge.home, bridges)) return std::unexpected(std::move(*failed));
  if (auto failed = write_bridge_config(inputs, bridge.home, std::chrono::system_clock::to_time_t(clock.wall_now())))
    return std::unexpected(std::move(*failed));
  if (auto failed = install_bridge_plugins(inputs, bridge.home)) return std::unexpected(std::move(*failed));

  // The event file: private from its first moment.
  core::UniqueFd events(
      ::open(bridge.event_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!events) return std::unexpected(failure("Unable to create Tovrin reasoning event stream: ", os_text(errno)));
  if (::fchmod(events.get(), 0600) != 0) {
    return std::unexpected(failure("Unable to secure Tovrin reasoning event stream: ", os_text(errno)));
  }
  return bridge;
}

}  // namespace ombrel::chat
