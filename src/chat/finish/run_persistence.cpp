#include "chat/finish/run_persistence.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "runs/output_summary.hpp"
#include "core/crypto/crypto.hpp"
#include "core/diag.hpp"
#include "core/text/text.hpp"
#include "redaction/registry.hpp"
#include "runs/events/run_events.hpp"
#include "runs/run_records.hpp"
#include "runs/run_status.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"

namespace ombrel::chat {

namespace asio = boost::asio;

namespace {

std::optional<std::string> trimmed_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = core::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::optional<records::ChatRun> update_run_state(store::AppStore& store, runs::RunEventBroadcast& live,
                                                 std::string_view run_id, records::ChatRunStatus status,
                                                 std::string phase, const std::optional<std::string>& native_session_id,
                                                 const std::optional<std::string>& failure_text,
                                                 const std::optional<std::string>& final_message_id,
                                                 core::DateTime now) {
  auto it = store.chat_runs.find(std::string(run_id));
  if (it == store.chat_runs.end()) return std::nullopt;
  records::ChatRun& run = it->second;
  run.status = status;
  run.phase = std::move(phase);
  run.updated_at = now;
  if (runs::is_terminal_status(status)) {
    run.completed_at = now;
    run.next_provider_recovery_at.reset();
  }
  if (auto id = trimmed_text(native_session_id)) run.native_session_id_actual = std::move(*id);
  if (auto id = trimmed_text(final_message_id)) run.final_message_id = std::move(*id);
  if (auto text = trimmed_text(failure_text)) {
    run.error_summary =
        redaction::redact_text(runs::truncated_failure_summary(*text), redaction::PathPolicy::None, true).text;
  }
  records::ChatRun copy = run;
  runs::store_run_event(store, live, run_id, "run_state", runs::chat_run_json_value(copy), now);
  return copy;
}

void count_agent_messages(store::AppStore& store, std::string_view agent_id, std::uint64_t count) {
  auto agent = store.agents.find(std::string(agent_id));
  if (agent == store.agents.end()) return;
  auto& total = agent->second.message_count;
  using Count = std::remove_reference_t<decltype(total)>;
  const auto room = static_cast<std::uint64_t>(std::numeric_limits<Count>::max() - total);
  total = count >= room ? std::numeric_limits<Count>::max() : static_cast<Count>(total + count);
}

records::Message new_assistant_message(std::string session_id, const tovrin::ModelRoute& route, const core::Clock& clock) {
  records::Message message;
  message.id = core::uuid_v4();
  message.session_id = std::move(session_id);
  message.role = records::MessageRole::assistant;
  message.provider = route.provider;
  message.model = route.model;
  message.created_at = runs::now_date_time(clock);
  return message;
}

void attach_execution_events(const store::AppStore& store, std::string_view run_id, records::Message& message) {
  auto it = store.chat_run_events.find(std::string(run_id));
  message.execution_events = runs::execution_trail(it == store.chat_run_events.end() ? nullptr : &it->second);
}

}  // namespace ombrel::chat
