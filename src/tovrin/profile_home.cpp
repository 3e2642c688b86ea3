#include "tovrin/profile_home.hpp"

#include "tovrin/discovery.hpp"

namespace ombrel::tovrin {

std::optional<std::string> checked_profile_home(std::string_view name) {
  if (name != tovrin::kDefaultAgentId && !is_valid_agent_profile_id(name)) return std::nullopt;
  return tovrin::current_layout().profile_home(name).first;
}

}  // namespace ombrel::tovrin
