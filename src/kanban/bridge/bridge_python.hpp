#pragma once

// The kanban bridge's interpreter and install, as the platform's layout
// finds them afresh on each call (tovrin/kanban_runtime.hpp); a refusal
// becomes the bridge's kFailed error with the layout's reason.

#include <expected>
#include <string>

#include <sys/types.h>

#include "kanban/bridge/bridge_error.hpp"
#include "tovrin/kanban_runtime.hpp"

namespace ombrel::kanban {

using tovrin::is_runtime_generation;
using tovrin::kanban_agent_dir;
using tovrin::kanban_bridge_pythonpath;
using tovrin::kanban_install_key;
using tovrin::KanbanPlaces;
using tovrin::resolve_bridge_agent_home;
using tovrin::split_path_components;

// The interpreter the bridge runs under, or a kFailed error with the reason.
std::expected<std::string, KanbanBridgeError> resolve_kanban_bridge_python(const KanbanPlaces& places);

// The same, judging ownership against `euid` instead of the process's
// effective user id.
std::expected<std::string, KanbanBridgeError> resolve_kanban_bridge_python(const KanbanPlaces& places, uid_t euid);

}  // namespace ombrel::kanban
