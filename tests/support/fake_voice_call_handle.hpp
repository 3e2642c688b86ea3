#pragma once

// A registered voice call for broker tests: activity the test switches,
// counted closes and signs of life, an optional slow close on an injected
// clock, and an event queue handed out once.

#include <atomic>
#include <memory>
#include <utility>

#include "core/time/clock.hpp"
#include "voice/broker/broker_state.hpp"

namespace ombrel::test {

class FakeVoiceCallHandle final : public voice::VoiceCallHandle {
 public:
  std::atomic<bool> active{true};
  std::atomic<int> closes{0};
  std::atomic<int> seen{0};
  // When set, close() sleeps this long on `close_clock` first.
  core::Clock* close_clock = nullptr;
  core::Clock::Duration close_delay{};
  std::shared_ptr<voice::VoiceQueue> queue = std::make_shared<voice::VoiceQueue>(4);

  boost::asio::awaitable<void> close() override {
    if (close_clock != nullptr) co_await close_clock->sleep_for(close_delay);
    active = false;
    ++closes;
  }
  bool is_active() const override { return active; }
  boost::asio::awaitable<std::shared_ptr<voice::VoiceQueue>> take_event_queue() override {
    co_return std::exchange(queue, nullptr);
  }
  void mark_seen() override { ++seen; }
};

}  // namespace ombrel::test
