#pragma once

// What the kanban bridge takes from the environment, read once at start-up.

#include "core/env/env_lookup.hpp"
#include "kanban/bridge/bridge.hpp"
#include "kanban/bridge/bridge_python.hpp"

namespace ombrel::api {

// HOME (else the user database's entry), TOVRIN_HOME, TOVRIN_AGENT_DIR and
// TOVRIN_KANBAN_BRIDGE_PYTHONPATH, from `env`.
kanban::KanbanPlaces read_kanban_places(const core::EnvLookup& env);

// The places and the platform's layout from `env`, the bounds scaled by
// `duration_scale`.
kanban::KanbanSettings read_kanban_settings(const core::EnvLookup& env, double duration_scale);

}  // namespace ombrel::api
