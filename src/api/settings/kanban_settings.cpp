#include "api/settings/kanban_settings.hpp"

#include "api/settings/tovrin_settings.hpp"
#include <optional>
#include <string>
#include <utility>

#include "store/paths.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::api {

namespace {

std::optional<std::string> qualified(const core::EnvLookup& env, const char* name) {
  return core::env_text_of(env(name), {.trim = true, .empty_is_unset = true});
}

}  // namespace

kanban::KanbanPlaces read_kanban_places(const core::EnvLookup& env) {
  kanban::KanbanPlaces places;
  auto home = core::resolve_home_dir(env("HOME"));
  if (home) places.home = *home;
  if (auto tovrin_home = qualified(env, "TOVRIN_HOME")) {
    places.agent_home = std::move(*tovrin_home);
  } else if (home) {
    places.agent_home = tovrin::platform_root_in(*home);
  } else {
    places.agent_home = std::unexpected(std::move(home.error()));
  }
  places.agent_dir = qualified(env, "TOVRIN_AGENT_DIR");
  places.pythonpath = qualified(env, "TOVRIN_KANBAN_BRIDGE_PYTHONPATH");
  return places;
}

kanban::KanbanSettings read_kanban_settings(const core::EnvLookup& env, double duration_scale) {
  kanban::KanbanSettings settings;
  settings.places = read_kanban_places(env);
  settings.layout = resolve_layout(env);
  settings.duration_scale = duration_scale;
  return settings;
}

}  // namespace ombrel::api
