#include "chat/provider_recovery.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "chat/child_texts.hpp"
#include "chat/profile_home.hpp"
#include "store/app_store.hpp"

namespace ombrel::chat {

std::optional<ChatLaunchError> route_failure_for_run(const store::AppStore& store, const records::ChatRun& run,
                                                     std::string_view answer_text) {
  const auto session = store.sessions.find(run.ombrel_session_id);
  if (session == store.sessions.end()) return std::nullopt;
  const auto& provider = session->second.provider_override;
  const auto& model = session->second.model_override;
  if (!provider || !model) return std::nullopt;
  const auto events = store.chat_run_events.find(run.run_id);
  if (events == store.chat_run_events.end() || events->second.empty()) return std::nullopt;
  return classify_route_failure(events->second, *provider, *model, answer_text);
}

std::optional<NativeFinalAnswer> native_final_answer_for_run(std::string_view agent_id, const records::ChatRun& run,
                                                             std::string_view native_session_id) {
  const auto home = checked_profile_home(agent_id);
  if (!home) return std::nullopt;
  const std::int64_t since = std::max<std::int64_t>(0, run.started_at.seconds.time_since_epoch().count());
  return find_latest_assistant_answer(agent_id, *home, std::string(native_session_id),
                                      run.native_session_id_requested, since);
}

}  // namespace ombrel::chat
