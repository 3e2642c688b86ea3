#include "chat/profile_home.hpp"

#include "sessions/session_records.hpp"
#include "tovrin/discovery.hpp"

namespace ombrel::chat {

std::optional<std::string> checked_profile_home(std::string_view name) {
  if (name != tovrin::kDefaultAgentId && !sessions::is_valid_agent_profile_id(name)) return std::nullopt;
  return tovrin::current_layout().profile_home(name).first;
}

}  // namespace ombrel::chat
