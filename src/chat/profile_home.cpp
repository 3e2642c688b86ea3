#include "chat/profile_home.hpp"

#include "sessions/session_records.hpp"
#include "store/paths.hpp"
#include "tovrin/discovery.hpp"

namespace ombrel::chat {

std::optional<std::string> checked_profile_home(std::string_view name) {
  if (name == tovrin::kDefaultAgentId) return store::resolve_agent_root();
  if (!sessions::is_valid_agent_profile_id(name)) return std::nullopt;
  return store::join_path(store::join_path(store::resolve_agent_root(), "profiles"), name);
}

}  // namespace ombrel::chat
