#include "chat/texts/child_texts.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chat/texts/agent_records.hpp"
#include "core/text/text.hpp"
#include "redaction/registry.hpp"
#include "tovrin/final_answer.hpp"
#include "tovrin/native/native_messages.hpp"
#include "tovrin/native_text.hpp"

namespace ombrel::chat {

namespace {

std::string redact_quoted(std::string_view text) {
  return redaction::redact_text(text, redaction::PathPolicy::Basename, true).text;
}

std::string joined_output(std::string_view stdout_text, std::string_view stderr_text) {
  std::string joined;
  joined.reserve(stdout_text.size() + 1 + stderr_text.size());
  joined.append(stdout_text);
  joined.push_back('\n');
  joined.append(stderr_text);
  return joined;
}

std::optional<std::string> string_member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string redact_child_output(std::string_view output, const std::optional<std::string>& user_message) {
  if (!user_message) return redact_quoted(output);
  std::string needle = "Query: " + *user_message;
  std::size_t at = std::string_view::npos;
  for (std::size_t pos = output.find("Query:"); pos != std::string_view::npos; pos = output.find("Query:", pos + 1)) {
    if (pos == 0 || output[pos - 1] == '\n') {
      at = pos;
      break;
    }
  }
  if (at == std::string_view::npos) return redact_quoted(output);
  std::string replaced(output.substr(0, at));
  replaced += kQueryEchoMarker;
  if (output.substr(at).starts_with(needle)) replaced.append(output.substr(at + needle.size()));
  return redact_quoted(replaced);
}

std::expected<runs::ChatLaunchOutcome, runs::ChatLaunchError> child_exit_result(
    bool succeeded, bool exited_normally, int exit_code, std::string_view stdout_text, std::string_view stderr_text,
    const std::optional<std::string>& user_message) {
  if (succeeded) {
    auto cleaned = tovrin::sanitize_agent_output(joined_output(stdout_text, stderr_text));
    runs::ChatLaunchOutcome outcome;
    outcome.content = std::move(cleaned.text);
    outcome.session_id = std::move(cleaned.session_id);
    outcome.tool_calls = std::move(cleaned.tool_calls);
    outcome.execution_details = std::move(cleaned.removed_text);
    return outcome;
  }
  // Standard error is redacted as well: a key the child printed there must
  // not reach the run's diagnostics or the stored failure.
  // The members are written in this order (stdout first), which byte order
  // would reverse, so the object is put together here.
  std::string json_text = "{\"stdout\":";
  json_text += json::to_text(json::Value(tovrin::sanitize_native_text(redact_child_output(stdout_text, user_message))));
  json_text += ",\"stderr\":";
  json_text += json::to_text(json::Value(tovrin::sanitize_native_text(stderr_text)));
  json_text += "}";
  std::string code = exited_normally ? std::to_string(exit_code) : std::string("?");
  return std::unexpected(
      core::Error{fmt::format("Agent process exited (code {}): child_diagnostics_json: {}", code, json_text),
                  core::ErrorCode::upstream});
}

std::string tail_chars(std::string_view text) {
  std::size_t count = core::count_scalars(text);
  if (count <= kTailChars) return std::string(text);
  std::string_view skipped = core::truncate_scalars(text, count - kTailChars);
  return std::string(text.substr(skipped.size()));
}

std::optional<FailedChildDiagnostics> parse_child_diagnostics(std::string_view text) {
  if (!text.starts_with(kChildExitPrefix)) return std::nullopt;
  std::string_view rest = text.substr(kChildExitPrefix.size());
  auto marker = rest.find(kChildDiagnosticsMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  auto parsed = json::parse(rest.substr(marker + kChildDiagnosticsMarker.size()));
  if (!parsed) return std::nullopt;
  if (parsed->is_object()) {
    auto out = string_member(*parsed, "stdout");
    auto err = string_member(*parsed, "stderr");
    if (!out || !err) return std::nullopt;
    return FailedChildDiagnostics{std::move(*out), std::move(*err)};
  }
  if (parsed->is_array() && parsed->size() == 2 && (*parsed)[0].is_string() && (*parsed)[1].is_string()) {
    return FailedChildDiagnostics{(*parsed)[0].get<std::string>(), (*parsed)[1].get<std::string>()};
  }
  return std::nullopt;
}

std::optional<std::string> parse_exit_code(std::string_view text) {
  auto at = text.find(kChildExitPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + kChildExitPrefix.size());
  auto close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view code = core::trim(rest.substr(0, close));
  if (code.empty()) return std::nullopt;
  return std::string(code);
}

RouteModel read_route_model_line(std::string_view output) {
  if (auto diagnostics = parse_child_diagnostics(output)) {
    return read_route_model_line(joined_output(diagnostics->stdout_text, diagnostics->stderr_text));
  }
  RouteModel found;
  auto take = [](std::optional<std::string>& slot, std::string_view value) {
    std::string redacted = tovrin::redact_secrets_in_text(value);
    std::string_view trimmed = core::trim(redacted);
    if (trimmed.empty()) return;
    slot = std::string(core::truncate_scalars(trimmed, kRouteValueChars));
  };
  std::size_t start = 0;
  while (start <= output.size()) {
    auto end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::trim(line);
    if (line.starts_with("stdout:")) {
      line = core::trim_start(line.substr(7));
    } else if (line.starts_with("stderr:")) {
      line = core::trim_start(line.substr(7));
    }
    std::string lowered = core::ascii_lower(line.substr(0, 9));
    if (lowered.starts_with("provider:")) {
      take(found.provider, line.substr(9));
    } else if (lowered.starts_with("model:")) {
      take(found.model, line.substr(6));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return found;
}

std::optional<runs::ChatLaunchError> classify_route_failure(const records::ChatRunEventList& events,
                                                            std::string_view provider, std::string_view model,
                                                            std::string_view final_text) {
  if (events.empty()) return std::nullopt;
  std::optional<std::string> reason;
  std::optional<std::pair<std::string, std::string>> last_completion;
  for (const auto& event : events) {
    if (event.type != "detail" || !event.payload->is_object()) continue;
    auto event_provider = string_member(event.payload, "provider");
    auto event_model = string_member(event.payload, "model");
    auto kind = string_member(event.payload, "kind");
    if (!kind || !event_provider || !event_model) continue;
    bool selected = *event_provider == provider && *event_model == model;
    if (*kind == "model_request_complete") {
      last_completion.emplace(*event_provider, *event_model);
      if (selected) reason.reset();
    } else if (*kind == "model_request_error" && selected) {
      auto status = event.payload->find("http_status");
      bool is_404 = status != event.payload->end() && status->is_number_integer() && *status == 404;
      if (is_404) {
        reason = "HTTP 404 (model not found)";
      } else if (!reason) {
        reason = "provider request failed";
      }
    }
  }
  std::string extra;
  if (last_completion && (last_completion->first != provider || last_completion->second != model)) {
    extra = fmt::format(
        "Tovrin generated output using fallback {}/{}; that output was not returned as an answer to the selected "
        "route.",
        last_completion->first, last_completion->second);
    if (!reason) reason = "the selected route did not answer";
  } else {
    if (!reason) return std::nullopt;
    extra = tovrin::is_unprocessed_request_placeholder(final_text) ? "The fallback chain also failed to produce an answer."
                                                           : "No verified answer from the selected route was returned.";
  }
  return core::Error{fmt::format("Selected route {}/{} was rejected: {}. {} Choose an available "
                                 "provider/model in the chat header. Check Execution Details for separate "
                                 "fallback failures.",
                                 provider, model, *reason, extra),
                     core::ErrorCode::upstream};
}

AgentRunCheckpoint new_run_checkpoint(std::string profile, std::optional<std::string> requested_session_id,
                                      std::string ombrel_session_id) {
  AgentRunCheckpoint checkpoint;
  checkpoint.profile = std::move(profile);
  checkpoint.tovrin_session_id = std::move(requested_session_id);
  checkpoint.ombrel_session_id = std::move(ombrel_session_id);
  return checkpoint;
}

std::string render_run_checkpoint(const AgentRunCheckpoint& c) {
  auto optional_text = [](const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); };
  json::Value value = {
      {"kind", "agent_run_checkpoint"},
      {"profile", c.profile},
      {"tovrin_session_id", optional_text(c.tovrin_session_id)},
      {"runtime_provider", c.runtime_provider},
      {"runtime_model", c.runtime_model},
      {"ombrel_session_id", c.ombrel_session_id},
      {"last_assistant_status", optional_text(c.last_assistant_status)},
      {"tool_summaries", c.tool_summaries},
      {"changed_artifacts", c.changed_artifacts},
      {"verification_completed", c.verification_completed},
      {"verification_pending", c.verification_pending},
      {"known_blockers", c.known_blockers},
      {"context_pressure", json::Value()},
  };
  if (c.tokens) {
    value["context_pressure"] = {{"tokens", *c.tokens},
                                 {"force_continuation_boundary", *c.tokens >= kContinuationBoundaryTokens}};
  }
  return json::to_pretty_text(value);
}

NoFinalAnswerText format_no_final_answer(std::string_view agent_id, std::string_view ombrel_session_id,
                                         std::string_view resolved_session_id,
                                         const std::optional<std::string>& requested_session_id,
                                         std::string_view profile_home, std::string_view stdout_text,
                                         std::string_view stderr_text, const std::optional<std::string>& user_message) {
  auto checkpoint =
      new_run_checkpoint(std::string(agent_id), requested_session_id, std::string(ombrel_session_id));
  auto route = read_route_model_line(joined_output(stdout_text, stderr_text));
  if (route.provider) checkpoint.runtime_provider = *route.provider;
  if (route.model) checkpoint.runtime_model = *route.model;
  auto checkpoint_value = json::parse(render_run_checkpoint(checkpoint));
  json::Value details = {
      {"error", "empty_tovrin_success_no_final_response"},
      {"agent_id", std::string(agent_id)},
      {"ombrel_session_id", std::string(ombrel_session_id)},
      {"resolved_session_id", std::string(resolved_session_id)},
      {"requested_session_id", requested_session_id ? json::Value(*requested_session_id) : json::Value()},
      {"checkpoint", checkpoint_value ? std::move(*checkpoint_value) : json::Value::object()},
      {"fallback_search",
       {{"profile_dir", std::string(profile_home)},
        {"checked", json::Value::array({"profile sessions/*.json", "profile state.db messages"})}}},
      {"stdout_tail", tovrin::sanitize_native_text(tail_chars(redact_child_output(stdout_text, user_message)))},
      {"stderr_tail", tovrin::sanitize_native_text(tail_chars(stderr_text))},
  };
  return {std::string(kNoFinalAnswerMessage), json::to_pretty_text(details)};
}

}  // namespace ombrel::chat
