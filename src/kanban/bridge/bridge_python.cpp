#include "kanban/bridge/bridge_python.hpp"

#include <utility>

namespace ombrel::kanban {

namespace {

std::expected<std::string, KanbanBridgeError> as_bridge_result(std::expected<std::string, std::string> found) {
  if (found) return std::move(*found);
  return std::unexpected(KanbanBridgeError{KanbanBridgeError::Kind::kFailed, std::move(found.error())});
}

}  // namespace

std::expected<std::string, KanbanBridgeError> resolve_kanban_bridge_python(const KanbanPlaces& places) {
  return as_bridge_result(tovrin::kanban_bridge_interpreter(places));
}

std::expected<std::string, KanbanBridgeError> resolve_kanban_bridge_python(const KanbanPlaces& places, uid_t euid) {
  return as_bridge_result(tovrin::kanban_bridge_interpreter(places, euid));
}

}  // namespace ombrel::kanban
