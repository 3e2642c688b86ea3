#include "sessions/session_naming.hpp"

#include "core/text.hpp"
#include "sessions/native_classify.hpp"

namespace ombrel::sessions {

bool is_placeholder_title(std::string_view name) {
  std::string_view trimmed = core::trim(name);
  if (core::ascii_iequals(trimmed, "New chat")) return true;
  return trimmed.size() > 8 && core::ascii_iequals(trimmed.substr(0, 9), "chat with");
}

bool apply_derived_title_if_placeholder(store::AppStore& store, std::string_view session_id, std::string_view text) {
  auto title = derive_session_title(text);
  if (!title) return false;
  auto it = store.sessions.find(std::string(session_id));
  if (it == store.sessions.end() || !is_placeholder_title(it->second.name)) return false;
  it->second.name = std::move(*title);
  return true;
}

std::vector<std::pair<std::string, std::string>> placeholder_title_candidates(const store::AppStore& store) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [id, session] : store.sessions) {
    if (!is_placeholder_title(session.name)) continue;
    auto messages = store.messages.find(id);
    if (messages == store.messages.end()) continue;
    for (const auto& m : messages->second) {
      if (m.role != records::MessageRole::user) continue;
      if (derive_session_title(m.content)) {
        out.emplace_back(id, m.content);
        break;
      }
    }
  }
  return out;
}

}  // namespace ombrel::sessions
