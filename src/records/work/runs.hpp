#pragma once

// Chat runs, their events and the steering state of steering messages, as the
// store keeps them and the run routes and events send them.

#include <cstdint>
#include <deque>
#include <expected>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/time/time.hpp"
#include "json/codec.hpp"
#include "json/held_value.hpp"
#include "records/work/chat.hpp"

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
  json::HeldValue payload;  // null is a value here
};

// What a run's newest events, from some position on, did: how many
// "tool_call" events they hold; the tool named by the newest of them that
// names one (a "tool_call" with a text "name", or a "detail" of kind
// "tool_error" or "tool_complete" with a text "tool_name"); and whether one
// of them is a "detail" of kind "model_request_start".
struct RunEventActivity {
  std::uint64_t tool_calls = 0;
  // Into that event's payload: valid while the list is left unchanged.
  const std::string* newest_tool = nullptr;
  bool model_request_started = false;
};

// A run's stored events, oldest first. A run keeps only its newest events,
// so the oldest is dropped on nearly every append once the cap is reached: a
// deque makes that constant time.
//
// Beside the events the list keeps, for each, how many tool calls came
// before it, and where its newest tool-naming event and newest model request
// start are, so what the newest events from any position did is known
// without reading them (a watcher's first look at a run holding hundreds of
// events). Held events are therefore read-only: the list changes through its
// own members only. Appends and drops at the front keep the marks in
// constant time; any other change recounts them.
class ChatRunEventList {
  using Events = std::deque<ChatRunEvent>;

 public:
  using value_type = ChatRunEvent;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const ChatRunEvent&;
  using const_reference = const ChatRunEvent&;
  using iterator = Events::const_iterator;
  using const_iterator = Events::const_iterator;
  using reverse_iterator = Events::const_reverse_iterator;
  using const_reverse_iterator = Events::const_reverse_iterator;

  ChatRunEventList() = default;
  ChatRunEventList(std::initializer_list<ChatRunEvent> events) { assign(events.begin(), events.end()); }
  template <std::input_iterator It>
  ChatRunEventList(It first, It last) {
    assign(first, last);
  }
  ChatRunEventList(const ChatRunEventList&) = default;
  ChatRunEventList& operator=(const ChatRunEventList&) = default;
  // The list moved from is left empty, its marks with it.
  ChatRunEventList(ChatRunEventList&& other);
  ChatRunEventList& operator=(ChatRunEventList&& other);
  ChatRunEventList& operator=(std::initializer_list<ChatRunEvent> events) {
    assign(events.begin(), events.end());
    return *this;
  }

  const_iterator begin() const { return events_.begin(); }
  const_iterator end() const { return events_.end(); }
  const_iterator cbegin() const { return events_.begin(); }
  const_iterator cend() const { return events_.end(); }
  const_reverse_iterator rbegin() const { return events_.rbegin(); }
  const_reverse_iterator rend() const { return events_.rend(); }
  size_type size() const { return events_.size(); }
  bool empty() const { return events_.empty(); }
  const ChatRunEvent& front() const { return events_.front(); }
  const ChatRunEvent& back() const { return events_.back(); }
  const ChatRunEvent& operator[](size_type i) const { return events_[i]; }
  const ChatRunEvent& at(size_type i) const { return events_.at(i); }

  void push_back(ChatRunEvent event);
  template <class... Args>
  const ChatRunEvent& emplace_back(Args&&... args) {
    push_back(ChatRunEvent{std::forward<Args>(args)...});
    return events_.back();
  }
  void pop_front();
  void clear();
  template <std::input_iterator It>
  void assign(It first, It last) {
    clear();
    for (; first != last; ++first) push_back(ChatRunEvent(*first));
  }
  template <std::input_iterator It>
  const_iterator insert(const_iterator at, It first, It last) {
    const auto offset = at - begin();
    if (at == end()) {
      for (; first != last; ++first) push_back(ChatRunEvent(*first));
    } else {
      events_.insert(at, first, last);
      recount();
    }
    return begin() + offset;
  }
  const_iterator erase(const_iterator first, const_iterator last);
  const_iterator erase(const_iterator at) { return erase(at, at + 1); }

  // What the events from position `first` to the newest did; nothing for a
  // position past the newest. Reads no event but the newest tool-naming one.
  RunEventActivity activity_from(size_type first) const;

 private:
  // Recounts the marks of the events held.
  void recount();

  Events events_;
  // For each event held, the tool calls counted before it since the marks
  // were last counted from scratch.
  std::deque<std::uint64_t> tool_calls_before_;
  std::uint64_t tool_calls_ = 0;
  // Events are numbered from 1 in the order they joined; 0 is none.
  std::uint64_t front_number_ = 1;
  std::uint64_t newest_tool_at_ = 0;
  std::uint64_t newest_model_request_at_ = 0;
};

// Store collections, keyed by run id (runs, events) and steering message id.
using ChatRunMap = std::unordered_map<std::string, ChatRun>;
using ChatSteeringMap = std::unordered_map<std::string, ChatSteeringState>;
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
OMBREL_JSON_DECLARE_CODEC(ombrel::records::ChatRunEventList);
