#include "chat/session_refs.hpp"

#include "core/text.hpp"
#include "store/paths.hpp"

namespace ombrel::chat {

namespace {
constexpr std::string_view kSessionPrefix = "session_";
}

bool is_chat_session_id(std::string_view reference) {
  std::string_view rest = core::trim(reference);
  while (rest.starts_with(kSessionPrefix)) rest.remove_prefix(kSessionPrefix.size());
  if (rest.empty()) return false;
  return !core::ascii_lower(rest.substr(0, 5)).starts_with("cron_");
}

std::array<std::string, 2> list_profile_session_files(std::string_view dir, std::string_view id) {
  std::string first = store::join_path(dir, std::string(id) + ".json");
  std::string second = id.starts_with(kSessionPrefix)
                           ? store::join_path(dir, std::string(id.substr(kSessionPrefix.size())) + ".json")
                           : store::join_path(dir, std::string(kSessionPrefix) + std::string(id) + ".json");
  return {std::move(first), std::move(second)};
}

}  // namespace ombrel::chat
