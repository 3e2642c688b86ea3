#include "voice/broker/broker_tasks.hpp"

#include <utility>

#include "core/runtime/background.hpp"
#include "core/runtime/blocking.hpp"
#include "core/files/fs.hpp"
#include "core/service_context.hpp"
#include "store/places.hpp"
#include "voice/broker/broker_state.hpp"

namespace ombrel::voice {

namespace asio = boost::asio;

namespace {

// One watchdog pass; false once the watch is over.
asio::awaitable<bool> watch_once(const std::weak_ptr<VoiceBrokerState>& weak, const std::string& id) {
  std::shared_ptr<VoiceBrokerState> state = weak.lock();
  if (!state) co_return false;
  co_await sweep_voice_calls(*state);
  LockedVoiceCalls calls = co_await state->lock_calls();
  co_return calls->contains(id);
}

// The number of calls, and the pool that writes it: like the clock, the pool
// outlives every broker state.
struct CountPass {
  std::size_t calls = 0;
  core::BlockingPool* pool = nullptr;
};

// One counter pass, or nothing once the state is gone.
asio::awaitable<std::optional<CountPass>> count_once(const std::weak_ptr<VoiceBrokerState>& weak) {
  std::shared_ptr<VoiceBrokerState> state = weak.lock();
  if (!state) co_return std::nullopt;
  co_await sweep_voice_calls(*state);
  LockedVoiceCalls calls = co_await state->lock_calls();
  co_return CountPass{calls->size(), &state->blocking()};
}

}  // namespace

void spawn_voice_broker_task(const asio::any_io_executor& executor, const std::shared_ptr<VoiceBrokerState>& state,
                             std::string id) {
  std::weak_ptr<VoiceBrokerState> weak = state;
  core::spawn_background(executor, "voice-watchdog", state->diag(), [weak, id = std::move(id)]() {
    return voice_call_watchdog(weak, id);
  });
}

asio::awaitable<void> voice_call_watchdog(std::weak_ptr<VoiceBrokerState> weak, std::string id) {
  while (true) {
    core::Clock* clock = nullptr;
    core::Clock::Duration period{};
    {
      std::shared_ptr<VoiceBrokerState> state = weak.lock();
      if (!state) co_return;
      clock = &state->clock();
      period = state->timings().watchdog_period;
    }
    // The clock outlives every broker state (the process's, or a test's).
    co_await clock->sleep_for(period);
    if (!co_await watch_once(weak, id)) co_return;
  }
}

asio::awaitable<void> track_active_voice_calls(std::filesystem::path data_dir, std::weak_ptr<VoiceBrokerState> weak) {
  const std::filesystem::path path = store::voice_calls_file(data_dir.string());
  while (true) {
    std::optional<CountPass> count = co_await count_once(weak);
    if (!count) co_return;
    // Replaced whole, so a reader never sees it empty; readable by anyone,
    // writable by the service alone.
    co_await core::blocking(*count->pool, [&path, text = std::to_string(count->calls) + "\n"] {
      (void)core::write_file_atomic(path, text, 0644);
    });
    core::Clock* clock = nullptr;
    core::Clock::Duration period{};
    {
      std::shared_ptr<VoiceBrokerState> state = weak.lock();
      if (!state) co_return;
      clock = &state->clock();
      period = state->timings().counter_period;
    }
    co_await clock->sleep_for(period);
  }
}

void spawn_active_voice_call_counter(const asio::any_io_executor& executor, std::filesystem::path data_dir,
                                     const std::shared_ptr<VoiceBrokerState>& state) {
  std::weak_ptr<VoiceBrokerState> weak = state;
  core::spawn_background(executor, "voice-active-calls", state->diag(),
                         [weak, dir = std::move(data_dir)]() { return track_active_voice_calls(dir, weak); });
}

}  // namespace ombrel::voice
