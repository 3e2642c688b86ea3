#pragma once

// The background worker that looks after runs nobody drives any more: each
// pass resumes the provider retries that fell due (one rehydration task per
// claimed run, at most four at once), sweeps stale runs, and relaunches, one
// after another, the runs the sweep scheduled for a launch retry. Neither a
// relaunched nor a rehydrated turn has a client: its stream events go into a
// channel of one that a drain task empties.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_config.hpp"
#include "chat/recovery/stale_sweep.hpp"
#include "core/time/clock.hpp"
#include "records/work/chat.hpp"
#include "records/work/runs.hpp"
#include "runs/launch/launch_request.hpp"
#include "runs/events/run_events.hpp"
#include "runs/events/run_stream.hpp"
#include "store/service.hpp"

namespace ombrel::store {
struct AppStore;
}

namespace ombrel::chat {

class ChatState;

inline constexpr std::chrono::seconds kLaunchRetryInterval{60};
inline constexpr std::size_t kRehydrationSlots = 4;
inline constexpr std::string_view kPhaseLaunchRetrying = "launch_retrying";
inline constexpr std::string_view kUserMessageGoneError =
    "agent was never started (launch blocked): the admitted user message could not be rehydrated";

// What a relaunch takes from the stored chat session: the run's admitted
// user message and the agent's name.
struct RecoveryContext {
  std::string session_id;
  std::string content;
  std::string agent_id;
  std::optional<std::vector<records::ChatImageAttachment>> attachments;
  std::optional<std::string> client_message_id;
  bool quick_conversations = false;
  records::Message user_message;
  std::optional<std::string> agent_name;
};

// None when the run's session no longer holds its user message as a user
// message. Call under the store lock.
std::optional<RecoveryContext> recovery_run_context(const store::AppStore& store, const records::ChatRun& run);

// One turn of an existing run, driven with provider recovery and no client.
struct ProviderRecoveryTurn {
  RecoveryContext context;  // the user text is context.content
  records::ChatRun run;
  std::string prompt;
  std::optional<std::string> resume_session_id;
  std::shared_ptr<ChatState> chat;  // where the run lives
  runs::RunStreamTx stream;
  // The run's place among the running turns, held for every turn it makes.
  std::shared_ptr<runs::TurnHold> turn_hold;
};

// The chat-turn driver with provider recovery, as the worker reaches it: it
// runs the turn for the existing run through the launcher, records the
// run's events and saves as it goes, and returns the answer or the error.
using ProviderRecoveryDriver =
    std::function<boost::asio::awaitable<runs::ChatLaunchResult>(ProviderRecoveryTurn, runs::ChatLauncher)>;

// The driver the running service uses: the turn through
// `schedule_provider_recovery`, with the service's back-off. A relaunch
// carries the user message's attachments; a continuation of the native
// session does not (the session already has them).
// The agent's records are read under `config`'s layout (their lines on
// `diag`, which outlives the driver); the back-off is scaled by its duration
// scale.
ProviderRecoveryDriver provider_recovery_driver(const ChatConfig& config, const core::DiagOutput& diag);

// The runs whose rehydration is under way, at most `capacity` of them, so no
// run is claimed twice and a restart over many due retries does not start
// them all together.
class RehydrationSlots {
 public:
  explicit RehydrationSlots(std::size_t capacity = kRehydrationSlots) : capacity_(capacity) {}
  // False when every slot is taken or the run already holds one.
  bool try_take(std::string_view run_id);
  void release(std::string_view run_id);
  bool holds(std::string_view run_id) const;
  bool full() const;
  std::size_t in_use() const;

 private:
  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::set<std::string, std::less<>> runs_;
};

// The worker's seams and waits; the chat service it works for is passed
// with each call.
struct LaunchRetryDeps {
  // Empty: the chat service's own launch.
  runs::ChatLauncher launcher;
  ProviderRecoveryDriver recover;
  // None: the chat service's clock.
  core::Clock* clock = nullptr;
  core::Clock::Duration interval = kLaunchRetryInterval;
  core::Clock::Duration stale_after = kStaleRunAfter;
  std::shared_ptr<RehydrationSlots> slots = std::make_shared<RehydrationSlots>();
};

// The recovering_provider runs with a native session of their own, not
// live, not being rehydrated, whose retry is due (its time has come, or it
// was left retrying with none). Call under the store lock.
std::vector<std::string> due_provider_retries(const store::AppStore& store, const runs::LiveRunRegistry& live_runs,
                                              const core::Clock& clock, const RehydrationSlots& slots);

// One rehydration task: the continuation turn on the run's own native
// session, its outcome stored. `run` is the claimed copy; the slot it holds
// is given back when the task ends.
boost::asio::awaitable<void> rehydrate_provider_retry(ChatState& chat, records::ChatRun run, LaunchRetryDeps deps);

// One relaunch of a run scheduled for a launch retry, its outcome stored.
boost::asio::awaitable<void> relaunch_chat_run(ChatState& chat, LaunchRetryDeps deps, records::ChatRun run);

// One pass over the chat service's runs: due provider retries claimed and
// started (detached, each keeping the service alive), the stale sweep, then
// the scheduled relaunches in turn. The service runs passes `interval` apart
// (counted from each pass's end), the first at once, from its start().
boost::asio::awaitable<void> launch_retry_pass(ChatState& chat, LaunchRetryDeps deps);

// The pass interval and the staleness shortened by `scale` (the test
// duration scale of the running binary); a scale outside (0, 1] is 1.
LaunchRetryDeps scaled_launch_retry_deps(LaunchRetryDeps deps, double scale);

}  // namespace ombrel::chat
