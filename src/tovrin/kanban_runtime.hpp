#pragma once

// Where the platform's kanban bridge runs: the agent home, the install that holds the
// platform's kanban module, the module path and the interpreter. What the
// environment says is read once at start-up (KanbanPlaces); every rule looks
// at the file system afresh on each call: the platform may be installed,
// upgraded or switched to another runtime while the service runs.
//
// The interpreter is the platform's managed runtime when the install has one
// under the agent home, trusted only when its paths stay inside the runtime
// and its files belong to this user; otherwise the install's virtual
// environment, trusted on the same ownership terms.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/error.hpp"

namespace ombrel::tovrin {

// The variables the bridge's places come from, as start-up read them
// (api/settings/kanban_settings.hpp) and handed to the kanban bridge.
struct KanbanPlaces {
  // TOVRIN_HOME (trimmed, when not blank), else <home>/.tovrin; a failure
  // when no home directory can be found.
  core::Result<std::string> agent_home = std::unexpected(core::Error{"no home directory"});
  // The user's home directory (HOME, else the user database's entry).
  std::optional<std::string> home;
  // TOVRIN_AGENT_DIR and TOVRIN_KANBAN_BRIDGE_PYTHONPATH, trimmed, when not blank.
  std::optional<std::string> agent_dir;
  std::optional<std::string> pythonpath;
};

// TOVRIN_HOME (trimmed, when not blank), else <home>/.tovrin. Fails only when
// no home directory can be found.
core::Result<std::string> resolve_bridge_agent_home(const KanbanPlaces& places);

// TOVRIN_AGENT_DIR (trimmed, when not blank, unchecked); else the first of
// <agent home>/tovrin-agent and <home>/.tovrin/tovrin-agent that holds the
// regular file tovrin_cli/kanban_db.py; else none.
std::optional<std::string> kanban_agent_dir(const KanbanPlaces& places);

// TOVRIN_KANBAN_BRIDGE_PYTHONPATH (trimmed, when not blank); else the
// install; else the empty text.
std::string kanban_bridge_pythonpath(const KanbanPlaces& places);

// The interpreter the bridge runs under, or the reason there is none.
std::expected<std::string, std::string> kanban_bridge_interpreter(const KanbanPlaces& places);

// The same, judging ownership against `euid` instead of the process's
// effective user id.
std::expected<std::string, std::string> kanban_bridge_interpreter(const KanbanPlaces& places, uid_t euid);

// The folder name of an install's managed runtime: the first 8 bytes of the
// SHA-256 of its canonical path as 16 lower-case hex digits.
std::string kanban_install_key(std::string_view canonical_install);

// A path's components: "/" splits, repeated and trailing separators add
// nothing, a leading "/" is a component of its own ("/"), and "." is dropped
// unless it comes first.
std::vector<std::string_view> split_path_components(std::string_view path);

// Whether `generation` names one generation folder: exactly "generations"
// and a 32-digit hexadecimal name.
bool is_runtime_generation(std::string_view generation);

}  // namespace ombrel::tovrin
