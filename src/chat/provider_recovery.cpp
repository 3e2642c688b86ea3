#include "chat/provider_recovery.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "chat/child_texts.hpp"
#include "chat/profile_home.hpp"
#include "chat/run_events.hpp"
#include "core/diag.hpp"
#include "store/app_store.hpp"
#include "store/save.hpp"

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

boost::asio::awaitable<std::optional<records::ChatRun>> mark_provider_retrying(store::StoreServicePtr service,
                                                                              std::string run_id,
                                                                              const core::Clock& clock) {
  auto store = co_await service->store()->write();
  const auto found = store->chat_runs.find(run_id);
  if (found == store->chat_runs.end()) co_return std::nullopt;
  records::ChatRun& run = found->second;
  if (run.status != records::ChatRunStatus::recovering_provider ||
      (run.phase != kPhaseProviderRetryScheduled && run.phase != kPhaseProviderRetrying)) {
    co_return std::nullopt;
  }
  const core::DateTime now = now_date_time(clock);
  run.phase = std::string(kPhaseProviderRetrying);
  run.updated_at = now;
  run.next_provider_recovery_at.reset();
  records::ChatRun copy = run;
  store_run_event(*store, run_id, "run_state", chat_run_json_value(copy), now);
  // Saved under the lock, so no other writer sees the claim before it is on
  // disk or slips a change between the test and the claim.
  if (auto saved = store::save_store(*service, *store); !saved) {
    core::write_diag_line(fmt::format("[chat-provider-recovery] failed to persist retrying state for run '{}': {}",
                                      run_id, saved.error().message));
  }
  co_return copy;
}

}  // namespace ombrel::chat
