#include "tovrin/state/session_refs.hpp"

#include <string>

#include "core/text/text.hpp"

namespace ombrel::tovrin {

namespace {
constexpr std::string_view kSessionPrefix = "session_";
}

bool is_chat_session_id(std::string_view text) {
  std::string_view rest = core::trim(text);
  while (rest.starts_with(kSessionPrefix)) rest.remove_prefix(kSessionPrefix.size());
  if (rest.empty()) return false;
  return !core::ascii_lower(rest.substr(0, 5)).starts_with("cron_");
}

bool has_session_file_name_form(std::string_view reference) {
  while (reference.starts_with(kSessionPrefix)) reference.remove_prefix(kSessionPrefix.size());
  if (reference.empty() || reference.front() == '.') return false;
  for (const char c : reference) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::array<std::filesystem::path, 2> list_profile_session_files(const std::filesystem::path& directory,
                                                                std::string_view session_id) {
  const std::string id(session_id);
  const std::string other =
      session_id.starts_with(kSessionPrefix) ? id.substr(kSessionPrefix.size()) : std::string(kSessionPrefix) + id;
  return {directory / (id + ".json"), directory / (other + ".json")};
}

}  // namespace ombrel::tovrin
