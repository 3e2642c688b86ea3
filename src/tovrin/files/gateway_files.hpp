#pragma once

// Where the platform's messaging gateway keeps its own files: the second
// environment file beside .env, its state, and its migration manifest. The
// state files sit in the platform root; config.env in a profile's home.

#include <string>
#include <string_view>

namespace ombrel::tovrin {

// The three files a gateway topology is read from, as the topology names
// its source.
inline constexpr std::string_view kGatewayTopologySource = "gateway_state.json+config.yaml+gateway_migration.json";

std::string gateway_config_env_file(std::string_view profile_home);
std::string gateway_state_file(std::string_view root);
std::string gateway_migration_file(std::string_view root);

}  // namespace ombrel::tovrin
