#pragma once

// A chat run's reasoning bridge: a throw-away copy of the run's profile home
// under <agent root>/.ombrel-bridges/<uuid>, made of links to the real
// profile's entries plus a rewritten config.yaml that enables our
// "ombrel-stream-bridge" plugin. The child runs with TOVRIN_HOME there, so
// its reasoning reaches us as lines in the bridge's event file while its
// sessions, database and logs stay the real profile's.

#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/time/clock.hpp"
#include "core/error.hpp"

namespace YAML {
class Node;
}

namespace ombrel::chat {

inline constexpr std::string_view kBridgePluginName = "ombrel-stream-bridge";

struct ReasoningBridge {
  std::filesystem::path root;
  std::filesystem::path home;
  std::filesystem::path event_file;
};

struct ReasoningBridgeInputs {
  std::filesystem::path agent_root;
  std::filesystem::path profile_home;
  std::string profile_name;
  std::string run_id;
  bool quick_conversations = false;
  bool native_image_input = false;
  // Present for runs with a voice work route (empty when it has no note).
  std::optional<std::string> request_note;
};

// ASCII letters, digits and "-" stay; every other character becomes "_".
std::string sanitize_bridge_profile_name(std::string_view name);

// "Saturday, December 12, 2026, 6:30 PM (UTC+01:00)" in the zone TZ names.
std::string format_local_date_text(std::time_t at);
// The same for the calendar time of `clock`.
std::string format_local_date_text(const core::Clock& clock);

// The bridge's configuration from the real one, changed in place; an error
// text when a key the bridge needs has the wrong shape. The request note is
// dated `now`.
std::optional<std::string> rewrite_bridge_config(YAML::Node& config, const ReasoningBridgeInputs& inputs,
                                                 std::time_t now);

// The plugin's two files.
std::string_view stream_bridge_manifest();
const std::string& stream_bridge_module();

// Bridges older than a day are removed first (never following a link).
// `clock` dates the sweep.
core::Result<ReasoningBridge> setup_reasoning_bridge(const ReasoningBridgeInputs& inputs, const core::Clock& clock);

// Removes the bridge root and everything in it; links are removed as links,
// never followed. Errors are ignored.
void remove_reasoning_bridge(const ReasoningBridge& bridge);

// Removes the entries of <agent root>/.ombrel-bridges last changed more than
// `max_age` before `now`; nothing when that folder is a link or not ours.
void sweep_stale_bridges(const std::filesystem::path& agent_root, std::chrono::system_clock::time_point now,
                         std::chrono::seconds max_age = std::chrono::seconds(86400));

}  // namespace ombrel::chat
