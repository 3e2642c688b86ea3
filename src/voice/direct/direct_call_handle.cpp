#include "voice/direct/direct_call_handle.hpp"

#include <mutex>
#include <utility>

namespace ombrel::voice {

namespace asio = boost::asio;

DirectCallHandle::DirectCallHandle(std::shared_ptr<DirectVoiceCall> call, core::Clock& clock,
                                   core::Clock::Duration silence)
    : call_(std::move(call)), clock_(clock), silence_(silence) {
  mark_seen();
}

asio::awaitable<void> DirectCallHandle::close() {
  call_->stopped.store(true, std::memory_order_release);
  call_->stop_signal.set(true);
  {
    std::lock_guard lock(call_->transport_mutex);
    call_->transport_ticket.reset();
  }
  {
    std::lock_guard lock(call_->credential_mutex);
    call_->credential.reset();
  }
  // The sending and the receiving end are one channel object here, so the
  // call's queue worker would wait on it for ever: closing it lets the worker
  // drain what is queued and stop.
  call_->sender->close();
  co_return;
}

bool DirectCallHandle::is_active() const {
  if (call_->stopped.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(call_->activity_mutex);
  return clock_.mono_now() - call_->last_activity < silence_;
}

asio::awaitable<std::shared_ptr<VoiceQueue>> DirectCallHandle::take_event_queue() { co_return call_->take_receiver(); }

void DirectCallHandle::mark_seen() {
  std::lock_guard lock(call_->activity_mutex);
  call_->last_activity = clock_.mono_now();
}

}  // namespace ombrel::voice
