#pragma once

// Chat runs, their events and the steering state of steering messages, as the
// store keeps them and the run routes and events send them.

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Holds free-form values by value: the full type, not its declaration.
#include <nlohmann/json.hpp>

#include "core/time.hpp"
#include "json/codec.hpp"
#include "records/chat.hpp"

namespace ombrel::records {

enum class ChatRunStatus : std::uint8_t {
  queued,
  running,
  recovering_final,
  recovering_provider,
  completed,
  failed_visible,
  cancelled_by_user,
};

inline constexpr std::uint32_t kDefaultProviderRecoveryMaxAttempts = 2;

struct ChatRun {
  std::string run_id;
  std::string ombrel_session_id;
  std::string user_message_id;
  std::string agent_id;
  std::string profile;
  // Absent unless the send asked for Quick Conversations; a stored false
  // stays false.
  std::optional<bool> quick_conversations;
  std::optional<std::string> native_session_id_requested;
  std::optional<std::string> native_session_id_actual;
  ChatRunStatus status = ChatRunStatus::queued;
  std::string phase;
  core::DateTime started_at;
  core::DateTime updated_at;
  std::optional<core::DateTime> completed_at;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> error_summary;
  std::optional<std::string> final_message_id;
  std::uint32_t provider_recovery_attempts = 0;
  std::uint32_t provider_recovery_max_attempts = kDefaultProviderRecoveryMaxAttempts;
  std::optional<core::DateTime> next_provider_recovery_at;
  std::optional<std::string> provider_recovery_reason;
  std::optional<core::DateTime> launch_attempted_at;
  std::uint32_t launch_retry_attempts = 0;
  std::optional<std::string> failure_category;
};

// The state of one steering message, stored under the message's id.
//   attached:    run_id = the run, consumed false, no failed_run_id
//   consumed:    consumed true, no failed_run_id
//   released:    run_id empty, failed_run_id = the run that failed to take it
//   re-attached: run_id = a later run, no failed_run_id
struct ChatSteeringState {
  std::string run_id;
  bool consumed = false;
  std::optional<std::string> failed_run_id;
};

// One event of one run, as the store's `chat_run_events` and the run's event
// log hold it.
struct ChatRunEvent {
  std::uint64_t event_id = 0;
  std::string run_id;
  std::string type;
  core::DateTime created_at;
  json::Value payload;  // null is a value here
};

// Store collections, keyed by run id (runs, events) and steering message id.
using ChatRunMap = std::unordered_map<std::string, ChatRun>;
using ChatSteeringMap = std::unordered_map<std::string, ChatSteeringState>;
// A run keeps only its newest events, so the oldest is dropped on nearly
// every append once the cap is reached: a deque makes that constant time.
using ChatRunEventList = std::deque<ChatRunEvent>;
using ChatRunEventMap = std::unordered_map<std::string, ChatRunEventList>;

// The status spelled exactly `text`, or the unknown-variant message listing
// the seven spellings.
std::expected<ChatRunStatus, std::string> chat_run_status_from_text(std::string_view text);

// The agent platform's profile name for an agent: "default" for the default
// agent `kivo`, the id itself otherwise.
std::string normalize_profile_name(std::string_view agent_id);

inline constexpr std::string_view kDefaultAgentId = "kivo";

// A freshly admitted run: new random run id, status and phase "queued", both
// times `now`, recovery budget 2, other counters 0. The requested agent
// platform session is kept trimmed, and dropped when blank.
ChatRun new_queued_chat_run(std::string session_id, std::string user_message_id, std::string agent_id,
                            std::optional<std::string_view> native_session_id, core::DateTime now);

// Steering transitions.
ChatSteeringState attached_steering(std::string run_id);
void mark_steering_consumed(ChatSteeringState& state);
// Handing the message to its run failed: it waits for the next run. A state
// already released stays as it is, so the run that failed it is kept.
void release_steering(ChatSteeringState& state);
// A released state joins `run_id`; one that still names a run is left alone.
// Returns whether the state changed.
bool reattach_steering(ChatSteeringState& state, std::string_view run_id);
// Not consumed and either meant for `run_id`, or released by another run.
bool steering_pending_for(const ChatSteeringState& state, std::string_view run_id);

inline constexpr std::string_view kSteeringClientIdPrefix = "steer-";

// The id of the first user message of `messages` whose client id starts with
// "steer-" and whose steering state is pending for `run_id`.
std::optional<std::string> next_pending_steering(std::span<const Message> messages, const ChatSteeringMap& steering,
                                                 std::string_view run_id);

}  // namespace ombrel::records

template <>
struct ombrel::json::Choice<ombrel::records::ChatRunStatus> {
  using E = ombrel::records::ChatRunStatus;
  static constexpr Spelling<E> spellings[] = {
      {E::queued, "queued"},
      {E::running, "running"},
      {E::recovering_final, "recovering_final"},
      {E::recovering_provider, "recovering_provider"},
      {E::completed, "completed"},
      {E::failed_visible, "failed_visible"},
      {E::cancelled_by_user, "cancelled_by_user"},
  };
};

OMBREL_JSON_DECLARE_CODEC(ombrel::records::ChatRun);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::ChatSteeringState);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::ChatRunEvent);
