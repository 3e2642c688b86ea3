#pragma once

// A platform layout for a test, resolved from a fixed set of variables
// instead of the process environment, and the services' configurations as
// start-up would resolve them.

#include <map>
#include <memory>
#include <string>

#include "chat/chat_config.hpp"
#include "core/env/env_lookup.hpp"
#include "sessions/session_records.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::test {

using LayoutEnv = std::map<std::string, std::string>;

// A lookup over `env` alone.
core::EnvLookup lookup_of(LayoutEnv env);

// Throws when the layout cannot be resolved (no home directory).
tovrin::Layout layout_of(const LayoutEnv& env);

// From the process environment as the test has set it.
tovrin::Layout layout_from_environment();
std::shared_ptr<const tovrin::Layout> shared_layout_from_environment();

// HOME=<home> and nothing else set.
tovrin::Layout layout_for_home(const std::string& home);

// The data folder as start-up takes it: OMBREL_DATA_DIR when set, else
// <home>/.tovrin/ombrel.
std::string data_dir_from_environment(const tovrin::Layout& layout);

// The chat's and the sessions' configurations from the process environment as
// the test has set it (duration scale 1, the agent service's transport).
chat::ChatConfig chat_config_from_environment();
sessions::SessionsConfig sessions_config_from_environment();

// Puts `service` into a context built by hand, with the platform settings
// of its configuration (layout, profile routes, avatars folder).
void use_sessions_service(sessions::SessionsContext& ctx, std::shared_ptr<sessions::SessionsService> service);

}  // namespace ombrel::test
