#include "tovrin/files/gateway_files.hpp"

#include "store/paths.hpp"

namespace ombrel::tovrin {

std::string gateway_config_env_file(std::string_view profile_home) {
  return store::join_path(profile_home, "config.env");
}
std::string gateway_state_file(std::string_view root) { return store::join_path(root, "gateway_state.json"); }
std::string gateway_migration_file(std::string_view root) {
  return store::join_path(root, "gateway_migration.json");
}

}  // namespace ombrel::tovrin
