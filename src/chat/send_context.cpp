#include "chat/send_context.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "store/app_store.hpp"

namespace ombrel::chat {

std::string normalize_send_text(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  std::size_t pos = 0;
  bool gap = false;
  while (pos < text.size()) {
    const auto step = core::utf8_decode_at(text, pos);
    if (core::is_white_space(step.scalar)) {
      gap = true;
    } else {
      if (gap && !joined.empty()) joined.push_back(' ');
      gap = false;
      joined.append(text.substr(pos, step.length));
    }
    pos += step.length;
  }
  while (!joined.empty()) {
    const char last = joined.back();
    if (last != ',' && last != '.' && last != '!' && last != '?') break;
    joined.pop_back();
  }
  return core::to_lower_full(joined);
}

bool same_normalized_text(std::string_view a, std::string_view b) {
  const std::string first = normalize_send_text(a);
  return !first.empty() && first == normalize_send_text(b);
}

std::optional<records::Message> voice_handoff_user_message(const store::AppStore& store,
                                                           const SendMessagePayload& request,
                                                           const SendContext& context) {
  if (!context.voice_handoff_message) return std::nullopt;
  const records::Message& handoff = *context.voice_handoff_message;
  if (handoff.session_id != request.session_id) return std::nullopt;
  if (handoff.client_message_id != request.client_message_id) return std::nullopt;
  if (!same_normalized_text(handoff.content, request.content)) return std::nullopt;
  const auto list = store.messages.find(request.session_id);
  if (list == store.messages.end()) return std::nullopt;
  for (const records::Message& m : list->second) {
    if (m.id != handoff.id || m.role != records::MessageRole::user) continue;
    const bool owned = std::any_of(store.chat_runs.begin(), store.chat_runs.end(),
                                   [&](const auto& entry) { return entry.second.user_message_id == m.id; });
    if (!owned) return m;
  }
  return std::nullopt;
}

}  // namespace ombrel::chat
