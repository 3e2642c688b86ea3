#include "chat/recovery/stale_runs.hpp"

#include <exception>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runs/output_summary.hpp"
#include "chat/finish/run_finish.hpp"
#include "chat/finish/run_persistence.hpp"
#include "chat/recovery/stale_sweep.hpp"
#include "store/app_store.hpp"
#include "json/codec.hpp"
#include "runs/events/run_events.hpp"

namespace ombrel::chat {

namespace {

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// The members both shapes share, with times and the status in the form the
// run's own record writes them.
json::Value run_details_base(const records::ChatRun& run, std::string_view error) {
  const json::Value record = runs::chat_run_json_value(run);
  auto member = [&record](const char* key) {
    return record.is_object() && record.contains(key) ? record.at(key) : json::Value(nullptr);
  };
  json::Value details = json::Value::object();
  details["agent_id"] = run.agent_id;
  details["error"] = std::string(error);
  details["native_session_id_actual"] = optional_text(run.native_session_id_actual);
  details["native_session_id_requested"] = optional_text(run.native_session_id_requested);
  details["ombrel_session_id"] = run.ombrel_session_id;
  details["phase_before_failure"] = run.phase;
  details["profile"] = run.profile;
  details["run_id"] = run.run_id;
  details["started_at"] = member("started_at");
  details["status_before_failure"] = member("status");
  details["updated_at"] = member("updated_at");
  details["user_message_id"] = run.user_message_id;
  return details;
}

std::string write_details(const json::Value& details) {
  try {
    return json::to_pretty_text(details);
  } catch (const std::exception&) {
    return json::to_text(details);
  }
}

}  // namespace

std::string never_started_run_details(const records::ChatRun& run) {
  json::Value details = run_details_base(run, kNeverStartedError);
  const json::Value record = runs::chat_run_json_value(run);
  details["launch_attempted_at"] =
      record.is_object() && record.contains("launch_attempted_at") ? record.at("launch_attempted_at") : json::Value(nullptr);
  details["launch_retry_attempts"] = run.launch_retry_attempts;
  details["summary"] = std::string(kNeverStartedSummary);
  return write_details(details);
}

std::string stale_run_failure_details(const records::ChatRun& run, std::string_view reason) {
  json::Value details = run_details_base(run, kStaleRunFailureError);
  details["summary"] = runs::display_safe_excerpt(reason);
  return write_details(details);
}

std::optional<records::ChatRun> finish_never_started_run(store::AppStore& store, runs::RunEventBroadcast& live,
                                                         const std::string& run_id, const tovrin::ModelRoute& route,
                                                         const core::Clock& clock, records::Message& message,
                                                         const core::DiagOutput& diag) {
  auto found = store.chat_runs.find(run_id);
  if (found == store.chat_runs.end()) return std::nullopt;
  const records::ChatRun copy = found->second;
  const std::uint32_t attempts = copy.launch_retry_attempts == std::numeric_limits<std::uint32_t>::max()
                                     ? copy.launch_retry_attempts
                                     : copy.launch_retry_attempts + 1;
  message = new_assistant_message(copy.ombrel_session_id, route, clock);
  message.content = fmt::format(
      "Ombrel never started the Tovrin agent for run `{}` (launch blocked after {} launch attempt(s)). No agent "
      "output exists for this run. Check Execution Details for diagnostics.",
      copy.run_id, attempts);
  message.execution_details = never_started_run_details(copy);
  RunFinish finish = recovery_finish(copy, records::ChatRunStatus::failed_visible, kPhaseFailedNeverStarted);
  finish.failure_text = fmt::format("agent was never started (launch blocked after {} attempt(s))", attempts);
  finish.failure_category = std::string(kNeverStartedError);
  return finish_run(store, live, finish, message, clock, diag);
}

}  // namespace ombrel::chat
