#pragma once

// How a failed chat turn is worded for the operator: the assistant message
// that says what went wrong and what to do next (with its execution
// details), the "error" event's payload, and the short text of a turn error.
// Every text made here is redacted, since most of it quotes the agent
// child's own output.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "chat/texts/child_texts.hpp"
#include "core/error.hpp"
#include "json/codec.hpp"
#include "runs/run_records.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::chat {

enum class FailureCategory {
  provider_connection,
  provider_configuration,
  agent_timeout,
  agent_process_exit,
  preflight_validation,
  agent_run_failure,
};
std::string_view failure_category_label(FailureCategory category);

// How a run ended, as the failure diagnosis names it; a failure report is
// only ever failed or cancelled.
using RunFinalizationOutcome = runs::RunOutcomeState;

inline constexpr std::string_view kNeedsAttentionAgent = "Kivo";

struct FailureReport {
  std::string visible_text;
  std::string diagnostics;
  std::optional<std::string> handoff_agent;
  std::optional<std::string> native_session_id;  // a cancellation's only
  bool attention_required = false;
  RunFinalizationOutcome outcome = RunFinalizationOutcome::failed;
  std::optional<FailureCategory> category;  // none for a cancellation
};

// The readings of a failure text that the provider classification owns.
struct FailureTextReads {
  // The classification is permanent because of the provider's
  // authentication, configuration or billing.
  std::function<bool(std::uint16_t status, std::string_view message)> provider_auth_refused;
  std::function<bool(std::string_view message)> agent_crash;
  // The text the phrase tests read: a quoting child's stderr, not its stdout.
  std::function<std::string(std::string_view message)> child_text;
  std::function<std::optional<std::uint16_t>(std::string_view message)> provider_status;
};

// The provider classification's own readings, as the service uses them.
FailureTextReads provider_failure_reads();

struct FailedTurn {
  std::string_view agent_id;
  std::string_view session_id;
  std::optional<std::string_view> native_session_id;
  std::uint16_t status = 500;
  std::string_view message;
  const AgentRunCheckpoint* checkpoint = nullptr;  // none reads as an empty one
};

// The report of a failed turn. Reads the agent's profile configuration
// (through the layout's checked profile folder); never fails.
FailureReport finalize_failed_run(const tovrin::Layout& layout, const FailedTurn& turn, const FailureTextReads& reads);

struct ChatErrorPayload {
  std::string code;  // session_not_found, agent_timeout, payload_too_large, agent_process_failed
  bool retryable = false;
  std::string message;
};
ChatErrorPayload map_chat_error_kind(const core::Error& error);
// {"code", "message", "retryable"}.
json::Value chat_error_payload_json(const ChatErrorPayload& payload);

// The operator's text of a turn error.
std::string render_process_failure(const core::Error& error);

}  // namespace ombrel::chat
