#include "chat/texts/failure_report.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "chat/texts/failure_summary.hpp"
#include "chat/texts/failure_text.hpp"
#include "runs/output_summary.hpp"
#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "redaction/registry.hpp"
#include "store/paths.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/files/native_files.hpp"
#include "tovrin/native/native_messages.hpp"
#include "tovrin/files/yaml_values.hpp"

namespace ombrel::chat {

namespace {

std::string redact(std::string_view text) {
  return redaction::redact_text(text, redaction::PathPolicy::None, true).text;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (std::string_view p : phrases) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

bool is_preflight_status(std::uint16_t status) {
  return status == 400 || status == 404 || status == 413 || status == 422;
}

bool is_route_failure(std::string_view message) {
  return message.starts_with("Tovrin could not process the requested route ") ||
         message.starts_with("Selected route ");
}

// "provider / default" from the profile's config.yaml, or none.
std::optional<std::string> configured_route(const tovrin::Layout& layout, std::string_view agent_id) {
  const auto home = layout.checked_profile_home(agent_id);
  if (!home) return std::nullopt;
  auto text = core::read_file(tovrin::ProfileHome(*home).config_yaml(), tovrin::kMaxPlatformConfigBytes);
  if (!text) return std::nullopt;
  YAML::Node root;
  try {
    root = YAML::Load(*text);
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
  if (!root.IsMap()) return std::nullopt;
  const YAML::Node model = root["model"];
  if (!model.IsDefined() || !model.IsMap()) return std::nullopt;
  const auto member = [&](const char* key) -> std::optional<std::string> {
    const auto value = tovrin::yaml_string(model[key]);
    if (!value) return std::nullopt;
    const std::string_view trimmed = core::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  };
  const auto provider = member("provider");
  const auto model_name = member("default");
  if (provider && model_name) return *provider + " / " + *model_name;
  if (provider) return provider;
  return model_name;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

std::string_view next_step(FailureCategory category) {
  switch (category) {
    case FailureCategory::provider_connection:
      return "Check the {} profile provider reachability and provider health, then retry.";
    case FailureCategory::provider_configuration:
      return "Check the {} profile model.provider, model.default, and base_url/auth configuration, then run its "
             "profile health check before retrying.";
    case FailureCategory::agent_timeout:
      return "Check the last liveness signal and any captured tool activity; retry only after verifying whether "
             "work completed.";
    case FailureCategory::agent_process_exit:
      return "Check the {} profile health and the sanitized Execution Details, then retry after fixing the reported "
             "process/provider issue.";
    case FailureCategory::preflight_validation:
      return "Fix the request or local preflight condition before retrying; the agent was not launched.";
    case FailureCategory::agent_run_failure:
      return "Check the sanitized Execution Details and profile health before retrying.";
  }
  return "";
}

bool is_model_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '_';
}

std::string rejected_model(std::string_view stderr_text) {
  constexpr std::string_view kMarker = "Model '";
  std::string_view rest = stderr_text.substr(stderr_text.find(kMarker) + kMarker.size());
  const std::size_t end = std::min(rest.find('\''), rest.find(kMarker));
  const std::string_view model = rest.substr(0, end);
  if (model.empty() || model.size() > 100 || !std::all_of(model.begin(), model.end(), is_model_char)) {
    return "selected model";
  }
  return std::string(model);
}

}  // namespace

std::string_view failure_category_label(FailureCategory category) {
  switch (category) {
    case FailureCategory::provider_connection: return "provider connection failure";
    case FailureCategory::provider_configuration: return "provider/model configuration failure";
    case FailureCategory::agent_timeout: return "agent timeout";
    case FailureCategory::agent_process_exit: return "agent process exit";
    case FailureCategory::preflight_validation: return "preflight validation failure";
    case FailureCategory::agent_run_failure: return "agent run failure";
  }
  return "agent run failure";
}

FailureTextReads provider_failure_reads() {
  FailureTextReads reads;
  reads.provider_auth_refused = [](std::uint16_t status, std::string_view message) {
    const ProviderFailureClass found = classify_provider_failure(status, message);
    return found.is_permanent() && found.name == kProviderAuthConfigOrBilling;
  };
  reads.agent_crash = [](std::string_view message) { return output_is_agent_crash(message); };
  reads.child_text = [](std::string_view message) { return child_diagnostics_text(message); };
  reads.provider_status = [](std::string_view message) { return provider_http_status(message); };
  return reads;
}

namespace {

FailureCategory classify_failure(std::uint16_t status, std::string_view lowered, bool says_timeout,
                                 bool has_exit_code) {
  if (is_preflight_status(status)) return FailureCategory::preflight_validation;
  if (status == 504 || says_timeout) return FailureCategory::agent_timeout;
  if (contains_any(lowered, {"apiconnectionerror", "connection error", "connection refused", "max_retries_exhausted",
                             "max retries"})) {
    return FailureCategory::provider_connection;
  }
  if (contains_any(lowered, {"unauthorized", "forbidden", "authentication", "invalid api key", "payment required",
                             "billing", "insufficient_quota", "insufficient quota", "insufficient credits", "base_url",
                             "base url", "model not found", "invalid model", "provider not found"})) {
    return FailureCategory::provider_configuration;
  }
  if (has_exit_code) return FailureCategory::agent_process_exit;
  return FailureCategory::agent_run_failure;
}

// What the run's tools may have changed, from the strongest evidence.
std::string tool_activity_text(FailureCategory category, const AgentRunCheckpoint& checkpoint) {
  if (category == FailureCategory::preflight_validation) return "no; preflight rejected the request before launch";
  if (!checkpoint.changed_artifacts.empty()) return "yes; changed-artifact evidence exists; verify the resulting state";
  if (has_side_effect_evidence(checkpoint.tool_summaries, checkpoint.changed_artifacts.size())) {
    return "possible; shell/code or other tools completed, effects require verification";
  }
  if (checkpoint.tool_summaries.empty()) return "no tool activity captured; side effects are unconfirmed";
  return "no; only read-only tool activity was captured";
}

std::string failed_run_diagnostics(FailureCategory category, bool attention, std::string_view message,
                                   const std::string& raw, const AgentRunCheckpoint& checkpoint) {
  std::string diagnostics = "Agent run finalization: ";
  diagnostics += runs::run_outcome_state_name(RunFinalizationOutcome::failed);
  diagnostics += "\nfailure_classification: ";
  diagnostics += failure_category_label(category);
  diagnostics += attention ? "\nattention_required: true" : "\nattention_required: false";
  diagnostics += "\nerror_summary: " + first_failure_line(message);
  diagnostics += "\nraw_child_diagnostics:\n" + raw + "\n\n" + render_run_checkpoint(checkpoint);
  return diagnostics;
}

}  // namespace

FailureReport finalize_failed_run(const tovrin::Layout& layout, const FailedTurn& turn, const FailureTextReads& reads) {
  static const AgentRunCheckpoint kEmpty;
  const AgentRunCheckpoint& checkpoint = turn.checkpoint ? *turn.checkpoint : kEmpty;
  const std::string_view message = turn.message;
  const std::uint16_t status = turn.status;
  // The child's output as kept here is the one the native sessions show:
  // inline images out, secrets redacted.
  const std::string raw = tovrin::sanitize_native_text(message);
  std::optional<std::string> native_session_id = checkpoint.tovrin_session_id;
  if (!native_session_id && turn.native_session_id) native_session_id = std::string(*turn.native_session_id);
  const std::string lowered = core::ascii_lower(reads.child_text(message));

  FailureReport report;
  if (contains_any(lowered, {"explicit_stop", "canceled by user", "cancelled by user", "user requested stop"})) {
    report.visible_text = redact(fmt::format("Cancelled by user before completion. Session: {}.", turn.session_id));
    report.diagnostics = redact("Agent run finalization: cancelled\n" + render_run_checkpoint(checkpoint));
    report.outcome = RunFinalizationOutcome::cancelled;
    report.native_session_id = native_session_id;
    return report;
  }

  const bool says_timeout = contains_any(lowered, {"timed out", "timeout"});
  bool attention = false;
  if (status == 504) {
    attention = true;
  } else if (!is_preflight_status(status)) {
    attention = reads.provider_auth_refused(status, message) || reads.agent_crash(message) || says_timeout ||
                contains_any(lowered, {"no final", "without returning assistant content",
                                       "could not recover a final assistant response"});
  }

  const std::optional<std::string> exit_code = parse_exit_code(message);
  const FailureCategory category = classify_failure(status, lowered, says_timeout, exit_code.has_value());

  report.attention_required = attention;
  if (attention) report.handoff_agent = std::string(kNeedsAttentionAgent);
  report.category = category;
  report.outcome = RunFinalizationOutcome::failed;
  const std::string pending =
      checkpoint.verification_pending.empty() ? "verification still pending" : join(checkpoint.verification_pending, "; ");

  if (is_route_failure(message)) {
    report.visible_text =
        fmt::format("{} No answer from the selected route was returned. Session: {}.",
                    runs::display_safe_excerpt(message), turn.session_id);
  } else {
    const auto provider_status = reads.provider_status(message);
    const std::string status_text = provider_status && *provider_status != status
                                        ? fmt::format("; gateway HTTP {}; provider HTTP {}", status, *provider_status)
                                        : fmt::format("; HTTP {}", status);
    const std::string exit_text = exit_code ? fmt::format("; exit code {}", *exit_code) : "";
    const auto route = configured_route(layout, turn.agent_id);
    const std::string configured_text = route ? fmt::format(" Configured provider/model: {}.", *route) : "";
    const std::string native_text = native_session_id && !core::trim(*native_session_id).empty()
                                        ? fmt::format("existing ({})", *native_session_id)
                                        : "not observed (check Tovrin state.db before retry)";
    const std::string tool_text = tool_activity_text(category, checkpoint);
    const std::string next = fmt::format(fmt::runtime(next_step(category)), turn.agent_id);
    const std::string note = attention ? " A Needs Attention handoff was opened for Kivo." : "";
    report.visible_text = fmt::format("Agent {} failed: {}{}{}.{} Native session: {}. Tool activity: {}. Next: {}{} "
                                      "Session: {}. Pending: {}.",
                                      turn.agent_id, failure_category_label(category), status_text, exit_text,
                                      configured_text, native_text, tool_text, next, note, turn.session_id, pending);
  }
  report.visible_text = redact(report.visible_text);

  report.diagnostics = redact(failed_run_diagnostics(category, attention, message, raw, checkpoint));
  return report;
}

std::string render_process_failure(const core::Error& error) {
  const std::string_view message = error.message;
  if (is_route_failure(message)) return redact(message);
  if (const auto diagnostics = parse_child_diagnostics(message);
      diagnostics && !diagnostics->stderr_text.empty() &&
      diagnostics->stderr_text.find("not found") != std::string::npos &&
      diagnostics->stderr_text.find("Model '") != std::string::npos) {
    return fmt::format("Provider rejected model {} (not found). Choose an available provider/model in the chat header, "
                       "or update this agent's profile config; no answer was generated.",
                       rejected_model(diagnostics->stderr_text));
  }
  if (contains_any(message, {"Argument list too long", "os error 7"})) {
    return "Failed to start agent: attachment payload too large";
  }
  if (error.code == core::ErrorCode::invalid_input || error.code == core::ErrorCode::not_found ||
      error.code == core::ErrorCode::too_large) {
    return redact(message);
  }
  if (error.code == core::ErrorCode::timeout) {
    return "Agent timed out before completion. Check the last liveness signal and verify any captured work before "
           "retrying.";
  }
  if (const auto code = parse_exit_code(message)) {
    return fmt::format("Agent process exited before completion (code {}). Check agent profile health and sanitized "
                       "Execution Details before retrying.",
                       *code);
  }
  return "Agent process failed before completion. Check agent profile health and sanitized Execution Details before "
         "retrying.";
}

ChatErrorPayload map_chat_error_kind(const core::Error& error) {
  ChatErrorPayload payload;
  if (error.code == core::ErrorCode::not_found ||
      core::ascii_lower(error.message).find("session not found") != std::string::npos) {
    payload.code = "session_not_found";
  } else if (error.code == core::ErrorCode::timeout) {
    payload.code = "agent_timeout";
  } else if (error.code == core::ErrorCode::too_large) {
    payload.code = "payload_too_large";
  } else {
    payload.code = "agent_process_failed";
  }
  payload.retryable = payload.code == "session_not_found";
  payload.message = render_process_failure(error);
  return payload;
}

json::Value chat_error_payload_json(const ChatErrorPayload& payload) {
  return json::Value{{"code", payload.code}, {"message", payload.message}, {"retryable", payload.retryable}};
}

}  // namespace ombrel::chat
