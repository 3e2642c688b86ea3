#pragma once

// A direct call as the voice broker sees it: active while not closed and
// seen within the last 60 seconds.

#include <chrono>
#include <memory>

#include "core/time/clock.hpp"
#include "voice/broker/broker_state.hpp"
#include "voice/direct/direct_call.hpp"

namespace ombrel::voice {

inline constexpr std::chrono::seconds kDirectCallSilenceLimit{60};

class DirectCallHandle final : public VoiceCallHandle {
 public:
  // `clock` must outlive the handle; `last_activity` is read on it. The call
  // goes inactive once `silence` passed without a sign of life.
  DirectCallHandle(std::shared_ptr<DirectVoiceCall> call, core::Clock& clock,
                   core::Clock::Duration silence = kDirectCallSilenceLimit);

  // Stops the call: the stop signal goes up, the credential and the
  // transport ticket are dropped, the voice queue closes.
  boost::asio::awaitable<void> close() override;
  bool is_active() const override;
  boost::asio::awaitable<std::shared_ptr<VoiceQueue>> take_event_queue() override;
  void mark_seen() override;
  std::shared_ptr<DirectVoiceCall> as_direct_call() const override { return call_; }

 private:
  std::shared_ptr<DirectVoiceCall> call_;
  core::Clock& clock_;
  const core::Clock::Duration silence_;
};

}  // namespace ombrel::voice
