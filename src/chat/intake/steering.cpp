#include "chat/intake/steering.hpp"

#include <fmt/format.h>

#include "core/text/text.hpp"
#include "runs/events/run_events.hpp"
#include "store/app_store.hpp"

namespace ombrel::chat {

std::vector<records::Message> apply_steering(store::AppStore& store, runs::LiveRunRegistry& live_runs,
                                             std::string_view session_id, std::string_view run_id) {
  std::vector<records::Message> picked;
  live_runs.with_held(run_id, [&] {
    auto list = store.messages.find(std::string(session_id));
    if (list != store.messages.end()) {
      for (const records::Message& m : list->second) {
        if (m.role != records::MessageRole::user || !m.client_message_id ||
            !m.client_message_id->starts_with(records::kSteeringClientIdPrefix)) {
          continue;
        }
        auto state = store.chat_steering.find(m.id);
        if (state == store.chat_steering.end() || !records::steering_pending_for(state->second, run_id)) continue;
        records::reattach_steering(state->second, run_id);
        picked.push_back(m);
      }
    }
    return picked.empty();
  });
  return picked;
}

std::size_t close_steering(store::AppStore& store, runs::LiveRunRegistry& live_runs, std::string_view session_id,
                           std::string_view run_id) {
  std::size_t released = 0;
  live_runs.with_held(run_id, [&] {
    auto list = store.messages.find(std::string(session_id));
    if (list == store.messages.end()) return true;
    for (const records::Message& m : list->second) {
      auto state = store.chat_steering.find(m.id);
      if (state == store.chat_steering.end() || state->second.consumed || state->second.run_id != run_id) continue;
      records::release_steering(state->second);
      ++released;
    }
    return true;
  });
  return released;
}

std::string compose_steering_prompt(std::string_view draft_answer, std::span<const records::Message> steering) {
  std::string prompt(kSteeringPromptOpening);
  std::size_t number = 0;
  for (const records::Message& m : steering) {
    std::string_view text = core::trim(m.content);
    if (text.empty()) {
      text = m.attachments && !m.attachments->empty() ? "[image attachment]" : "[empty steering message]";
    }
    fmt::format_to(std::back_inserter(prompt), "{}. {}\n", ++number, text);
  }
  const std::string_view draft = core::trim(draft_answer);
  if (!draft.empty()) {
    prompt += "\nDraft answer produced before the steering arrived:\n";
    prompt += draft;
    prompt += "\n\nReturn the final answer only, updated with the steering above.";
  }
  return prompt;
}

}  // namespace ombrel::chat
