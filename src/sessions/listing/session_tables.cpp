#include "sessions/listing/session_tables.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/crypto/crypto.hpp"
#include "store/logs/activity.hpp"
#include "store/app_store.hpp"
#include "tovrin/native/native_previews.hpp"

namespace ombrel::sessions {

namespace {

std::string_view role_text(records::MessageRole role) {
  switch (role) {
    case records::MessageRole::user:
      return "user";
    case records::MessageRole::assistant:
      return "assistant";
    case records::MessageRole::system:
      return "system";
    case records::MessageRole::tool:
      return "tool";
  }
  return "user";
}

}  // namespace

bool refresh_session_summary(store::AppStore& store, std::string_view session_id) {
  const std::string id(session_id);
  auto session = store.sessions.find(id);
  if (session == store.sessions.end()) return false;

  std::uint32_t count = 0;
  std::optional<core::DateTime> last_at;
  std::optional<std::string> last_role;
  std::optional<std::string> last_preview;
  if (auto list = store.messages.find(id); list != store.messages.end() && !list->second.empty()) {
    const auto& messages = list->second;
    count = static_cast<std::uint32_t>(std::min<std::size_t>(messages.size(), UINT32_MAX));
    const records::Message* last = &messages.front();
    for (const auto& m : messages) {
      // Later in the list wins a full tie.
      if (m.created_at > last->created_at || (m.created_at == last->created_at && m.id >= last->id)) last = &m;
    }
    last_at = last->created_at;
    last_role = std::string(role_text(last->role));
    last_preview = tovrin::build_native_session_preview(*last);
  }
  records::Session& s = session->second;
  if (s.message_count == count && s.last_message_at == last_at && s.last_message_role == last_role &&
      s.last_message_preview == last_preview) {
    return false;
  }
  s.message_count = count;
  s.last_message_at = last_at;
  s.last_message_role = std::move(last_role);
  s.last_message_preview = std::move(last_preview);
  store.sessions_listing_changed.emplace_back(session_id);
  return true;
}

void touch_session_for_message(store::AppStore& store, const records::Message& message) {
  if (auto session = store.sessions.find(message.session_id); session != store.sessions.end()) {
    if (message.created_at > session->second.updated_at) session->second.updated_at = message.created_at;
  }
  refresh_session_summary(store, message.session_id);
}

void add_session_message(store::AppStore& store, const records::Message& message) {
  store.messages[message.session_id].push_back(message);
  touch_session_for_message(store, message);
}

void record_message_activity(store::AppStore& store, std::string agent_id, std::string text, core::DateTime at) {
  records::Activity activity;
  activity.id = core::uuid_v4();
  activity.agent_id = std::move(agent_id);
  activity.activity_type = records::ActivityType::message;
  activity.message = std::move(text);
  activity.timestamp = at;
  store::redact_record_fields(store, std::move(activity));
}

}  // namespace ombrel::sessions
