#include "chat/stale_runs.hpp"

#include <exception>

#include "chat/output_summary.hpp"
#include "json/codec.hpp"
#include "runs/run_events.hpp"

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
  details["summary"] = sanitize_failure_summary(reason);
  return write_details(details);
}

}  // namespace ombrel::chat
