#pragma once

// The platform's plugin commands: `tovrin plugins list --json` (the installed
// plugins) and `tovrin plugins search ... --json` (any JSON answer). One run
// each: the program found on the service's PATH, the service's environment
// without its secrets, standard input and standard error on the null device,
// a process group of its own, at most 1 MiB of standard output and one
// deadline from spawn to exit. A failure is one fixed message, never an
// error reply: the callers turn it into a diagnostic or a flag. The child
// never outlives the call: it is killed at the deadline, past the size
// limit and when the calling request is dropped.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/time/clock.hpp"

namespace ombrel::plugins {

// One installed plugin as the platform lists it, each text line-redacted.
struct RuntimePluginListEntry {
  std::string name;
  std::string status;
  std::string version;
  std::string description;
  std::string source;
};

inline constexpr std::size_t kPluginOutputLimit = 1'048'576;
inline constexpr std::chrono::seconds kPluginCommandLimit{30};

struct PluginRunner {
  // The deadlines' clock; required.
  core::Clock* clock = nullptr;
  // OMBREL_TEST_DURATION_SCALE: shortens every deadline.
  double duration_scale = 1.0;
};

inline constexpr std::string_view kInventoryUnavailable = "Installed Tovrin plugin inventory is unavailable.";
inline constexpr std::string_view kInventoryTooLarge = "Installed Tovrin plugin inventory output exceeds the size limit.";
inline constexpr std::string_view kInventoryTimedOut = "Installed Tovrin plugin inventory timed out.";
inline constexpr std::string_view kInventoryMalformed = "Installed Tovrin returned malformed plugin inventory JSON.";
inline constexpr std::string_view kSearchUnavailable = "Plugin search command unavailable";
inline constexpr std::string_view kSearchOutputUnavailable = "Plugin search output unavailable";
inline constexpr std::string_view kSearchTooLarge = "Plugin search JSON exceeds size limit";
inline constexpr std::string_view kSearchFailed = "Plugin search command failed";
inline constexpr std::string_view kSearchTimedOut = "Plugin search command timed out";
inline constexpr std::string_view kSearchMalformed = "Plugin search returned malformed JSON";

// `tovrin plugins list --json` under 30 seconds: the entries in the order
// listed, or the failure's message.
boost::asio::awaitable<std::expected<std::vector<RuntimePluginListEntry>, std::string>> list_installed_plugins(
    const PluginRunner& runner);

// `tovrin <args>` under `limit`: its whole output as one JSON value (not
// redacted: the caller sanitises what it uses), or the failure's message.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> run_plugin_search(std::vector<std::string> args,
                                                                                     std::chrono::seconds limit,
                                                                                     const PluginRunner& runner);

// The inventory text as entries: one JSON array of objects whose "name" and
// "status" are texts, "version", "description" and "source" texts when
// present, none of the five given twice; other members are skipped. Anything
// else (an empty text included) is none. The texts are as given.
std::optional<std::vector<RuntimePluginListEntry>> read_plugin_inventory(std::string_view text);

}  // namespace ombrel::plugins
