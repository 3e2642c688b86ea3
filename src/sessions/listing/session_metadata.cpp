#include "sessions/listing/session_metadata.hpp"

#include <limits>

#include "store/app_store.hpp"
#include "tovrin/native/native_messages.hpp"
#include "tovrin/native/native_previews.hpp"

namespace ombrel::sessions {

const records::Message* latest_stored_message(const std::vector<records::Message>& messages) {
  const records::Message* best = nullptr;
  for (const auto& m : messages) {
    if (!best || m.created_at > best->created_at || (m.created_at == best->created_at && m.id >= best->id)) best = &m;
  }
  return best;
}

bool sync_session_message_metadata(store::AppStore& store, std::string_view session_id) {
  auto it = store.sessions.find(std::string(session_id));
  if (it == store.sessions.end()) return false;
  static const std::vector<records::Message> kNone;
  auto found = store.messages.find(it->first);
  const auto& messages = found == store.messages.end() ? kNone : found->second.items();

  const auto count = static_cast<std::uint32_t>(
      std::min<std::size_t>(messages.size(), std::numeric_limits<std::uint32_t>::max()));
  std::optional<core::DateTime> at;
  std::optional<std::string> role;
  std::optional<std::string> preview;
  if (const records::Message* latest = latest_stored_message(messages)) {
    at = latest->created_at;
    role = std::string(tovrin::role_name(latest->role));
    preview = tovrin::build_native_session_preview(*latest);
  }
  records::Session& s = it->second;
  if (s.message_count == count && s.last_message_at == at && s.last_message_role == role &&
      s.last_message_preview == preview) {
    return false;
  }
  s.message_count = count;
  s.last_message_at = at;
  s.last_message_role = std::move(role);
  s.last_message_preview = std::move(preview);
  return true;
}

}  // namespace ombrel::sessions
