#pragma once

// Which chat runs may run the agent now. The runs of one chat go one at a
// time, in the order their places were taken (at admission, under the chat's
// send lock, so in admission order): two runs of a chat working at once
// would each start or resume the chat's native session on their own and
// split its context. Across the service at most `limit` runs hold a
// running-turn slot at once, taken in the order asked for; every running
// turn holds output captures and a child or a service session, so the limit
// is also what bounds the memory turns take together.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "chat/chat_config.hpp"
#include "core/async/channel.hpp"
#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "core/async/semaphore.hpp"
#include "runs/launch/launch_request.hpp"

namespace ombrel::chat {

inline constexpr std::size_t kMaxAgentTurnsLimit = 1024;
// How long a run may wait for its turn (the chat's earlier runs, then a
// running-turn slot) before it ends as never started: as long as the sweep
// gives a run whose launch stays blocked (300 s of staleness for its first
// launch and for each of its two retries).
inline constexpr std::chrono::seconds kTurnWaitLimit{900};
inline constexpr std::string_view kTurnNeverCameError =
    "agent was never started (launch blocked): the chat's earlier turns or the service's running-turn limit kept it "
    "waiting past its launch time";

// kTurnWaitLimit shortened by `scale` (the test duration scale); a scale
// outside (0, 1] leaves it.
core::Clock::Duration scaled_turn_wait_limit(double scale);

// OMBREL_MAX_AGENT_TURNS: unset or blank gives the default; otherwise a
// whole number from 1 to 1024, blanks around it ignored. Anything else is
// refused with a line naming the variable.
core::Result<std::size_t> max_agent_turns_setting(const std::optional<std::string>& value);

class TurnQueue;

// One run's place in its chat's line and, once entered, one of the
// service's running-turn slots. Letting go of it leaves the line (the next
// place of the chat moves up) and gives the slot back.
class TurnPlace final : public runs::TurnHold {
 public:
  ~TurnPlace() override;
  TurnPlace(const TurnPlace&) = delete;
  TurnPlace& operator=(const TurnPlace&) = delete;

  const std::string& chat_session_id() const { return chat_session_id_; }
  // Places of the chat that were ahead of this one when it was taken.
  std::size_t ahead_when_taken() const { return ahead_when_taken_; }
  bool entered() const;

 private:
  friend class TurnQueue;
  friend struct TurnQueueAccess;
  struct Shared;
  TurnPlace(std::shared_ptr<Shared> shared, std::string chat_session_id, std::size_t ahead);

  // Declared first so it goes last: the slot below points into it.
  std::shared_ptr<Shared> shared_;
  std::string chat_session_id_;
  std::size_t ahead_when_taken_ = 0;
  // Under the shared mutex.
  bool first_ = false;
  bool stopped_ = false;
  bool entered_ = false;
  // Woken when the place becomes first of its line or is stopped.
  core::Channel<bool> wake_{1};
  core::SemaphorePermit slot_;
};

enum class TurnEntry {
  entered,  // first of its chat and holding a running-turn slot
  stopped,  // a stop for the chat came first
  expired,  // the deadline came first
};

struct TurnWaitOptions {
  // What the wait and its ticks are timed on; required.
  core::Clock* clock = nullptr;
  // None: wait for as long as it takes.
  std::optional<core::Clock::MonoTime> deadline;
  // Called every `tick` while the place waits (the run shows it is still
  // driven, so nothing settles it as abandoned meanwhile).
  std::function<void()> on_tick;
  core::Clock::Duration tick = std::chrono::seconds(20);
};

// A handle: copies share one queue.
class TurnQueue {
 public:
  // `limit` running-turn slots; 0 counts as 1.
  explicit TurnQueue(std::size_t limit = kDefaultMaxAgentTurns);

  std::size_t limit() const;

  // A place at the back of the chat's line.
  std::shared_ptr<TurnPlace> join(const std::string& chat_session_id);

  // Waits until the place is first of its chat's line, then for a
  // running-turn slot. A place that entered already answers entered at once.
  boost::asio::awaitable<TurnEntry> enter(TurnPlace& place, TurnWaitOptions options);

  // A running-turn slot for a turn that belongs to no chat's line (a
  // session's title or summary), held by the permit.
  boost::asio::awaitable<core::SemaphorePermit> slot();

  // Stops every place of the chat: those still waiting end their wait with
  // `stopped` and never run. True when one was still waiting and not
  // stopped before.
  bool stop_chat(std::string_view chat_session_id);

  // Places in the chat's line, entered or not.
  std::size_t line_length(std::string_view chat_session_id) const;
  // Running-turn slots free now.
  std::size_t free_slots() const;

 private:
  std::shared_ptr<TurnPlace::Shared> shared_;
};

}  // namespace ombrel::chat
